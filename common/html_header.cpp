#include "html_header.h"

void write_html_header(response &out)
{
	// The server turns this block into its own response header; no status
	// line and no length, so it may rewrite both as it sees fit.
	append_text(out, "content-type:text/html\n\n");
}
