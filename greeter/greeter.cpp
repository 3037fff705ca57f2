// greeter: answers every request with the same greeting page. The Chinese
// greeting is GB2312 and goes out as raw bytes, with no charset declared.
#include <cstdio>
#include <cstdlib>

#include "html_header.h"
#include "request_body.h"
#include "standard_streams.h"

namespace {

constexpr const char *title_line = "<html>\n<TITLE>GREETER:CGI hello!</TITLE>\n";
// "hello, " then the name 朵朵 (B6E4 B6E4) and 你好 (C4E3 BAC3) in GB2312.
constexpr const char *greeting_line = "<center><H1>hello, \xB6\xE4\xB6\xE4\xC4\xE3\xBA\xC3 </H1></center>\n";
constexpr const char *closing_text = "<center><H1>hello, this is frist CGI demo! </H1></center>\n</html>";

} // namespace

int main()
{
	buffer_standard_streams();
	write_html_header(stdout);
	std::fputs(title_line, stdout);
	std::fputs(greeting_line, stdout);
	std::fputs(closing_text, stdout);
	discard_request_body(std::getenv("CONTENT_LENGTH"), 0, stdin);
	return 0;
}
