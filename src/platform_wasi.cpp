// WebAssembly: on WASI, with wasi-libc, POSIX calls over the host's
// preopened folders; with emscripten, Node.js's own file calls. Neither has
// a loader, so the heap linked in is the only one.
#include "platform.h"

#include <malloc.h>

#ifdef __EMSCRIPTEN__
#include <cerrno>
#include <emscripten.h>
#include <wasi/api.h>

// emscripten's own open drops O_NONBLOCK before it reaches Node.js, so that
// a FIFO's open or read would wait: usedtxt is opened and read here by
// Node.js's calls, which take the flag. A failed call answers -1, or -2
// (not_a_file) for a directory.
EM_JS(int, node_open, (const char* name), {
	const fs = require("fs");
	try {
		return fs.openSync(UTF8ToString(name), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
	} catch (e) {
		return -1;
	}
});

EM_JS(int, node_read, (int fd, char* buf, int size), {
	try {
		return require("fs").readSync(fd, HEAPU8, buf, size, null);
	} catch (e) {
		return e.code === "EISDIR" ? -2 : -1;
	}
});

EM_JS(void, node_close, (int fd), {
	try {
		require("fs").closeSync(fd);
	} catch (e) {
	}
});

file_ref open_file(const char* name)
{
	int fd = node_open(name);
	return fd < 0 ? no_file : fd;
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	static_assert(not_a_file == -2);
	return node_read(static_cast<int>(file), buf, static_cast<int>(size));
}

void close_file(file_ref file)
{
	// Nothing was written through the descriptor, so a failed close loses
	// nothing, and the descriptor is released either way.
	node_close(static_cast<int>(file));
}

// emscripten's standard output goes through console.log, which drops what
// it cannot write without a word: the C library's writes are sent to
// Node.js's own write instead (ld's --wrap), which says why it failed.
// Its reason comes back as its place in this list, unknown ones as EIO.
static const int write_reasons[] = {EIO, EAGAIN, EPIPE, ENOSPC, EFBIG, EBADF, EDQUOT, EINVAL, EACCES, EPERM};

EM_JS(int, node_write, (int fd, const void* buf, int size), {
	try {
		return require("fs").writeSync(fd, HEAPU8, buf, size);
	} catch (e) {
		const codes = ["EAGAIN", "EPIPE", "ENOSPC", "EFBIG", "EBADF", "EDQUOT", "EINVAL", "EACCES", "EPERM"];
		return -2 - codes.indexOf(e.code);
	}
});

extern "C" __wasi_errno_t __wrap___wasi_fd_write(__wasi_fd_t fd, const __wasi_ciovec_t* iovs, std::size_t count,
						 __wasi_size_t* written)
{
	*written = 0;
	for (std::size_t i = 0; i < count; ++i) {
		int n = node_write(static_cast<int>(fd), iovs[i].buf, static_cast<int>(iovs[i].buf_len));
		// What was written before a failure counts; the caller writes the rest again.
		if (n < 0)
			return *written ? __WASI_ERRNO_SUCCESS : static_cast<__wasi_errno_t>(write_reasons[-1 - n]);
		*written += n;
		if (static_cast<std::size_t>(n) < iovs[i].buf_len)
			break;
	}
	return __WASI_ERRNO_SUCCESS;
}
#else
#include "descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

file_ref open_file(const char* name)
{
	int fd = open(name, O_RDONLY | O_NONBLOCK);
	return fd < 0 ? no_file : fd;
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	// WASI opens a directory as readily as a file, and its read then fails
	// with EBADF rather than EISDIR; the descriptor is asked what it names
	// first, so that a directory is a miss as it is on Linux.
	struct stat st;
	if (fstat(static_cast<int>(file), &st) != 0)
		return -1;
	if (S_ISDIR(st.st_mode))
		return not_a_file;
	return read_descriptor(file, buf, size);
}
#endif

std::optional<std::size_t> block_size(void* block)
{
	return malloc_usable_size(block);
}

// The module's linear memory, which grows a 64 KiB page at a time and never
// shrinks: the heap's growth as the engine sees it.
memory_count held_memory()
{
	return {static_cast<std::intptr_t>(__builtin_wasm_memory_size(0) * 65536), "module memory"};
}
