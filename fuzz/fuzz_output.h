#ifndef FUZZ_FUZZ_OUTPUT_H
#define FUZZ_FUZZ_OUTPUT_H

#include <cstdio>

// Where the fuzz targets write responses: a real stdio stream, so every
// formatted write runs in full, that is thrown away.
inline std::FILE *fuzz_output()
{
	static std::FILE *sink = std::fopen("/dev/null", "w");
	return sink;
}

#endif
