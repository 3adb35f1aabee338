// Feeds the reader any bytes at all and stops at the first text on which it
// and the C library's "%d" disagree.
#include "scanf_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	std::string text(reinterpret_cast<const char*>(data), size);
	if (read_text(text) != reference(text))
		std::abort();
	return 0;
}
