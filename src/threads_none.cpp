// The builds without threads: the boards, which run one program on one
// processor, and WebAssembly, built without its threads proposal.
#include "platform.h"

thread_run in_thread(void (*)(void*), void*)
{
	return thread_run::none;
}
