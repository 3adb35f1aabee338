// Linux's threads, where the C library has them: CMake defines
// HEAP_PROBE_THREADS where a program links with pthread_create (glibc,
// musl), and not for klibc or uClibc-ng as built here, nor for dietlibc,
// whose threaded programs crash at their exit.
#include "platform.h"

#ifdef HEAP_PROBE_THREADS
#include <pthread.h>

namespace {

struct job {
	void (*work)(void*);
	void* arg;
};

void* start(void* arg)
{
	auto* j = static_cast<job*>(arg);
	j->work(j->arg);
	return nullptr;
}

}

thread_run in_thread(void (*work)(void*), void* arg)
{
	job j = {work, arg};
	pthread_t t;
	if (pthread_create(&t, nullptr, start, &j) != 0)
		return thread_run::failed;
	// A thread that was started can be joined; were the join to fail, the
	// work's answer could not be trusted.
	return pthread_join(t, nullptr) == 0 ? thread_run::done : thread_run::failed;
}
#else
thread_run in_thread(void (*)(void*), void*)
{
	return thread_run::none;
}
#endif
