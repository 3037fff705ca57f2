#ifndef CGI_HTML_HEADER_H
#define CGI_HTML_HEADER_H

#include "response.h"

// Starts every response with its header block: one field line and the
// empty line that ends the block, bare line feeds, 24 bytes in all.
void write_html_header(response &out);

#endif
