/* A program whose heap calls the recorder's test knows, one set a mode:
 *   calls    each kind of call once, and the ones the trace leaves out;
 *   fork     a block, then a child that allocates and frees its own;
 *   threads  four threads that take and free blocks at once;
 *   quit     a block, then _exit, past the exit handlers.
 * Every block is kept in a volatile array, so that the compiler can make
 * no call of a pair away. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define THREADS 4
#define ROUNDS 1000

static void* volatile kept[8];

static int calls(void)
{
	kept[0] = malloc(10);
	kept[1] = calloc(3, 4);
	kept[0] = realloc(kept[0], 100);
	free(kept[1]);
	void* p = NULL;
	if (posix_memalign(&p, 64, 20) != 0)
		return 1;
	kept[1] = p;
	kept[2] = aligned_alloc(32, 64);
	kept[3] = memalign(16, 8);
	kept[4] = realloc(NULL, 5);
	free(NULL);
	/* glibc frees a block reallocated to 0 bytes, and answers NULL. */
	kept[4] = realloc(kept[4], 0);
	for (int i = 0; i < 4; ++i)
		free(kept[i]);
	return 0;
}

static int forks(void)
{
	kept[0] = malloc(7);
	pid_t child = fork();
	if (child < 0)
		return 1;
	if (child == 0) {
		kept[1] = malloc(9);
		free(kept[1]);
		exit(0);
	}
	int status;
	if (waitpid(child, &status, 0) != child || status != 0)
		return 1;
	free(kept[0]);
	return 0;
}

static void* churn(void* unused)
{
	(void)unused;
	for (int i = 0; i < ROUNDS; ++i) {
		void* volatile p = malloc(16);
		free(p);
	}
	return NULL;
}

static int threads(void)
{
	pthread_t t[THREADS];
	for (int i = 0; i < THREADS; ++i)
		if (pthread_create(&t[i], NULL, churn, NULL) != 0)
			return 1;
	for (int i = 0; i < THREADS; ++i)
		if (pthread_join(t[i], NULL) != 0)
			return 1;
	return 0;
}

int main(int argc, char** argv)
{
	if (argc != 2)
		return 2;
	if (strcmp(argv[1], "calls") == 0)
		return calls();
	if (strcmp(argv[1], "fork") == 0)
		return forks();
	if (strcmp(argv[1], "threads") == 0)
		return threads();
	if (strcmp(argv[1], "quit") == 0) {
		kept[0] = malloc(3);
		_exit(0);
	}
	return 2;
}
