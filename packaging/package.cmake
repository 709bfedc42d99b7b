# The Debian package of the agent, its capture helper, the capture analysis
# tool, the service unit and the default configuration: `cpack -G DEB` in a
# build tree.
install(TARGETS nb-docdb-query nb-docdb-digest RUNTIME DESTINATION bin)
# nb-docdb-digest's manual page is its --help text.
set(NB_DIGEST_MAN ${CMAKE_CURRENT_BINARY_DIR}/nb-docdb-digest.1)
add_custom_command(
  OUTPUT ${NB_DIGEST_MAN}.gz
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:nb-docdb-digest> -DOUT=${NB_DIGEST_MAN}
          -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
  COMMAND gzip -9nf ${NB_DIGEST_MAN}
  DEPENDS nb-docdb-digest ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
  COMMENT "Writing the manual page of nb-docdb-digest")
add_custom_target(nb-docdb-digest-man ALL DEPENDS ${NB_DIGEST_MAN}.gz)
install(FILES ${NB_DIGEST_MAN}.gz DESTINATION share/man/man1)
install(TARGETS nb-dump RUNTIME DESTINATION bin
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-query.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-query.conf DESTINATION /etc/nimbara
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME nb-docdb-query)
set(CPACK_PACKAGE_VERSION 1.8.429)
set(CPACK_PACKAGE_CONTACT "Nimbara agents <agents@nimbara.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Query metrics agent for databases that speak the MongoDB wire protocol")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcap2-bin")
# conffiles: the administrator edits the configuration; upgrades keep it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
