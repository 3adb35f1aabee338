# Cortex-M33 on MPS2 AN505, with picolibc.
set(baremetal_triple arm-none-eabi)
set(baremetal_flags "-mcpu=cortex-m33 -mthumb")
set(baremetal_libc picolibc)
set(baremetal_board mps2-an505)
include(${CMAKE_CURRENT_LIST_DIR}/baremetal.cmake)
