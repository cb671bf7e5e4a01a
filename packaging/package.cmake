# The Debian package: `cpack -G DEB` in a build folder (`make deb`) writes
# stashly_<version>_amd64.deb from what this build installed.
install(TARGETS stashly RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/stashly.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/stashly.default DESTINATION /etc/default
        RENAME stashly)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/CHANGELOG.md
        DESTINATION share/doc/stashly)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stashly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Stashly developers <stashly@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted sharing of texts and files by retrieval codes")
set(CPACK_PACKAGE_DESCRIPTION
    "Stashly hands over texts and files by five-character retrieval codes, with chunked\n\
uploads, expiry by time or number of retrievals and an administrator's web console.\n\
One program with an embedded SQLite database, run as a hardened systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries from what the binary links (dpkg-shlibdeps), plus the tools of postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
