# 32-bit Linux with musl, through g++ -m32 (Debian's g++-multilib).
set(musl_arch i386)
set(musl_deb_arch i386)
set(musl_flags -m32)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
