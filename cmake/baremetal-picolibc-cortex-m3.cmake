# Cortex-M3 on MPS2 AN385, with picolibc.
set(baremetal_triple arm-none-eabi)
set(baremetal_flags "-mcpu=cortex-m3 -mthumb")
set(baremetal_libc picolibc)
set(baremetal_board mps2-an385)
include(${CMAKE_CURRENT_LIST_DIR}/baremetal.cmake)
