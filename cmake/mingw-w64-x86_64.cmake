# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler (the POSIX
# threads flavour, package g++-mingw-w64-x86-64-posix, whose libstdc++ has
# std::thread and std::mutex):
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FWL_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${FWL_MINGW_TRIPLE}-gcc-posix ${FWL_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${FWL_MINGW_TRIPLE}-g++-posix ${FWL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${FWL_MINGW_TRIPLE}-windres windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FWL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run on Windows (and under Wine for the tests): through wine when
# CMake or CTest needs to start one.
find_program(FWL_WINE NAMES wine)
if(FWL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FWL_WINE})
endif()
