# Installing Brantis as a Linux system installs it: the programs (the server, a daemon, in
# sbin), their manual pages (built from docs/man/*.scd with scdoc), the systemd unit template,
# the settings folder with its example, the logrotate rule for the events files, the events'
# description, bash completion, the desktop entry and its icon; and CPack's Debian packages,
# one per program. The packages are made from a Release build configured with
# -DCMAKE_INSTALL_PREFIX=/usr.

set(BRANTIS_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

# What each package holds, by CMake install component.
set(BRANTIS_COMPONENTS server client)
set(BRANTIS_PACKAGE_server brantis-server)
set(BRANTIS_PACKAGE_client brantis-client)
if(TARGET brantis)
  list(APPEND BRANTIS_COMPONENTS window)
  set(BRANTIS_PACKAGE_window brantis)
endif()

# Each package's manual pages, docs/man/NAME.SECTION.scd: the server's in section 8 (a
# daemon) with its settings file's in section 5.
set(BRANTIS_MAN_server brantis-server.8 brantis-server.conf.5)
set(BRANTIS_MAN_client brantis-client.1)
set(BRANTIS_MAN_window brantis.1)

# Manual pages, gzipped without a time stamp, as Debian wants them.
find_program(BRANTIS_SCDOC scdoc)
if(BRANTIS_SCDOC)
  set(BRANTIS_MAN_PAGES "")
  foreach(component IN LISTS BRANTIS_COMPONENTS)
    foreach(name IN LISTS BRANTIS_MAN_${component})
      string(REGEX MATCH "[0-9]$" section ${name})
      set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.scd)
      set(page ${CMAKE_BINARY_DIR}/man/${name}.gz)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND sh -c "'${BRANTIS_SCDOC}' < '${source}' | gzip -9n > '${page}'"
        DEPENDS ${source}
        COMMENT "Manual page ${name}"
        VERBATIM)
      list(APPEND BRANTIS_MAN_PAGES ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    endforeach()
  endforeach()
  add_custom_target(brantis_man_pages ALL DEPENDS ${BRANTIS_MAN_PAGES})
else()
  message(WARNING "scdoc is missing (scripts/setup installs it): no manual pages are built or installed")
endif()

# Each package's copyright and changelog, as Debian's policy places them: the packages have a
# Debian revision, so the changelog is the Debian one.
set(BRANTIS_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${BRANTIS_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n < '${BRANTIS_PACKAGING}/debian/changelog' > '${BRANTIS_CHANGELOG}'"
  DEPENDS ${BRANTIS_PACKAGING}/debian/changelog
  VERBATIM)
add_custom_target(brantis_changelog ALL DEPENDS ${BRANTIS_CHANGELOG})
foreach(component IN LISTS BRANTIS_COMPONENTS)
  install(FILES ${BRANTIS_PACKAGING}/debian/copyright ${BRANTIS_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BRANTIS_PACKAGE_${component}}
    COMPONENT ${component})
endforeach()

# The server as a service: the unit template (one instance per room) and an example of a
# room's settings. Under /usr the unit goes where this system's systemd looks for packaged
# units; under another prefix, below it.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(BRANTIS_SYSTEMD_DEFAULT systemd systemdsystemunitdir)
endif()
if(NOT BRANTIS_SYSTEMD_DEFAULT)
  set(BRANTIS_SYSTEMD_DEFAULT ${CMAKE_INSTALL_LIBDIR}/systemd/system)
endif()
set(BRANTIS_SYSTEMD_UNIT_DIR ${BRANTIS_SYSTEMD_DEFAULT} CACHE PATH "Where the systemd unit is installed")
configure_file(${BRANTIS_PACKAGING}/systemd/brantis-server@.service
  ${CMAKE_BINARY_DIR}/packaging/brantis-server@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/brantis-server@.service
  DESTINATION ${BRANTIS_SYSTEMD_UNIT_DIR} COMPONENT server)

# The rooms' settings folder, root's (0755), with the example as a configuration file of the
# package; the documentation's examples folder links to it, where it was found before.
set(BRANTIS_SETTINGS_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/brantis)
install(FILES ${BRANTIS_PACKAGING}/brantis-server.conf.example DESTINATION ${BRANTIS_SETTINGS_DIR}
  COMPONENT server)
set(BRANTIS_LINKS ${CMAKE_BINARY_DIR}/packaging/links)
file(MAKE_DIRECTORY ${BRANTIS_LINKS})
file(CREATE_LINK ${BRANTIS_SETTINGS_DIR}/brantis-server.conf.example
  ${BRANTIS_LINKS}/brantis-server.conf.example SYMBOLIC)
install(FILES ${BRANTIS_LINKS}/brantis-server.conf.example
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brantis-server/examples COMPONENT server)
# The server was in bin before it moved to sbin: a link keeps that name working.
file(RELATIVE_PATH BRANTIS_SERVER_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_SBINDIR}/brantis-server)
file(CREATE_LINK ${BRANTIS_SERVER_FROM_BIN} ${BRANTIS_LINKS}/brantis-server SYMBOLIC)
install(FILES ${BRANTIS_LINKS}/brantis-server DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# The events' description and schema, for whoever reads or checks the events files.
install(FILES ${PROJECT_SOURCE_DIR}/docs/events.md ${PROJECT_SOURCE_DIR}/docs/events.schema.json
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brantis-server COMPONENT server)
# The events files under /var/log/brantis, rotated weekly (the server reopens its file on SIGHUP).
install(FILES ${BRANTIS_PACKAGING}/logrotate/brantis-server
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d COMPONENT server)

set(BRANTIS_COMPLETIONS ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${BRANTIS_PACKAGING}/completion/brantis-server DESTINATION ${BRANTIS_COMPLETIONS} COMPONENT server)
install(FILES ${BRANTIS_PACKAGING}/completion/brantis-client DESTINATION ${BRANTIS_COMPLETIONS} COMPONENT client)

if(TARGET brantis)
  install(FILES ${BRANTIS_PACKAGING}/desktop/brantis.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT window)
  install(FILES ${BRANTIS_PACKAGING}/icons/brantis.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT window)
endif()

# The manual pages against the programs' --help (scripts/check-man), both ways.
if(BRANTIS_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME check_man
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-man ${CMAKE_BINARY_DIR})
  set_tests_properties(check_man PROPERTIES LABELS unit TIMEOUT 120)
endif()

# The Debian packages: cpack -G DEB in a Release build under /usr.
if(NOT (CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr"))
  message(STATUS "Debian packages: configure with -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr")
  return()
endif()

set(BRANTIS_MAINTAINER "Brantis maintainers <maintainers@users.noreply.c-seed-a049d6cc.example>"
  CACHE STRING "The packages' maintainer, as \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brantis)
set(CPACK_PACKAGE_VENDOR "The Brantis developers")
# The project's version (project() in CMakeLists.txt) with the packaging's revision: 1.15-1.
set(BRANTIS_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRANTIS_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT ${BRANTIS_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL ${BRANTIS_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRANTIS_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME brantis-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "multicast disk-image server without a window
brantis-server sends a disk image to a whole room of machines at once: the
clients find the session by name, authenticate with a password and receive the
image by IP multicast, with lost datagrams repaired and the stream held for a
busy client. It runs from a terminal or as a systemd service, one instance per
room (brantis-server@ROOM).")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS brantis-client)
# The maintainer scripts (the service manager reloads on install and removal) and the
# configuration files under /etc.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${BRANTIS_PACKAGING}/debian/brantis-server/postinst
  ${BRANTIS_PACKAGING}/debian/brantis-server/prerm
  ${BRANTIS_PACKAGING}/debian/brantis-server/postrm
  ${BRANTIS_PACKAGING}/debian/brantis-server/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME brantis-client)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "receiver of multicast disk images
brantis-client finds a session of brantis-server by name, joins it and writes
the multicast image to a file or a block device, or compares a disk with it.
Whatever the multicast missed is fetched over the control connection.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME brantis)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "multicast disk-image server with a desktop window
brantis is the operator's window of the Brantis server: it sends a disk image
to a whole room of machines at once by IP multicast and shows the settings,
the clients, the log and the progress. It holds the whole server; the
brantis-server package is its counterpart without a window.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS brantis-client)

include(CPack)
