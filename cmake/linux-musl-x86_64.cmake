# 64-bit Linux with musl.
set(musl_arch x86_64)
set(musl_deb_arch amd64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
