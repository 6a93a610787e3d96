# Installation and the Debian package (CPack, "cpack -G DEB" in the build folder):
# fwloader, fwloader-cli and fwl-nodesim in /usr/bin, the window's desktop entry
# and icon, and man pages made from the programs' --help at build time. The
# install() rules of the programs sit next to their targets.
include(GNUInstallDirs)

# Man pages: the program is run with --help after each build of it.
if(NOT FWL_FUZZ)
  set(FWL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(FWL_MAN_PAGES)
  foreach(entry "fwloader-cli|load firmware into the CPUs of a controller node, without a window"
               "fwl-nodesim|a simulated controller node for trying fwloader without hardware")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    set(page ${FWL_MAN_DIR}/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${FWL_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program} -DSECTION=1
              -DVERSION=${PROJECT_VERSION} -DSUMMARY=${summary} -DOUTPUT=${page}
              -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
      COMMAND gzip -9nf ${page}
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
      COMMENT "Man page of ${program} from its --help"
      VERBATIM)
    list(APPEND FWL_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(fwl_man_pages ALL DEPENDS ${FWL_MAN_PAGES})
  install(FILES ${FWL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fwloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fwloader maintainers <fwloader@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool that loads firmware into the CPUs of controller nodes")
set(CPACK_PACKAGE_DESCRIPTION
"fwloader loads firmware into the CPUs of an embedded controller node over an
RS-232 port or over UDP through the node's Ethernet gateway: it finds the
node's CPUs, shows their bootloader and application revisions, opens a
firmware container and flashes, erases and resets the CPUs.

The package holds the window (fwloader), the headless runner for scripts and
production lines (fwloader-cli) and a simulated node (fwl-nodesim) for trying
the tool without hardware.

To use a serial port, the user must be a member of the group that owns the
serial devices, usually dialout (sudo adduser $USER dialout, then log in
again).")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the libraries the programs link
if(TARGET fwloader)
  # The window needs a platform plugin, which Qt's libraries only recommend.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
