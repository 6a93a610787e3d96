# The Windows build: the core, the Win32 platform layer, fwloader-cli and the
# tests that run under Wine. Included from the top-level CMakeLists.txt when
# building for Windows (cmake/mingw-w64-x86_64.cmake).

# Windows 7 and later; no min/max macros, the lean windows.h.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)
# One .exe without DLLs beside it: the C++ and GCC run-times and winpthreads
# linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# The ZIP holds the program and the README side by side at its top.
set(CMAKE_INSTALL_BINDIR .)

# Win32 implementations of the platform interfaces (comm API, Winsock 2, the
# registry's COM ports).
file(GLOB FWL_WIN32_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/win32/*.cpp)
add_library(fwl_win32 STATIC ${FWL_WIN32_SOURCES})
target_link_libraries(fwl_win32 PUBLIC fwl_core ws2_32 iphlpapi setupapi PRIVATE fwl_warnings)
add_library(fwl_platform ALIAS fwl_win32)

# The header-only libraries from Debian's packages (/usr/include/CLI,
# /usr/include/nlohmann). /usr/include itself must not reach the cross
# compiler (its C library headers are Linux ones), so the two folders are
# linked into a folder of their own.
set(FWL_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the header-only libraries CLI11 and nlohmann-json are")
set(FWL_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${FWL_THIRD_PARTY_INCLUDE})
foreach(dir CLI nlohmann)
  if(NOT EXISTS ${FWL_HOST_INCLUDE_DIR}/${dir})
    message(FATAL_ERROR "${FWL_HOST_INCLUDE_DIR}/${dir} not found (packages libcli11-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK ${FWL_HOST_INCLUDE_DIR}/${dir} ${FWL_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${FWL_THIRD_PARTY_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${FWL_THIRD_PARTY_INCLUDE})

# GoogleTest and GoogleMock built from the sources Debian's googletest package
# ships (there is no MinGW build of them), for the tests only.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  set(FWL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (package googletest)")
  if(EXISTS ${FWL_GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # GoogleMock only when a test uses it (it costs as much to build as GoogleTest).
    file(GLOB_RECURSE FWL_TEST_SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/*.cpp ${PROJECT_SOURCE_DIR}/tests/win32/*.cpp
         ${PROJECT_SOURCE_DIR}/tests/support/*.h)
    set(FWL_USES_GMOCK OFF)
    foreach(source ${FWL_TEST_SOURCES})
      file(STRINGS ${source} uses REGEX "#include <gmock/")
      if(uses)
        set(FWL_USES_GMOCK ON)
      endif()
    endforeach()
    set(BUILD_GMOCK ${FWL_USES_GMOCK} CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # Windows threads inside GoogleTest
    add_subdirectory(${FWL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
endif()

# The firmware-file writer of the tests.
add_library(fwl_fixtures STATIC ${PROJECT_SOURCE_DIR}/sim/fixtures/image_writer.cpp
  ${PROJECT_SOURCE_DIR}/sim/fixtures/demo.cpp)
target_include_directories(fwl_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fwl_fixtures PRIVATE fwl_warnings)
