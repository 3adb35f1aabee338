# 32-bit RISC-V on QEMU's virt board, with picolibc.
set(baremetal_triple riscv64-unknown-elf)
set(baremetal_flags "-march=rv32imac -mabi=ilp32")
set(baremetal_libc picolibc)
set(baremetal_board virt)
include(${CMAKE_CURRENT_LIST_DIR}/baremetal.cmake)
