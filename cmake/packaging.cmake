# Installation and the Debian package (CPack, "cpack -G DEB" in the build folder):
# fwloader, fwloader-cli and fwl-nodesim in /usr/bin, the window's desktop entry
# and icon, man pages (made from the programs' --help at build time, the
# window's written by hand), the copyright file, the Debian changelog and the
# package's lintian overrides. The install() rules of the programs sit next to
# their targets; the Debian files are in packaging/debian/.
include(GNUInstallDirs)
set(FWL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(FWL_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)

# The package version is the project's version plus a Debian revision
# (0.1-1): the package is built from the project's own sources, but by CPack
# rather than from a Debian source package, so its changelog is a Debian
# changelog (changelog.Debian.gz). Raise the revision for a new package of
# the same project version; set it back to 1 when the version changes.
set(FWL_DEB_REVISION 1)
set(FWL_DEB_VERSION ${PROJECT_VERSION}-${FWL_DEB_REVISION})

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
  # The window's page is written by hand: besides the options it tells of the
  # settings file and of the desktop entry's settings folder, which the
  # window's --help does not.
  if(TARGET fwloader)
    configure_file(${FWL_DEBIAN_DIR}/fwloader.1.in ${FWL_MAN_DIR}/fwloader.1 @ONLY)
    add_custom_command(OUTPUT ${FWL_MAN_DIR}/fwloader.1.gz
      COMMAND gzip -9nc ${FWL_MAN_DIR}/fwloader.1 > ${FWL_MAN_DIR}/fwloader.1.gz
      DEPENDS ${FWL_MAN_DIR}/fwloader.1
      COMMENT "Man page of fwloader"
      VERBATIM)
    list(APPEND FWL_MAN_PAGES ${FWL_MAN_DIR}/fwloader.1.gz)
  endif()
  add_custom_target(fwl_man_pages ALL DEPENDS ${FWL_MAN_PAGES})
  install(FILES ${FWL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian changelog from its template: its version is the package's. Its
# date is SOURCE_DATE_EPOCH when set (string(TIMESTAMP) reads it), else the
# time of the commit checked out when CMake last ran, else that run's time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE fwl_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE fwl_git_rc)
  endif()
  if(GIT_FOUND AND fwl_git_rc EQUAL 0 AND fwl_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${fwl_commit_time})
    string(TIMESTAMP FWL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP FWL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
else()
  string(TIMESTAMP FWL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${FWL_DEBIAN_DIR}/changelog.in ${FWL_PACKAGING_DIR}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${FWL_PACKAGING_DIR}/changelog.Debian.gz
  COMMAND gzip -9nc ${FWL_PACKAGING_DIR}/changelog.Debian > ${FWL_PACKAGING_DIR}/changelog.Debian.gz
  DEPENDS ${FWL_PACKAGING_DIR}/changelog.Debian
  COMMENT "Debian changelog of ${FWL_DEB_VERSION}"
  VERBATIM)
add_custom_target(fwl_debian_changelog ALL DEPENDS ${FWL_PACKAGING_DIR}/changelog.Debian.gz)
install(FILES ${FWL_DEBIAN_DIR}/copyright ${FWL_PACKAGING_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports that the package cannot fix, each with its reason
# (scripts/package.sh fails on any other error or warning).
install(FILES ${FWL_DEBIAN_DIR}/fwloader.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME fwloader)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fwloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FWL_DEB_REVISION})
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
# CPack's strip keeps the compilers' .comment and .note sections, which Debian's
# packages leave out; they are taken out of the staged programs here.
set(CPACK_FWL_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_strip.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
