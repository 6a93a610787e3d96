# Fails when a file of a lower layer of the core includes a header of a higher
# one. Run as: cmake -DSOURCE_DIR=<repository> -P check_layers.cmake
#
# Layers from the bottom up (folders of one layer share a rank):
#   platform (its interfaces and platform/headless) < link < queue < flash
#   < display, files < sequencer < app
# A file may include headers of its own rank and below. The platform
# implementations for the front-ends (platform/posix, win32, qt) are not part
# of the core and are not checked.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P check_layers.cmake")
endif()

set(rank_platform 0)
set(rank_link 1)
set(rank_queue 2)
set(rank_flash 3)
set(rank_display 4)
set(rank_files 4)
set(rank_sequencer 5)
set(rank_app 6)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
  ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cpp
  ${SOURCE_DIR}/link/* ${SOURCE_DIR}/queue/* ${SOURCE_DIR}/flash/*
  ${SOURCE_DIR}/display/* ${SOURCE_DIR}/files/* ${SOURCE_DIR}/sequencer/*)
list(FILTER files EXCLUDE REGEX "^platform/(posix|win32|qt)/")
list(FILTER files INCLUDE REGEX "\\.(h|hpp|cpp|cc|inc)$")
list(SORT files)

set(violations 0)
set(checked 0)
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" layer "${file}")
  set(own ${rank_${layer}})
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${includes})
    # The first folder of the included path, after any leading "../".
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<](\\.\\./|\\./)*([A-Za-z_]+)/")
      continue()
    endif()
    set(target ${CMAKE_MATCH_2})
    if(NOT DEFINED rank_${target})
      continue()
    endif()
    if(rank_${target} GREATER own)
      # Line number of the include, for the report.
      file(READ ${SOURCE_DIR}/${file} content)
      string(FIND "${content}" "${line}" pos)
      string(SUBSTRING "${content}" 0 ${pos} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines number)
      math(EXPR number "${number} + 1")
      string(STRIP "${line}" shown)
      message("${file}:${number}: ${layer}/ includes the higher layer ${target}/: ${shown}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no core files found under ${SOURCE_DIR}")
endif()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} upward include(s) in the core")
endif()
message(STATUS "layer order kept in ${checked} core files")
