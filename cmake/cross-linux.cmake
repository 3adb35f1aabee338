# Cross build for Linux on another processor, for the target that its
# preset, rendered from compare-heaps's registry, gives in cross_triple and
# cross_processor. Clang rather
# than Debian's cross g++: installing a g++-<triple> package removes
# g++-multilib, which the 32-bit build needs, while clang, one compiler for
# every processor, uses the same libstdc++-12-dev-<arch>-cross and
# binutils-<triple> beside it. No -static: a heap loaded with LD_PRELOAD
# replaces malloc only in a dynamically linked C library.
foreach(setting cross_triple cross_processor)
	if(NOT ${setting})
		message(FATAL_ERROR " No ${setting}: a cross build's preset gives it, from its entry in compare-heaps's registry")
	endif()
endforeach()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES cross_triple cross_processor)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${cross_triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${cross_triple})

if(cross_triple STREQUAL "riscv64-linux-gnu")
	# Beside gcc-riscv64-unknown-elf, clang takes that bare-metal GCC for
	# riscv64-linux-gnu as well, as its version number, 12.2.0, sorts above the
	# Linux cross GCC's 12, and the link then finds no Linux start files. It is
	# given a prefix of its own that holds the Linux one alone, with the
	# target's libraries beside it where clang looks for them.
	if(NOT riscv64_gcc_prefix)
		set(riscv64_gcc_prefix ${CMAKE_BINARY_DIR}/riscv64-linux-gnu-gcc)
		file(MAKE_DIRECTORY ${riscv64_gcc_prefix}/lib/gcc-cross)
		file(CREATE_LINK /usr/lib/gcc-cross/riscv64-linux-gnu
			${riscv64_gcc_prefix}/lib/gcc-cross/riscv64-linux-gnu SYMBOLIC)
		file(CREATE_LINK /usr/riscv64-linux-gnu ${riscv64_gcc_prefix}/riscv64-linux-gnu SYMBOLIC)
	endif()
	# try_compile reads this file again in a build tree of its own.
	list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES riscv64_gcc_prefix)
	set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN ${riscv64_gcc_prefix})
	set(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN ${riscv64_gcc_prefix})
endif()
