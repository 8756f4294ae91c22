# Cross-compiles for x86_64 Windows with clang and lld (cmake/clang-mingw.cmake).
set(MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
