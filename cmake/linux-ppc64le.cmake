# 64-bit POWER, little-endian.
set(cross_triple powerpc64le-linux-gnu)
set(cross_processor ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
