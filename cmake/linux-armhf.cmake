# 32-bit Arm, hard-float (ARMv7).
set(cross_triple arm-linux-gnueabihf)
set(cross_processor armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
