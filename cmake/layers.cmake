# The core's layers, from the bottom up, and the folders each one holds:
#   fwl_platform_api  platform/*.h interfaces, platform/headless/
#   fwl_link          link/       serial and gateway framing, UDP endpoint, CRCs
#   fwl_queue         queue/      communication queue
#   fwl_flash         flash/      flash command protocol
#   fwl_files         display/ files/   display queue, settings, firmware files
#   fwl_sequencer     sequencer/  main cycle, commands, state machines, FirmwareLoader
# Each library links the one below it. Its sources see only an include root
# holding its own folders and those of the layers below (directory links in
# the build tree), so an include of a higher layer's header does not compile.
# tests/layers/check_layers.cmake checks the same order over every header.
set(FWL_LAYERS platform_api link queue flash files sequencer)
set(FWL_LAYER_DIRS_platform_api platform)
set(FWL_LAYER_DIRS_link link)
set(FWL_LAYER_DIRS_queue queue)
set(FWL_LAYER_DIRS_flash flash)
set(FWL_LAYER_DIRS_files display files)
set(FWL_LAYER_DIRS_sequencer sequencer)
set(FWL_LAYER_SOURCES_platform_api platform/headless/*.cpp)

set(fwl_visible_dirs "")
set(fwl_below "")
foreach(layer ${FWL_LAYERS})
  list(APPEND fwl_visible_dirs ${FWL_LAYER_DIRS_${layer}})
  set(root ${CMAKE_CURRENT_BINARY_DIR}/layer_include/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(dir ${fwl_visible_dirs})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()

  if(DEFINED FWL_LAYER_SOURCES_${layer})
    set(patterns ${FWL_LAYER_SOURCES_${layer}})
  else()
    set(patterns "")
    foreach(dir ${FWL_LAYER_DIRS_${layer}})
      list(APPEND patterns ${dir}/*.cpp)
    endforeach()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(fwl_${layer} STATIC ${sources})
  target_include_directories(fwl_${layer} PUBLIC ${root})
  target_link_libraries(fwl_${layer} PUBLIC ${fwl_below} PRIVATE fwl_warnings)
  set(fwl_below fwl_${layer})
endforeach()

# The whole core, with the source tree as include root for the front-ends,
# tools and tests above it.
add_library(fwl_core INTERFACE)
target_include_directories(fwl_core INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fwl_core INTERFACE fwl_sequencer)
