// Runs a command, the end-to-end suite against a bare-metal build, once that
// build is made and its QEMU installed; otherwise says which is missing and
// exits 77, which CTest counts as skipped.
//   baremetal_suite <probe> <qemu> <command> [<argument>...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool installed(const std::string& program)
{
	const char* path = std::getenv("PATH");
	std::string dirs = path ? path : "";
	for (std::size_t at = 0; at <= dirs.size();) {
		std::size_t end = dirs.find(':', at);
		if (end == std::string::npos)
			end = dirs.size();
		if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0)
			return true;
		at = end + 1;
	}
	return false;
}

}

int main(int argc, char** argv)
{
	if (argc < 4) {
		std::fputs("usage: baremetal_suite probe qemu command [argument...]\n", stderr);
		return 2;
	}
	if (access(argv[1], R_OK) != 0) {
		std::printf("skipped: %s is not built (cmake --preset, then cmake --build --preset)\n", argv[1]);
		return 77;
	}
	if (!installed(argv[2])) {
		std::printf("skipped: %s is not installed\n", argv[2]);
		return 77;
	}
	execv(argv[3], argv + 3);
	std::fprintf(stderr, "baremetal_suite: %s: %s\n", argv[3], std::strerror(errno));
	return 1;
}
