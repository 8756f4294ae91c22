# Cross-compiles for i686 Windows with clang and lld (cmake/clang-mingw.cmake).
set(MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
