#ifndef CGI_HTML_HEADER_H
#define CGI_HTML_HEADER_H

#include <cstdio>

// Writes the header block that starts every response: one field line and
// the empty line that ends the block, bare line feeds, 24 bytes in all.
void write_html_header(std::FILE *out);

#endif
