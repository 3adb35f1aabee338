# Static build against uClibc-ng, made from Debian's uclibc-source for the
# processor and heap that its preset, rendered from compare-heaps's registry,
# gives in uclibc_arch (uClibc-ng's name), uclibc_malloc (its heap: the
# configuration's MALLOC_STANDARD, MALLOC or MALLOC_SIMPLE), uclibc_flags and,
# for a heap's own probe, heap_linked; and in uclibc_dir the folder where
# each processor's library is built, which its heaps' presets share.
# Debian ships the library's source alone, so the first configure for the
# processor builds it there, static only, and a later one finds it there,
# unless the source, the settings or this file changed since.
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

# One step of the build, run in the tree, its output appended to the log.
function(uclibc_step)
	list(JOIN ARGN " " command)
	execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${tree} OUTPUT_FILE ${log}.step ERROR_FILE ${log}.step
		RESULT_VARIABLE failed)
	file(READ ${log}.step said)
	file(APPEND ${log} "$ ${command}\n${said}")
	if(failed)
		message(FATAL_ERROR " uClibc-ng's build failed (${failed}) at: ${command}; its log is ${log}")
	endif()
endfunction()

# The tree configured for one heap: the edited defaults in config, and the
# heap; what the edits leave open takes its default.
function(uclibc_configure malloc)
	file(WRITE ${tree}/.config "${config}${malloc}=y\n")
	uclibc_step(${make} olddefconfig)
	file(READ ${tree}/.config kept)
	if(NOT kept MATCHES "\n${malloc}=y\n")
		message(FATAL_ERROR " uClibc-ng's configuration for ${uclibc_arch} did not keep ${malloc}")
	endif()
endfunction()

# The objects of the configured heap, as its make names those it puts in libc.a.
function(uclibc_malloc_objects out)
	set(print "--eval=uclibc-malloc-objects:\n\t@echo $(filter $(top_builddir)libc/stdlib/malloc%,$(libc-a-y))")
	execute_process(COMMAND ${make} --no-print-directory ${print} uclibc-malloc-objects WORKING_DIRECTORY ${tree}
		OUTPUT_VARIABLE objects ERROR_FILE ${log}.step RESULT_VARIABLE failed)
	separate_arguments(objects UNIX_COMMAND "${objects}")
	if(failed OR NOT objects)
		message(FATAL_ERROR " uClibc-ng's make named no malloc objects for ${uclibc_arch}; its log is ${log}.step")
	endif()
	set(${out} ${objects} PARENT_SCOPE)
endfunction()

# Unpacks, configures and builds uClibc-ng from source into dir, once for
# the processor, and installs a root for each of its heaps there: the
# headers of that heap's configuration, the start files, and libc.a with
# that heap's malloc objects in place of the standard one's; what it was
# made from, in made, goes there last, so that a build stopped half way is
# made again in full. The heaps' configurations differ in their malloc
# alone, which nothing else in the library reads, so the library is built
# once, with the standard heap, and each other heap's objects are made in
# the same tree under its own configuration.
function(uclibc_build dir source made)
	set(tree ${dir}/src)
	set(kernel ${dir}/kernel)
	set(heaps MALLOC_STANDARD MALLOC MALLOC_SIMPLE)
	list(TRANSFORM heaps PREPEND ${dir}/ OUTPUT_VARIABLE roots)
	file(REMOVE_RECURSE ${tree} ${kernel} ${roots} ${dir}/made-from)
	file(MAKE_DIRECTORY ${tree} ${kernel})
	foreach(headers linux asm-generic x86_64-linux-gnu/asm)
		get_filename_component(name ${headers} NAME)
		file(CREATE_LINK /usr/include/${headers} ${kernel}/${name} SYMBOLIC)
	endforeach()
	# Its compiler's warnings, by the hundred, go to a log of their own.
	set(log ${dir}/build.log)
	message(STATUS "Building uClibc-ng (${uclibc_arch}) from ${source}, its log in ${log}")
	file(REMOVE ${log})
	uclibc_step(tar -xf ${source} --strip-components=1)
	set(make make -s ARCH=${uclibc_arch})
	uclibc_step(${make} defconfig)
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
	# The makes that build in parallel (the library, and each heap's
	# objects) take their jobs under build-all from its jobserver, which the
	# other builds share, and alone from the processors. CMake empties
	# MAKEFLAGS before a toolchain file runs, so build-all gives the
	# jobserver's in HEAP_PROBE_MAKEFLAGS. (uClibc-ng 1.0.35's make runs one
	# job at a time all the same: extra/locale/Makefile.in, which its
	# Makefile includes, says .NOTPARALLEL.)
	if(DEFINED ENV{HEAP_PROBE_MAKEFLAGS})
		set(parallel env "MAKEFLAGS=$ENV{HEAP_PROBE_MAKEFLAGS}" ${make})
	else()
		cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
		if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
			set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
		endif()
		set(parallel ${make} -j${jobs})
	endif()
	# The headers are made before the library, whose parallel make does not wait for them.
	uclibc_configure(MALLOC_STANDARD)
	uclibc_step(${make} pregen)
	uclibc_step(${parallel} lib/libc.a startfiles)
	# The static library leaves the page size, which only its loader
	# defines, to the program; the start code sets it from the kernel's
	# auxiliary vector.
	file(WRITE ${dir}/pagesize.c "#include <stddef.h>\nsize_t _dl_pagesize;\n")
	separate_arguments(flags UNIX_COMMAND "${uclibc_flags}")
	uclibc_step(gcc ${flags} -O2 -c ${dir}/pagesize.c -o ${dir}/pagesize.o)
	# The library less its heap, which each root's libc.a takes its own into.
	uclibc_malloc_objects(standard)
	list(TRANSFORM standard REPLACE "^.*/" "")
	file(COPY ${tree}/lib/libc.a DESTINATION ${dir})
	uclibc_step(ar d ${dir}/libc.a ${standard})
	foreach(malloc ${heaps})
		if(NOT malloc STREQUAL MALLOC_STANDARD)  # as the tree is already
			uclibc_configure(${malloc})
		endif()
		uclibc_malloc_objects(objects)
		uclibc_step(${parallel} ${objects})
		set(root ${dir}/${malloc})
		uclibc_step(${make} PREFIX=${root} DEVEL_PREFIX=/usr/ install_headers)
		foreach(headers linux asm-generic asm)
			file(CREATE_LINK ${kernel}/${headers} ${root}/usr/include/${headers} SYMBOLIC)
		endforeach()
		file(COPY ${tree}/lib/crt1.o ${tree}/lib/crti.o ${tree}/lib/crtn.o ${dir}/libc.a DESTINATION ${root}/usr/lib)
		uclibc_step(ar r ${root}/usr/lib/libc.a ${dir}/pagesize.o ${objects})
	endforeach()
	file(WRITE ${dir}/made-from "${made}")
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
	if(NOT uclibc_dir)
		message(FATAL_ERROR " No uclibc_dir: the build's preset gives it, the folder where each processor's uClibc-ng is built")
	endif()
	set(dir ${uclibc_dir}/${uclibc_arch})
	set(uclibc_root ${dir}/${uclibc_malloc})
	file(GLOB source /usr/src/uClibc-ng-*.tar.xz)
	if(NOT source)
		message(FATAL_ERROR " No uClibc-ng source in /usr/src: Debian's uclibc-source puts it there")
	endif()
	list(GET source 0 source)
	file(SHA256 ${CMAKE_CURRENT_LIST_FILE} recipe)
	file(TIMESTAMP ${source} packed UTC)
	set(made "${source} ${packed} ${uclibc_arch} ${uclibc_flags} ${recipe}\n")
	# The presets of the processor's heaps share its build: the first to
	# come makes it, and the others wait for it.
	file(MAKE_DIRECTORY ${dir})
	file(LOCK ${dir} DIRECTORY GUARD FILE TIMEOUT 0 RESULT_VARIABLE busy)
	if(busy)
		message(STATUS "Waiting for another configure's build of uClibc-ng (${uclibc_arch}) in ${dir}")
		file(LOCK ${dir} DIRECTORY GUARD FILE)
	endif()
	set(had)
	if(EXISTS ${dir}/made-from)
		file(READ ${dir}/made-from had)
	endif()
	if(NOT had STREQUAL made)
		uclibc_build(${dir} ${source} "${made}")
	endif()
	file(LOCK ${dir} DIRECTORY RELEASE)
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
