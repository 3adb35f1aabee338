// Bare metal under QEMU, on newlib or picolibc. There is no operating system:
// files, the console and the exit status reach the host through
// semihosting, the debugger's service that QEMU answers in its place, and
// the C library's own hooks into the system are supplied here.
#include "platform.h"

#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

// The C library the image is linked with, as its own headers name it, and
// the board it is linked for, by its QEMU machine (cmake/baremetal.cmake's
// baremetal_board, whatever memory map it shares), in bytes the image loads:
// compare-heaps reads them to tell one board's image from another's, and a
// stripped image keeps no symbol that would tell. newlib-nano is newlib
// built with small formatted I/O.
#if defined __PICOLIBC__
#define C_LIBRARY "picolibc"
#elif defined _NANO_FORMATTED_IO
#define C_LIBRARY "nano"
#elif defined _NEWLIB_VERSION
#define C_LIBRARY "newlib"
#else
#error "a C library that the boards are not built with"
#endif
[[gnu::used, gnu::section(".marks")]] const char libc_mark[] = "heap_probe C library: " C_LIBRARY;
[[gnu::used, gnu::section(".marks")]] const char board_mark[] = "heap_probe board: " HEAP_PROBE_BOARD;

// Traps into QEMU with an operation number and the address of its block of
// argument words, and returns the answer. Kept out of line, so that the
// trap's instructions stay exactly as QEMU looks for them.
extern "C" long semihost(long op, const long* args);

#if defined(__arm__)
asm(".section .text.semihost,\"ax\",%progbits\n"
    ".global semihost\n"
    ".type semihost, %function\n"
    ".thumb_func\n"
    "semihost:\n"
    "	bkpt 0xab\n"
    "	bx lr\n"
    ".size semihost, . - semihost\n");
#elif defined(__riscv)
// QEMU takes an ebreak between these two no-ops as a semihosting call. All
// three must be full-width instructions in one page: aligned to 16, the
// twelve bytes cannot straddle one.
asm(".section .text.semihost,\"ax\",@progbits\n"
    ".global semihost\n"
    ".balign 16\n"
    "semihost:\n"
    ".option push\n"
    ".option norvc\n"
    "	slli zero, zero, 0x1f\n"
    "	ebreak\n"
    "	srai zero, zero, 7\n"
    ".option pop\n"
    "	ret\n");
#else
#error "no semihosting trap for this processor"
#endif

// Where the linker script starts and ends the heap; both C libraries' sbrk
// moves the heap's end between them. Declared here, as neither library's
// headers declare it in standard C++.
extern "C" char __heap_start[], __heap_end[];
extern "C" void* sbrk(ptrdiff_t change);

namespace {

enum : long {
	sys_open = 0x01,
	sys_close = 0x02,
	sys_write = 0x05,
	sys_read = 0x06,
	sys_errno = 0x13,
	sys_exit_extended = 0x20,
};

// The open modes, as indices into fopen's "r", "rb", "r+", ... "a+b".
enum : long { mode_read = 0, mode_read_write = 2, mode_write = 4, mode_append = 8 };

// Argument words are as wide as a register on each of the targets.
static_assert(sizeof(long) == sizeof(void*));

long word(const void* p) { return reinterpret_cast<long>(p); }

long open_host(const char* name, long mode)
{
	const long args[] = {word(name), mode, static_cast<long>(strlen(name))};
	return semihost(sys_open, args);
}

// The host's error number for the last failed open. A read or a write
// that falls short sets none: its answer is all that tells of a failure.
int host_errno()
{
	return static_cast<int>(semihost(sys_errno, nullptr));
}

// The host opens a directory for reading, and a read of it gives nothing,
// as a read of an empty file does; opened to read and write, a directory
// fails as such. Nothing is written through the handle.
bool is_directory(const char* name)
{
	long file = open_host(name, mode_read_write);
	if (file >= 0) {
		const long args[] = {file};
		(void)semihost(sys_close, args);
		return false;
	}
	return host_errno() == EISDIR;
}

}

namespace {

// The name the open file was opened by, for a read that has to ask what it
// names. The probe has one file open at a time.
const char* open_name = nullptr;

}

file_ref open_file(const char* name)
{
	long file = open_host(name, mode_read);
	if (file < 0)
		return no_file;
	open_name = name;
	return file;
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	const long args[] = {file, word(buf), static_cast<long>(size)};
	// The answer is the count of bytes left unread: all of them at the end
	// of the file and on an error alike.
	long left = semihost(sys_read, args);
	if (left < 0 || left > static_cast<long>(size))
		return -1;
	long n = static_cast<long>(size) - left;
	if (n == 0 && is_directory(open_name))
		return not_a_file;
	return n;
}

void close_file(file_ref file)
{
	// Nothing was written through the handle, so a failed close loses nothing.
	const long args[] = {file};
	(void)semihost(sys_close, args);
}

std::optional<std::size_t> block_size(void* block)
{
	return malloc_usable_size(block);
}

namespace {

// The host's standard output and error: QEMU hands them over for the name
// ":tt" opened to write and to append, whatever its own console is. Opened
// on first use; a failed open is tried again on the next write.
long console(int fd)
{
	static long handles[] = {-1, -1};
	long& h = handles[fd == 2];
	if (h < 0)
		h = open_host(":tt", fd == 2 ? mode_append : mode_write);
	return h;
}

// Returns 0, or the reason nothing or only part was written.
int write_console(int fd, const char* buf, std::size_t len)
{
	long h = console(fd);
	if (h < 0)
		return host_errno();
	// A write that falls short gives no reason, so it is told as EIO.
	const long args[] = {h, word(buf), static_cast<long>(len)};
	return semihost(sys_write, args) == 0 ? 0 : EIO;
}

}

// The C library's exit ends here, with the status QEMU then exits with.
extern "C" [[noreturn]] void _exit(int status)
{
	const long adp_stopped_application_exit = 0x20026;
	const long args[] = {adp_stopped_application_exit, status};
	(void)semihost(sys_exit_extended, args);
	// QEMU has ended by now; nothing is left to return to.
	for (;;) {
	}
}

#ifdef __PICOLIBC__

// picolibc's streams are the program's to make: each character goes out
// at once, so that a driving process sees the report as it is written and
// nothing is kept on the heap.
namespace {

int put(char c, FILE* stream, int fd)
{
	int error = write_console(fd, &c, 1);
	if (error == 0)
		return static_cast<unsigned char>(c);
	errno = error;
	(void)stream;
	return EOF;
}

int put_out(char c, FILE* stream) { return put(c, stream, 1); }
int put_err(char c, FILE* stream) { return put(c, stream, 2); }

FILE out = FDEV_SETUP_STREAM(put_out, nullptr, nullptr, _FDEV_SETUP_WRITE);
FILE err = FDEV_SETUP_STREAM(put_err, nullptr, nullptr, _FDEV_SETUP_WRITE);

}

FILE* const stdout = &out;
FILE* const stderr = &err;

#else

// newlib's streams end in these calls. Its stdout takes its buffer from the
// heap at its first write, the separator line, before the polls begin.
extern "C" {

int _write(int fd, const char* buf, int len)
{
	if (fd != 1 && fd != 2) {
		errno = EBADF;
		return -1;
	}
	int error = write_console(fd, buf, static_cast<std::size_t>(len));
	if (error != 0) {
		errno = error;
		return -1;
	}
	return len;
}

// The rest of the system calls that newlib's streams can reach. The probe
// reads no stream, seeks none and closes none, and signals no process.
static int no_service()
{
	errno = ENOSYS;
	return -1;
}

int _read(int, char*, int) { return no_service(); }
int _lseek(int, int, int) { return no_service(); }
int _close(int) { return no_service(); }
// A stream that cannot learn what it writes to takes a full buffer.
int _fstat(int, void*) { return no_service(); }
int _isatty(int) { return 0; }
int _kill(int, int) { return no_service(); }
int _getpid() { return 1; }

// The heap lies between the data and the stack, as the linker script sets
// them: newlib's own start-up would ask QEMU instead, which names the top
// of the board's largest RAM, memory the script may not give the heap.

void* _sbrk(ptrdiff_t change)
{
	static char* brk = __heap_start;
	if (change > __heap_end - brk || change < __heap_start - brk) {
		errno = ENOMEM;
		return reinterpret_cast<void*>(-1);
	}
	char* old = brk;
	brk += change;
	return old;
}

}

#endif

// The heap's end, as far as the C library has moved it from its start: a
// board has no other count of what the program holds.
memory_count held_memory()
{
	void* end = sbrk(0);
	if (end == reinterpret_cast<void*>(-1))
		return {-1, "heap end"};
	return {static_cast<char*>(end) - __heap_start, "heap end"};
}
