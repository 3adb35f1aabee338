# WebAssembly build by Debian's emscripten, with the heap its preset, rendered
# from compare-heaps's registry, names in emscripten_malloc (emmalloc): a
# module and the JavaScript that runs it under Node.js, heap_probe.js, which
# reaches the files of the folder it is started in directly (NODERAWFS), as
# a Linux program does.
if(NOT emscripten_malloc)
	message(FATAL_ERROR " No emscripten_malloc: the build's preset gives it, from its entry in compare-heaps's registry")
endif()
# try_compile reads this file again in a build tree of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES emscripten_malloc)
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
# Debian's emscripten runs its JavaScript tools with the Node.js on PATH,
# which may not look for modules where Debian keeps them, and would take
# the user's NODE_OPTIONS, meant for their own programs: a module they
# preload would print into the tools' output or stop them.
set(CMAKE_C_COMPILER_LAUNCHER env -u NODE_OPTIONS NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
# The module starts with little memory and grows as its heap does, so that
# heap_sizes's count of module memory sees the heap's growth. It is compiled
# at once rather than fetched, which this emscripten's glue does through
# Node.js's fetch, refused for a file's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-sMALLOC=${emscripten_malloc} -sNODERAWFS=1 -sALLOW_MEMORY_GROWTH=1 \
-sINITIAL_MEMORY=128KB -sTOTAL_STACK=32KB -sWASM_ASYNC_COMPILATION=0 -sEXIT_RUNTIME=1 \
-Wl,--wrap=__wasi_fd_write")
