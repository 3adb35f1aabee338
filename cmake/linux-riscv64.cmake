# 64-bit RISC-V.
set(cross_triple riscv64-linux-gnu)
set(cross_processor riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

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
