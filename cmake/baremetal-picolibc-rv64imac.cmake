# 64-bit RISC-V on QEMU's virt board, with picolibc.
# medany: the board's RAM lies at 0x80000000, which the default code model
# cannot reach on rv64.
set(baremetal_triple riscv64-unknown-elf)
set(baremetal_flags "-march=rv64imac -mabi=lp64 -mcmodel=medany")
set(baremetal_libc picolibc)
set(baremetal_board virt)
include(${CMAKE_CURRENT_LIST_DIR}/baremetal.cmake)
