# Build settings of the test programs and their rigs (not of the code they test).
#
#   fwl_test_target(TARGET [OPTIMIZED] [HEADER...])
#
# - -Og in the optimised builds: test code compiles in about half the time it
#   takes at -O2 and is still optimised enough for GCC's flow analysis (the
#   warnings that need it stay on). The core, the simulated node and the
#   programs under test keep the build type's level; only the test sources
#   themselves (the TARGET's own files) get -Og. OPTIMIZED keeps the build
#   type's level for test code that computes much itself (the stateful test's
#   harness runs twice as long at -Og).
# - A precompiled header of GoogleTest and the standard headers the tests use
#   most, plus the HEADERs given (third-party headers only, so that a change
#   in our own code never rebuilds it).
set(FWL_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <chrono> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <optional> <sstream> <string> <thread> <vector>)

function(fwl_test_target target)
  set(headers ${ARGN})
  if("OPTIMIZED" IN_LIST headers)
    list(REMOVE_ITEM headers OPTIMIZED)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>)
  endif()
  target_precompile_headers(${target} PRIVATE ${FWL_TEST_PCH_HEADERS} ${headers})
endfunction()

#   fwl_test_schedule()
#
# Has CTest read tests/ctest_schedule.cmake (the order and the limits the
# tests run side by side with) after the tests of the calling directory are
# known. Called in every directory that adds tests; each reading sets what it
# can on the tests known by then, the last one on all.
function(fwl_test_schedule)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/tests/ctest_schedule.cmake)
endfunction()
