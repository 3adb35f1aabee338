# Bare-metal build for a board under qemu-system, for the processor, C library
# and board that its preset, rendered from compare-heaps's registry, gives in
# baremetal_triple, baremetal_flags, baremetal_libc (newlib, nano or
# picolibc) and baremetal_board, the board's QEMU machine, whose memory map is
# src/baremetal/<board>.ld unless baremetal_memory_map names another board's
# that it repeats.
foreach(setting baremetal_triple baremetal_flags baremetal_libc baremetal_board)
	if(NOT ${setting})
		message(FATAL_ERROR " No ${setting}: a board's preset gives it, from its entry in compare-heaps's registry")
	endif()
endforeach()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES baremetal_triple baremetal_flags baremetal_libc baremetal_board
	baremetal_memory_map)
if(NOT baremetal_memory_map)
	set(baremetal_memory_map ${baremetal_board})
endif()
set(CMAKE_SYSTEM_NAME Generic)
string(REGEX MATCH "^[a-z]+" CMAKE_SYSTEM_PROCESSOR ${baremetal_triple})
set(CMAKE_C_COMPILER ${baremetal_triple}-gcc)
set(CMAKE_CXX_COMPILER ${baremetal_triple}-g++)
# The start-up code is the project's own, so a test program cannot link alone.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(libc_flags_newlib "")
set(libc_flags_nano "--specs=nano.specs")
set(libc_flags_picolibc "--specs=picolibc.specs")
if(NOT DEFINED libc_flags_${baremetal_libc})
	message(FATAL_ERROR " No C library ${baremetal_libc}: newlib, nano or picolibc")
endif()
set(CMAKE_C_FLAGS_INIT "${baremetal_flags} ${libc_flags_${baremetal_libc}}")
# Debian ships no C++ run-time library for riscv64-unknown-elf, and the
# arm-none-eabi one takes gigabytes; the probe calls nothing of it. Without
# exceptions and run-time types the compiled code needs none, and the link
# goes through the C driver, which names no libstdc++ (gcc 12 has no
# -nostdlib++).
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles")
set(CMAKE_CXX_LINK_EXECUTABLE
	"<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
