/* The floor: a CGI program that does nothing but write the 24 header bytes
 * with one write(2). Nothing that answers a request can start for less. */
#include <unistd.h>

int main(void)
{
	static const char header[] = "content-type:text/html\n\n";
	return write(STDOUT_FILENO, header, sizeof header - 1) == (ssize_t)(sizeof header - 1) ? 0 : 1;
}
