#ifndef FCGI_RESPONDER_BASE_VERSION_H
#define FCGI_RESPONDER_BASE_VERSION_H

// The version the responder reports (--version, the metrics' build info),
// from the build.
extern const char *const responder_version;

#endif
