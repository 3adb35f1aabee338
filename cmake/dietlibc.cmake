# Static build against Debian's dietlibc-dev of the architecture, whose
# folder /usr/lib/<diet_triple>/diet its preset, rendered from compare-heaps's
# registry, names, with the processor's flags in diet_flags. g++ compiles, as
# diet's driver knows gcc alone; dietlibc's headers replace the system's, and
# libstdc++'s, which lean on glibc, give way to the bare-metal builds' own: the
# probe needs nothing of libstdc++ but its declarations in namespace std, and
# with neither exceptions nor run-time types nothing of its library. dietref.h
# ties every object to dietlibc, so that one built for glibc fails to link.
# gnu++ rather than c++: under __STRICT_ANSI__ dietlibc's asm/types.h hides
# __u64, which its signal.h uses; in C++ its stdint.h and inttypes.h give
# their macros only when asked. diet's driver links, with its start files
# and its C library alone.
foreach(setting diet_triple)
	if(NOT ${setting})
		message(FATAL_ERROR " No ${setting}: the build's preset gives it, from its entry in compare-heaps's registry")
	endif()
endforeach()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES diet_triple diet_flags)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_EXTENSIONS ON)
set(diet /usr/lib/${diet_triple}/diet)
if(NOT EXISTS ${diet}/include/dietref.h)
	message(FATAL_ERROR " No dietlibc in ${diet}: Debian's dietlibc-dev for the architecture puts it there")
endif()
set(flags "${diet_flags} -isystem ${diet}/include -include ${diet}/include/dietref.h -D__dietlibc__")
set(CMAKE_C_FLAGS_INIT ${flags})
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${CMAKE_CURRENT_LIST_DIR}/../src/baremetal/include ${flags} \
-fno-exceptions -fno-rtti -D__STDC_LIMIT_MACROS -D__STDC_FORMAT_MACROS")
foreach(lang C CXX)
	set(CMAKE_${lang}_LINK_EXECUTABLE
		"diet <CMAKE_C_COMPILER> -static <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
endforeach()
