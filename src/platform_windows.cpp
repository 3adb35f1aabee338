// Windows. Win32 file calls rather than stdio streams or the C run-time's
// descriptors, which allocate on the heap that the probe is measuring.
#include "platform.h"

#include <malloc.h>
#include <windows.h>
// Windows 7's name in kernel32, which the program imports already, rather
// than psapi.dll's, which would load one more library into the process.
#define PSAPI_VERSION 2
// After windows.h, whose types it uses.
#include <psapi.h>

file_ref open_file(const char* name)
{
	// Sharing everything lets a driving process rewrite or delete the file
	// while a poll has it open. A directory fails to open here.
	HANDLE h = CreateFileA(name, GENERIC_READ,
			       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
			       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	return h == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<file_ref>(h);
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	DWORD n;
	if (!ReadFile(reinterpret_cast<HANDLE>(file), buf, static_cast<DWORD>(size), &n, nullptr))
		return -1;
	return static_cast<long>(n);
}

void close_file(file_ref file)
{
	// Nothing was written through the handle, so a failed close loses nothing.
	(void)CloseHandle(reinterpret_cast<HANDLE>(file));
}

std::optional<std::size_t> block_size(void* block)
{
	return _msize(block);
}

// The process's private bytes, its commit charge: PagefileUsage, which
// Windows documents as that charge, and which Wine keeps up to date where
// its PrivateUsage stays fixed.
memory_count held_memory()
{
	memory_count count = {-1, "private bytes"};
	PROCESS_MEMORY_COUNTERS c;
	if (GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c))
		count.bytes = static_cast<std::intptr_t>(c.PagefileUsage);
	return count;
}
