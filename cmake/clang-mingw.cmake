# clang and lld for a mingw-w64 target (MINGW_ARCH), against the headers, C++ runtime and
# libraries of the mingw-w64 posix-thread gcc, so that the gcc build's POCO links as it is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})
set(MINGW_TRIPLE ${MINGW_ARCH}-w64-mingw32)
# The gcc's own library folder (…/12-posix): its libstdc++ headers, libgcc and libstdc++.
execute_process(COMMAND ${MINGW_TRIPLE}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(MINGW_GCC_LIBRARIES "${MINGW_LIBGCC}" DIRECTORY)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# gcc's runtime keeps its thread-local variables (std::call_once's among them) in emulated
# TLS; code that shares them must do the same, or it reads variables the runtime never set.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -isystem ${MINGW_GCC_LIBRARIES}/include/c++ -isystem ${MINGW_GCC_LIBRARIES}/include/c++/${MINGW_TRIPLE}")
# -B: the startup objects gcc links. Without it clang takes the mingw-w64 placeholders for
# crtbegin.o and crtend.o, which do not register the unwind tables with libgcc's unwinder,
# so that on i686 (DWARF unwinding) no exception can be caught. The posix-thread runtime
# needs winpthreads, which gcc's driver adds by itself (lld finds archive members wherever
# the archive stands on the line).
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-fuse-ld=lld -B${MINGW_GCC_LIBRARIES}/ -L${MINGW_GCC_LIBRARIES} -lpthread")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/case-aliases)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/case-aliases)
