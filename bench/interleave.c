/* interleave COUNT INPUT PROGRAM [NAME=VALUE...] [-- PROGRAM [NAME=VALUE...]]...
 * Starts each PROGRAM COUNT times, one start of each in turn, the way
 * spawn_loop starts one (posix_spawn, the environment given, standard input
 * from the file INPUT, output thrown away), and prints for each program,
 * one line each, the median wall time of one start and wait, and the median
 * CPU time the started process took (user and system, from wait4: the
 * exec, the program and its exit, but not the parent's spawn and wait), in
 * microseconds.
 * Taking turns start by start, in a new random order each time round, puts
 * every program under the same load and after every other program alike,
 * and the median leaves out the starts that other work on the machine
 * delayed.
 * Exits non-zero if any run fails. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct program {
	char *argv[2];
	char **environment;
	double *micros;
	double *cpu_micros;
};

static int compare_doubles(const void *a, const void *b)
{
	const double x = *(const double *)a;
	const double y = *(const double *)b;
	return (x > y) - (x < y);
}

static double now_micros(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

static double micros_of(struct timeval time)
{
	return (double)time.tv_sec * 1e6 + (double)time.tv_usec;
}

static double median_of(double *values, long count)
{
	qsort(values, (size_t)count, sizeof(double), compare_doubles);
	return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* One start of `program`, waited for; its wall time, or -1 when it failed,
 * and the CPU time the process took in *cpu. */
static double start_once(const struct program *program, const char *input_path, int sink, double *cpu)
{
	const int input = open(input_path, O_RDONLY | O_CLOEXEC);
	if (input < 0) {
		perror(input_path);
		return -1;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, input, 0);
	posix_spawn_file_actions_adddup2(&actions, sink, 1);
	posix_spawn_file_actions_adddup2(&actions, sink, 2);
	const double started = now_micros();
	pid_t pid = 0;
	const int failed = posix_spawn(&pid, program->argv[0], &actions, NULL, program->argv,
	                               program->environment);
	int status = 0;
	struct rusage usage;
	const int waited = failed == 0 ? wait4(pid, &status, 0, &usage) : -1;
	const double took = now_micros() - started;
	*cpu = waited == pid ? micros_of(usage.ru_utime) + micros_of(usage.ru_stime) : 0;
	posix_spawn_file_actions_destroy(&actions);
	close(input);
	if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "interleave: %s failed\n", program->argv[0]);
		return -1;
	}
	return took;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: interleave COUNT INPUT PROGRAM [NAME=VALUE...] [-- PROGRAM ...]...\n");
		return 2;
	}
	const long count = strtol(argv[1], NULL, 10);
	const char *input = argv[2];
	struct program programs[64];
	int size = 0;
	for (int i = 3; i < argc && size < 64; ++i) {
		programs[size].argv[0] = argv[i];
		programs[size].argv[1] = NULL;
		programs[size].environment = argv + i + 1;
		while (i + 1 < argc && strcmp(argv[i + 1], "--") != 0) {
			++i;
		}
		/* The environment ends where the next program's "--" was. */
		if (i + 1 < argc) {
			argv[i + 1] = NULL;
			++i;
		}
		programs[size].micros = calloc((size_t)(count > 0 ? count : 1), sizeof(double));
		programs[size].cpu_micros = calloc((size_t)(count > 0 ? count : 1), sizeof(double));
		if (programs[size].micros == NULL || programs[size].cpu_micros == NULL) {
			return 1;
		}
		++size;
	}
	const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (sink < 0 || count <= 0) {
		perror("/dev/null");
		return 1;
	}
	int order[64];
	for (int i = 0; i < size; ++i) {
		order[i] = i;
	}
	/* A fixed seed: the same orders on every run of the benchmark. */
	unsigned long long state = 0x9E3779B97F4A7C15ULL;
	for (long run = 0; run < count; ++run) {
		for (int i = size - 1; i > 0; --i) {
			state ^= state << 13;
			state ^= state >> 7;
			state ^= state << 17;
			const int j = (int)(state % (unsigned long long)(i + 1));
			const int swapped = order[i];
			order[i] = order[j];
			order[j] = swapped;
		}
		for (int turn = 0; turn < size; ++turn) {
			struct program *program = &programs[order[turn]];
			const double took = start_once(program, input, sink, &program->cpu_micros[run]);
			if (took < 0) {
				return 1;
			}
			program->micros[run] = took;
		}
	}
	for (int i = 0; i < size; ++i) {
		const double median = median_of(programs[i].micros, count);
		printf("%.1f %.1f\n", median, median_of(programs[i].cpu_micros, count));
	}
	return 0;
}
