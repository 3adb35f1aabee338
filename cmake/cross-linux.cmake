# Cross build for Linux on another processor, for the target that the
# including file names in cross_triple and cross_processor. Clang rather
# than Debian's cross g++: installing a g++-<triple> package removes
# g++-multilib, which the 32-bit build needs, while clang, one compiler for
# every processor, uses the same libstdc++-12-dev-<arch>-cross and
# binutils-<triple> beside it. No -static: a heap loaded with LD_PRELOAD
# replaces malloc only in a dynamically linked C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${cross_triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${cross_triple})
