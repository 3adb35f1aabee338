# Cross build for Windows with Debian's MinGW-w64 toolchain, for the
# processor that its preset, rendered from compare-heaps's registry, gives in
# mingw_arch.
foreach(setting mingw_arch)
	if(NOT ${setting})
		message(FATAL_ERROR " No ${setting}: the build's preset gives it, from its entry in compare-heaps's registry")
	endif()
endforeach()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES mingw_arch)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${mingw_arch})
set(CMAKE_C_COMPILER ${mingw_arch}-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER ${mingw_arch}-w64-mingw32-g++)
# The C++ and GCC run-times linked in, so that the .exe needs only
# KERNEL32.dll and msvcrt.dll, and _msize is msvcrt's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
