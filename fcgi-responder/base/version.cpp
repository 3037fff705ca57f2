/*
 * Supplies the version text, falling back to "unknown" without a build definition.
 */
#include "base/version.h"

#ifndef FCGI_RESPONDER_VERSION
#define FCGI_RESPONDER_VERSION "unknown"
#endif

const char *const responder_version = FCGI_RESPONDER_VERSION;
