#ifndef CGI_STANDARD_STREAMS_H
#define CGI_STANDARD_STREAMS_H

// Gives stdin and stdout fixed, fully buffered storage of the program's own.
// Left to itself stdio allocates each buffer on first use and probes the
// descriptor (fstat, and isatty for stdout) to size it: work every request
// would pay for, when a response always fits one buffer and leaves in one
// write at exit. Call it before anything reads or writes either stream.
void buffer_standard_streams();

#endif
