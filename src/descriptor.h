// The read and the close of a POSIX descriptor, the platform layer's file
// on Linux and on WASI, where open_file opened it without waiting.
#pragma once

#include "platform.h"

// read_file over the descriptor: the count, 0 at the end, -1 on error, or
// not_a_file where the read says it names a directory.
long read_descriptor(file_ref file, char* buf, std::size_t size);
