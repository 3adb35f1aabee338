# Static build against Debian's libklibc-dev of the architecture that its
# preset, rendered from compare-heaps's registry, gives in klibc_deb_arch. The
# host's package is installed; another architecture's would remove it, so
# that one is unpacked into the build tree, as musl.cmake does with musl-dev,
# with the kernel's headers of that architecture, which klibc's link to.
# klibc's own driver, klcc, is a Perl script for one architecture that calls
# that architecture's cross tools: its settings are read from it (the
# processor's flags, -mregparm=3 among them on i386, must match its
# library's), and g++ and ld are driven here as it drives them, with the
# package's root in place of the host's. The C++ probe takes the bare-metal
# builds' C++ headers, as libstdc++'s lean on glibc, and klibc.h beside this
# file, which makes klibc's C headers fit C++. The link is klcc's: its start
# file, klibc and libgcc alone, not position-independent.
if(NOT klibc_deb_arch)
	message(FATAL_ERROR " No klibc_deb_arch: the build's preset gives it, from its entry in compare-heaps's registry")
endif()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES klibc_deb_arch klibc_root)
if(NOT DEFINED klibc_root)
	execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE host
		OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
	set(klibc_root "")
	if(NOT klibc_deb_arch STREQUAL host)
		set(klibc_root ${CMAKE_BINARY_DIR}/klibc)
		if(NOT EXISTS ${klibc_root}/usr/lib/klibc/lib/libc.a)
			include(${CMAKE_CURRENT_LIST_DIR}/unpack-packages.cmake)
			unpack_packages(${klibc_root} libklibc-dev:${klibc_deb_arch} linux-libc-dev:${klibc_deb_arch})
		endif()
	endif()
endif()
set(klibc ${klibc_root}/usr/lib/klibc)
if(NOT EXISTS ${klibc}/lib/libc.a)
	message(FATAL_ERROR " No klibc in ${klibc}: Debian's libklibc-dev puts it there")
endif()
foreach(setting reqflags ldflags archdir bitsize)
	execute_process(COMMAND perl ${klibc_root}/usr/bin/klcc -print-klibc-${setting} OUTPUT_VARIABLE ${setting}
		OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(flags "${reqflags} -isystem ${klibc}/include/arch/${archdir} -isystem ${klibc}/include/bits${bitsize} \
-isystem ${klibc}/include")
set(CMAKE_C_FLAGS_INIT ${flags})
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${CMAKE_CURRENT_LIST_DIR}/../src/baremetal/include ${flags} \
-include ${CMAKE_CURRENT_LIST_DIR}/klibc.h -fno-exceptions -fno-rtti -D__STDC_LIMIT_MACROS -D__STDC_FORMAT_MACROS")
separate_arguments(compile UNIX_COMMAND ${reqflags})
execute_process(COMMAND gcc ${compile} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
	OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
foreach(lang C CXX)
	set(CMAKE_${lang}_LINK_EXECUTABLE "ld ${ldflags} <LINK_FLAGS> ${klibc}/lib/crt0.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
--start-group ${klibc}/lib/libc.a ${libgcc} --end-group")
endforeach()
