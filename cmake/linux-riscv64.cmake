# 64-bit RISC-V.
set(cross_triple riscv64-linux-gnu)
set(cross_processor riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
