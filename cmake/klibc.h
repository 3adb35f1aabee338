// Forced into every C++ source of a klibc build. klibc's headers are C's:
// stdio.h's FILE has _Bool members, and stdlib.h's inline posix_openpt
// declares open with __extern, which in C++ is extern "C" and has no place
// in a function. Inside one extern "C" block a plain extern is C's already;
// the headers read later declare with klibc's own extern "C" again.
#pragma once
#define _Bool bool
#include <klibc/extern.h>
#undef __extern
#define __extern extern
extern "C" {
#include <stdlib.h>
}
#undef __extern
#define __extern extern "C"
