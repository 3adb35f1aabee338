# WebAssembly build for WASI, by clang with Debian's wasi-libc (whose root is
# /usr) and clang's run-time library for the target, for the target that its
# preset, rendered from compare-heaps's registry, gives in wasi_target, and
# the clang of the registry's packages, in clang_version.
# Debian ships no C++ run-time library for WebAssembly; the probe calls
# nothing of it, and builds with the bare-metal builds' C++ headers, without
# exceptions and run-time types.
if(NOT wasi_target OR NOT clang_version)
	message(FATAL_ERROR " No wasi_target or clang_version: the build's preset gives them, from its entry in compare-heaps's registry")
endif()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES wasi_target clang_version)
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-${clang_version})
set(CMAKE_CXX_COMPILER clang++-${clang_version})
set(CMAKE_C_COMPILER_TARGET ${wasi_target})
set(CMAKE_CXX_COMPILER_TARGET ${wasi_target})
set(CMAKE_SYSROOT /usr)
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib++")
