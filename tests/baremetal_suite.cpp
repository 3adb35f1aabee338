// Runs a command, the end-to-end suite against a bare-metal build, once that
// build is made and its QEMU installed; otherwise says which is missing and
// exits 77, which CTest counts as skipped, or 1 under CI=true, where every
// build is made and every QEMU installed.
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

int missing(const char* what, const char* why)
{
	const char* ci = std::getenv("CI");
	bool on_ci = ci && std::strcmp(ci, "true") == 0;
	std::printf("%s: %s %s\n", on_ci ? "failed, on CI, which makes every build" : "skipped", what, why);
	return on_ci ? 1 : 77;
}

}

int main(int argc, char** argv)
{
	if (argc < 4) {
		std::fputs("usage: baremetal_suite probe qemu command [argument...]\n", stderr);
		return 2;
	}
	if (access(argv[1], R_OK) != 0) {
		return missing(argv[1], "is not built (cmake --preset, then cmake --build --preset)");
	}
	if (!installed(argv[2])) {
		return missing(argv[2], "is not installed");
	}
	execv(argv[3], argv + 3);
	std::fprintf(stderr, "baremetal_suite: %s: %s\n", argv[3], std::strerror(errno));
	return 1;
}
