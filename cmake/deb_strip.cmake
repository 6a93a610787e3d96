# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before the Debian
# package is made: the programs lose the .comment and .note sections, as
# dh_strip does it (CPACK_STRIP_FILES has stripped their symbols already).
if(NOT CPACK_FWL_STRIP)
  message(FATAL_ERROR "deb_strip.cmake: no strip program (CPACK_FWL_STRIP)")
endif()
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
if(NOT programs)
  message(FATAL_ERROR "deb_strip.cmake: no programs under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_FWL_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "deb_strip.cmake: ${CPACK_FWL_STRIP} ${program} failed: ${err}")
  endif()
endforeach()
