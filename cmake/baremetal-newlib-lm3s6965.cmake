# The LM3S6965, a Cortex-M3 with 64 KiB of RAM, on its evaluation board, with newlib.
set(baremetal_triple arm-none-eabi)
set(baremetal_flags "-mcpu=cortex-m3 -mthumb")
set(baremetal_libc newlib)
set(baremetal_board lm3s6965evb)
include(${CMAKE_CURRENT_LIST_DIR}/baremetal.cmake)
