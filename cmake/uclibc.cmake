# Static build against uClibc-ng, made from Debian's uclibc-source for the
# processor and heap that its preset, rendered from compare-heaps's registry,
# gives in uclibc_arch (uClibc-ng's name), uclibc_malloc (its heap: the
# configuration's MALLOC_STANDARD, MALLOC or MALLOC_SIMPLE), uclibc_flags and,
# for a heap's own probe, heap_linked.
# Debian ships the library's source alone, so the first configure builds it
# into the build tree, static only, and a later one finds it there, unless
# the source, the settings or this file changed since.
#
# The configuration is the architecture's default less what the probe never
# calls (floating point, networking, regular expressions, time zones,
# crypt, syslog, the legacy interfaces and the like), which no heap reads.
# What could change a heap's numbers stays as the default has it: no
# threads, the MMU, large files, stdio's 4 KiB buffer (taken from the heap),
# and no malloc debugging. The kernel's headers are Debian's, the x86 ones
# serving both widths.
#
# libstdc++'s headers lean on glibc: the probe takes the bare-metal builds'
# C++ headers instead, with neither exceptions nor run-time types. The link
# names uClibc-ng's start files and links it and libgcc alone, so that
# glibc-built code fails to link rather than slipping in.

# Unpacks, configures and builds uClibc-ng from source into uclibc/ of the
# build tree, and installs its headers, start files and libc.a into
# uclibc_root; what it was made from, in made, goes there last, so that a
# build stopped half way is made again in full.
function(uclibc_build source made)
	set(dir ${CMAKE_BINARY_DIR}/uclibc)
	set(tree ${dir}/src)
	set(kernel ${dir}/kernel)
	file(REMOVE_RECURSE ${tree} ${kernel} ${uclibc_root})
	file(MAKE_DIRECTORY ${tree} ${kernel} ${uclibc_root}/usr/lib)
	foreach(headers linux asm-generic x86_64-linux-gnu/asm)
		get_filename_component(name ${headers} NAME)
		file(CREATE_LINK /usr/include/${headers} ${kernel}/${name} SYMBOLIC)
	endforeach()
	# Its compiler's warnings, by the hundred, go to a log of their own.
	set(log ${dir}/build.log)
	message(STATUS "Building uClibc-ng (${uclibc_arch}, ${uclibc_malloc}) from ${source}, its log in ${log}")
	file(REMOVE ${log})
	macro(step)
		execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${tree} OUTPUT_FILE ${log}.step ERROR_FILE ${log}.step
			RESULT_VARIABLE failed)
		file(READ ${log}.step said)
		file(APPEND ${log} "$ ${ARGN}\n${said}")
		if(failed)
			message(FATAL_ERROR " uClibc-ng's build failed (${failed}) at: ${ARGN}; its log is ${log}")
		endif()
	endmacro()
	step(tar -xf ${source} --strip-components=1)
	set(make make -s ARCH=${uclibc_arch})
	step(${make} defconfig)
	file(READ ${tree}/.config config)
	set(off HAVE_SHARED MALLOC MALLOC_SIMPLE MALLOC_STANDARD
		UCLIBC_HAS_FLOATS UCLIBC_HAS_NETWORK_SUPPORT UCLIBC_HAS_REGEX UCLIBC_HAS_FNMATCH UCLIBC_HAS_GLOB
		UCLIBC_HAS_TM_EXTENSIONS UCLIBC_HAS_TZ_FILE UCLIBC_HAS_CRYPT_IMPL UCLIBC_HAS_CRYPT UCLIBC_HAS_SYSLOG
		UCLIBC_HAS_SHADOW UCLIBC_HAS_PTY UCLIBC_HAS_GETPT UCLIBC_HAS_REALTIME UCLIBC_HAS_ADVANCED_REALTIME
		UCLIBC_HAS_EPOLL UCLIBC_HAS_XATTR UCLIBC_HAS_PROFILING UCLIBC_HAS_GNU_GETOPT UCLIBC_HAS_GETOPT_LONG
		UCLIBC_HAS_GNU_GETSUBOPT UCLIBC_HAS_GNU_ERROR UCLIBC_HAS_BSD_ERR UCLIBC_HAS_SIGNUM_MESSAGES
		UCLIBC_SUSV2_LEGACY UCLIBC_SUSV3_LEGACY UCLIBC_SUSV4_LEGACY UCLIBC_HAS_STRING_ARCH_OPT)
	foreach(option ${off})
		string(REGEX REPLACE "\n${option}=[^\n]*" "\n# ${option} is not set" config "${config}")
	endforeach()
	string(REGEX REPLACE "\nKERNEL_HEADERS=[^\n]*" "\nKERNEL_HEADERS=\"${kernel}\"" config "${config}")
	file(WRITE ${tree}/.config "${config}${uclibc_malloc}=y\n")
	cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
	if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
		set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
	endif()
	# What the edits leave open takes its default; the headers are made
	# before the library, whose parallel make does not wait for them.
	foreach(words olddefconfig pregen "-j${jobs} lib/libc.a startfiles"
			"PREFIX=${uclibc_root} DEVEL_PREFIX=/usr/ install_headers")
		separate_arguments(words UNIX_COMMAND "${words}")
		step(${make} ${words})
	endforeach()
	file(READ ${tree}/.config config)
	if(NOT config MATCHES "\n${uclibc_malloc}=y\n")
		message(FATAL_ERROR " uClibc-ng's configuration for ${uclibc_arch} did not keep ${uclibc_malloc}")
	endif()
	foreach(headers linux asm-generic asm)
		file(CREATE_LINK ${kernel}/${headers} ${uclibc_root}/usr/include/${headers} SYMBOLIC)
	endforeach()
	file(COPY ${tree}/lib/crt1.o ${tree}/lib/crti.o ${tree}/lib/crtn.o DESTINATION ${uclibc_root}/usr/lib)
	# The static library leaves the page size, which only its loader
	# defines, to the program; the start code sets it from the kernel's
	# auxiliary vector.
	file(WRITE ${dir}/pagesize.c "#include <stddef.h>\nsize_t _dl_pagesize;\n")
	separate_arguments(flags UNIX_COMMAND "${uclibc_flags}")
	step(gcc ${flags} -O2 -c ${dir}/pagesize.c -o ${dir}/pagesize.o)
	file(COPY ${tree}/lib/libc.a DESTINATION ${dir})
	step(ar r ${dir}/libc.a ${dir}/pagesize.o)
	file(RENAME ${dir}/libc.a ${uclibc_root}/usr/lib/libc.a)
	file(WRITE ${uclibc_root}/made-from "${made}")
endfunction()

foreach(setting uclibc_arch uclibc_malloc)
	if(NOT ${setting})
		message(FATAL_ERROR " No ${setting}: the build's preset gives it, from its entry in compare-heaps's registry")
	endif()
endforeach()
if(NOT uclibc_malloc MATCHES "^(MALLOC_STANDARD|MALLOC|MALLOC_SIMPLE)$")
	message(FATAL_ERROR " uclibc_malloc is MALLOC_STANDARD, MALLOC or MALLOC_SIMPLE, not ${uclibc_malloc}")
endif()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES uclibc_arch uclibc_malloc uclibc_flags heap_linked)
if(NOT uclibc_root)
	set(uclibc_root ${CMAKE_BINARY_DIR}/uclibc/root)
	file(GLOB source /usr/src/uClibc-ng-*.tar.xz)
	if(NOT source)
		message(FATAL_ERROR " No uClibc-ng source in /usr/src: Debian's uclibc-source puts it there")
	endif()
	list(GET source 0 source)
	file(SHA256 ${CMAKE_CURRENT_LIST_FILE} recipe)
	file(TIMESTAMP ${source} packed UTC)
	set(made "${source} ${packed} ${uclibc_arch} ${uclibc_malloc} ${uclibc_flags} ${recipe}\n")
	set(had)
	if(EXISTS ${uclibc_root}/made-from)
		file(READ ${uclibc_root}/made-from had)
	endif()
	if(NOT had STREQUAL made)
		uclibc_build(${source} "${made}")
	endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES uclibc_root)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_SYSROOT ${uclibc_root})
set(CMAKE_C_FLAGS_INIT "${uclibc_flags}")
set(CMAKE_CXX_FLAGS_INIT "${uclibc_flags} -nostdinc++ -isystem ${CMAKE_CURRENT_LIST_DIR}/../src/baremetal/include \
-fno-exceptions -fno-rtti -D__STDC_LIMIT_MACROS -D__STDC_FORMAT_MACROS")
set(lib ${uclibc_root}/usr/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nostdlib -L${lib}")
# A heap's own probe links the symbol by which compare-heaps knows it
# carries that heap, from the heap's object, and cannot link without it.
if(heap_linked)
	string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--require-defined=${heap_linked}")
endif()
foreach(lang C CXX)
	set(CMAKE_${lang}_LINK_EXECUTABLE "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> \
${lib}/crt1.o ${lib}/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lc -lgcc ${lib}/crtn.o")
endforeach()
