/* spawn_loop COUNT INPUT PROGRAM [NAME=VALUE...]: starts PROGRAM COUNT times
 * in a row with exactly the given environment, standard input from the file
 * INPUT and output thrown away, the way a server starts a CGI program per
 * request. Exits non-zero if any run fails. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: spawn_loop COUNT INPUT PROGRAM [NAME=VALUE...]\n");
		return 2;
	}
	const long count = strtol(argv[1], NULL, 10);
	char *program_argv[] = {argv[3], NULL};
	char **environment = argv + 4;
	const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (sink < 0) {
		perror("/dev/null");
		return 1;
	}
	for (long run = 0; run < count; ++run) {
		const int input = open(argv[2], O_RDONLY | O_CLOEXEC);
		if (input < 0) {
			perror(argv[2]);
			return 1;
		}
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, input, 0);
		posix_spawn_file_actions_adddup2(&actions, sink, 1);
		posix_spawn_file_actions_adddup2(&actions, sink, 2);
		pid_t pid = 0;
		const int failed = posix_spawn(&pid, argv[3], &actions, NULL, program_argv, environment);
		posix_spawn_file_actions_destroy(&actions);
		close(input);
		int status = 0;
		if (failed != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != 0) {
			fprintf(stderr, "spawn_loop: %s failed\n", argv[3]);
			return 1;
		}
	}
	return 0;
}
