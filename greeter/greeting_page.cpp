#include "greeting_page.h"

#include "html_header.h"

namespace {

constexpr const char *title_line = "<html>\n<TITLE>GREETER:CGI hello!</TITLE>\n";
// "hello, " then the name 朵朵 (B6E4 B6E4) and 你好 (C4E3 BAC3) in GB2312,
// sent as raw bytes with no charset declared.
constexpr const char *greeting_line = "<center><H1>hello, \xB6\xE4\xB6\xE4\xC4\xE3\xBA\xC3 </H1></center>\n";
constexpr const char *closing_text = "<center><H1>hello, this is frist CGI demo! </H1></center>\n</html>";

} // namespace

void answer_greeting(response &out)
{
	write_html_header(out);
	append_text(out, title_line);
	append_text(out, greeting_line);
	append_text(out, closing_text);
}
