/* libfcgi_responder SOCKET THREADS: the thread-per-connection FastCGI
 * responder many deployments are built on, for the benchmark to compare
 * against. THREADS threads share one listening socket (a Unix socket path,
 * or :PORT); each takes a connection and serves it until the server closes
 * it, so a kept connection holds its thread while idle. It answers
 * querycalc's and formcalc's requests, picked by the last segment of
 * SCRIPT_NAME, with the same arithmetic done inline. */
#include <fcgiapp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char header[] = "content-type:text/html\n\n";

static int listen_socket;

/* A number, the character after it and a second number, as sscanf reads
 * them; the answer is the single-precision sum or difference in %f form. */
static void calculate(const char *text, const char *message, FCGX_Stream *out)
{
	float left = 0.0F;
	float right = 0.0F;
	char op = '\0';
	if (sscanf(text, "%f%c%f", &left, &op, &right) < 2 || (op != '+' && op != '-')) {
		FCGX_PutS(message, out);
		return;
	}
	const float result = op == '+' ? left + right : left - right;
	FCGX_FPrintF(out, "%f", (double)result);
}

static void query_answer(FCGX_Request *request)
{
	const char *query = FCGX_GetParam("QUERY_STRING", request->envp);
	if (query == NULL || query[0] == '\0') {
		FCGX_PutS("error", request->out);
		return;
	}
	calculate(query, "error", request->out);
}

static void form_answer(FCGX_Request *request)
{
	const char *length_text = FCGX_GetParam("CONTENT_LENGTH", request->envp);
	if (length_text == NULL) {
		FCGX_PutS("error1", request->out);
		return;
	}
	const long length = strtol(length_text, NULL, 10);
	if (length <= 0)
		return;
	char line[100];
	const int limit = length < (long)sizeof line - 1 ? (int)length : (int)sizeof line - 1;
	int size = 0;
	/* The first line only, the way fgets reads it. */
	while (size < limit) {
		const int c = FCGX_GetChar(request->in);
		if (c == EOF)
			break;
		line[size++] = (char)c;
		if (c == '\n')
			break;
	}
	line[size] = '\0';
	if (size == 0) {
		FCGX_PutS("error2", request->out);
		return;
	}
	calculate(line, "error3", request->out);
}

static void *serve(void *unused)
{
	(void)unused;
	FCGX_Request request;
	if (FCGX_InitRequest(&request, listen_socket, 0) != 0)
		return NULL;
	/* No lock around the accept: Linux hands each connection to one thread,
	 * and a thread waiting for the next request on a kept connection must
	 * not hold up the others. */
	while (FCGX_Accept_r(&request) >= 0) {
		const char *script = FCGX_GetParam("SCRIPT_NAME", request.envp);
		const char *slash = script != NULL ? strrchr(script, '/') : NULL;
		const char *name = slash != NULL ? slash + 1 : (script != NULL ? script : "");
		if (strcmp(name, "querycalc") == 0) {
			FCGX_PutStr(header, (int)sizeof header - 1, request.out);
			query_answer(&request);
		} else if (strcmp(name, "formcalc") == 0) {
			FCGX_PutStr(header, (int)sizeof header - 1, request.out);
			form_answer(&request);
		} else {
			FCGX_PutS("Status: 404 Not Found\ncontent-type:text/plain\n\nnot found", request.out);
		}
		FCGX_Finish_r(&request);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: libfcgi_responder SOCKET THREADS\n");
		return 2;
	}
	const long threads = strtol(argv[2], NULL, 10);
	if (threads < 1 || threads > 1000) {
		fprintf(stderr, "libfcgi_responder: THREADS must be 1 to 1000\n");
		return 2;
	}
	if (FCGX_Init() != 0)
		return 1;
	listen_socket = FCGX_OpenSocket(argv[1], 1024);
	if (listen_socket < 0) {
		fprintf(stderr, "libfcgi_responder: cannot listen on %s\n", argv[1]);
		return 1;
	}
	pthread_t *ids = calloc((size_t)threads, sizeof *ids);
	if (ids == NULL)
		return 1;
	for (long i = 0; i < threads; ++i) {
		if (pthread_create(&ids[i], NULL, serve, NULL) != 0) {
			fprintf(stderr, "libfcgi_responder: cannot start thread %ld\n", i);
			return 1;
		}
	}
	for (long i = 0; i < threads; ++i)
		pthread_join(ids[i], NULL);
	free(ids);
	return 0;
}
