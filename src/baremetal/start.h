/* What every board's start-up does once it has a stack: the data in place,
 * the rest zeroed, picolibc's thread-local block set, then main, whose status ends the run. The
 * symbols come from the linker scripts. */
#pragma once

#include <string.h>
#include <unistd.h>
#ifdef __PICOLIBC__
#include <picotls.h>
#endif

extern char __data_load[], __data_start[], __data_end[];
extern char __tls_start[], __zero_start[], __zero_end[];

int main(void);

/* A status no run of the probe ends with (it gives 0 or 1), for a fault of
 * the processor: 70, EX_SOFTWARE in sysexits. */
enum { fault_status = 70 };

/* QEMU loads the data where it runs; a board with flash would need it
 * copied from where the image holds it. */
__attribute__((noreturn)) static inline void start(void)
{
	if ((void *)__data_load != (void *)__data_start)
		memcpy(__data_start, __data_load, (size_t)(__data_end - __data_start));
	memset(__zero_start, 0, (size_t)(__zero_end - __zero_start));
#ifdef __PICOLIBC__
	/* picolibc keeps errno in thread-local storage. */
	_set_tls(__tls_start);
#endif
	/* Straight to the exit: main has flushed its report, and no stream
	 * is left to close. */
	_exit(main());
}

/* Ends the run through semihosting: a processor with nowhere to go would
 * leave QEMU spinning. */
__attribute__((noreturn)) static inline void fault(void)
{
	_exit(fault_status);
}
