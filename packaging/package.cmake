# The Debian package: `make package` (cpack -G DEB in a release build).
#
# It holds the programs a server machine needs, the server's configuration in
# /etc/quarvel (a conffile: an upgrade keeps local changes), a systemd unit that
# runs the server as the user quarvel on /var/lib/quarvel, and the maintainer
# scripts that make that user and directory. Only the component "server" goes
# in: the client library (component "client") is installed from a build tree.
#
# The component is left out of a plain `cmake --install` (EXCLUDE_FROM_ALL),
# which installs the client library only: its files have absolute places on a
# server machine (/etc/quarvel, /lib/systemd/system) that a user's prefix must
# not be written over.
set(QUARVEL_PACKAGE_PROGRAMS database requests pummel pummel-fill quarvel)
foreach(prog IN LISTS QUARVEL_PACKAGE_PROGRAMS)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server
      EXCLUDE_FROM_ALL)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/database.ini DESTINATION /etc/quarvel
  COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quarvel.service DESTINATION /lib/systemd/system
  COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/config/requests.ini ${PROJECT_SOURCE_DIR}/config/pummel.ini
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quarvel/examples COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT server EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VENDOR "Quarvel")
set(CPACK_PACKAGE_CONTACT "Quarvel maintainers <quarvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-node time-series database")
set(CPACK_PACKAGE_DESCRIPTION
  "A time-series database server for counters and gauges, with a group-commit\n transaction log, and its load and exercise programs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(QUARVEL_TESTS AND NOT QUARVEL_SANITIZE)
  # Packages this build, unpacks the package and starts its server.
  add_test(NAME PackageUnpacksAndStarts
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/check-package --cpack ${PROJECT_BINARY_DIR})
  set_tests_properties(PackageUnpacksAndStarts PROPERTIES TIMEOUT 300)
endif()
