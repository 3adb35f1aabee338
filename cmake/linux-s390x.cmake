# 64-bit IBM Z, big-endian.
set(cross_triple s390x-linux-gnu)
set(cross_processor s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
