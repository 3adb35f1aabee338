# Static build against Debian's musl-dev, for the processor that its preset,
# rendered from compare-heaps's registry, gives in musl_arch (musl's name),
# musl_deb_arch (Debian's) and musl_flags. g++ itself rather than musl-gcc, whose driver
# settings drop libstdc++'s headers and, for -m32, the linker's elf_i386. The
# package is unpacked into the build tree, as musl-dev:i386 cannot be
# installed beside g++-multilib, and its root is a sysroot without glibc's
# headers; musl's are searched after libstdc++'s, which include_next them, and
# libstdc++'s glibc configuration tests __GLIBC_PREREQ, false here. The link
# names musl's start files itself, since g++ -m32 finds glibc's 32-bit ones
# before any other, and links nothing but musl and libgcc (whose 64-bit
# division musl's 32-bit printf calls): glibc-built code, libstdc++.a among
# it, fails to link instead of slipping in.
foreach(setting musl_arch musl_deb_arch)
	if(NOT ${setting})
		message(FATAL_ERROR " No ${setting}: the build's preset gives it, from its entry in compare-heaps's registry")
	endif()
endforeach()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES musl_arch musl_deb_arch musl_flags)
if(NOT musl_root)
	set(musl_root ${CMAKE_BINARY_DIR}/musl)
	if(NOT EXISTS ${musl_root}/usr/lib/${musl_arch}-linux-musl/libc.a)
		include(${CMAKE_CURRENT_LIST_DIR}/unpack-packages.cmake)
		unpack_packages(${musl_root} musl-dev:${musl_deb_arch})
	endif()
endif()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES musl_root)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_SYSROOT ${musl_root})
set(flags "${musl_flags} -idirafter ${musl_root}/usr/include/${musl_arch}-linux-musl \"-D__GLIBC_PREREQ(major,minor)=0\"")
set(CMAKE_C_FLAGS_INIT ${flags})
set(CMAKE_CXX_FLAGS_INIT ${flags})
set(lib ${musl_root}/usr/lib/${musl_arch}-linux-musl)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nostdlib -L${lib}")
foreach(lang C CXX)
	set(CMAKE_${lang}_LINK_EXECUTABLE "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> \
${lib}/crt1.o ${lib}/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lc -lgcc ${lib}/crtn.o")
endforeach()
