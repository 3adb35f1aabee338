// Windows's threads, by the Win32 call alone: the C run-time's
// _beginthreadex would add nothing that the work needs.
#include "platform.h"

#include <windows.h>

namespace {

struct job {
	void (*work)(void*);
	void* arg;
};

DWORD WINAPI start(LPVOID arg)
{
	auto* j = static_cast<job*>(arg);
	j->work(j->arg);
	return 0;
}

}

thread_run in_thread(void (*work)(void*), void* arg)
{
	job j = {work, arg};
	HANDLE t = CreateThread(nullptr, 0, start, &j, 0, nullptr);
	if (t == nullptr)
		return thread_run::failed;
	bool ended = WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0;
	// The thread has ended or will never be waited for again: its handle
	// goes either way.
	(void)CloseHandle(t);
	return ended ? thread_run::done : thread_run::failed;
}
