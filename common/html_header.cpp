#include "html_header.h"

void write_html_header(std::FILE *out)
{
	// The server turns this block into its own response header; no status
	// line and no length, so it may rewrite both as it sees fit.
	std::fputs("content-type:text/html\n\n", out);
}
