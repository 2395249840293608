# The Debian package: the binary, its man page made with scdoc, the bash
# completion and the files Debian policy asks for in /usr/share/doc.
# Included only with -DOSSIMAR_PACKAGE=ON, so that other builds need none of
# these tools.

include(GNUInstallDirs)

find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)

set(OSSIMAR_MAINTAINER "ossimar developers <ossimar@example.org>" CACHE STRING
    "Maintainer of the Debian package")
set(OSSIMAR_DEB_VERSION "${PROJECT_VERSION}")

set(package_dir ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/docs/ossimar.1.scd
               ${package_dir}/ossimar.1.scd @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in
               ${package_dir}/changelog @ONLY)

# Native: the package is made here, from these sources, so the change log
# is changelog.gz (a changelog.Debian.gz would belong beside an upstream
# one).
# gzip -n: no name or time stamp in the header, so that the same sources
# give the same package.
add_custom_command(
  OUTPUT ${package_dir}/ossimar.1.gz
  COMMAND ${SCDOC} < ossimar.1.scd > ossimar.1
  COMMAND ${GZIP} -9n -c ossimar.1 > ossimar.1.gz
  DEPENDS ${package_dir}/ossimar.1.scd
  WORKING_DIRECTORY ${package_dir}
  COMMENT "Generating the man page"
  VERBATIM)
add_custom_command(
  OUTPUT ${package_dir}/changelog.gz
  COMMAND ${GZIP} -9n -c changelog > changelog.gz
  DEPENDS ${package_dir}/changelog
  WORKING_DIRECTORY ${package_dir}
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS
  ${package_dir}/ossimar.1.gz ${package_dir}/changelog.gz)

install(TARGETS ossimar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as Debian's own tools strip: symbols, and the compiler's notes.
install(CODE "execute_process(COMMAND ${CMAKE_STRIP}
  --strip-unneeded --remove-section=.comment --remove-section=.note
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ossimar\"
  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${package_dir}/ossimar.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ossimar.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME ossimar)
# Installed, not enabled: a fleet file and a password file come first.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ossimar-sync.service
              ${CMAKE_SOURCE_DIR}/packaging/ossimar-sync.timer
              ${CMAKE_SOURCE_DIR}/packaging/ossimar-status.service
              ${CMAKE_SOURCE_DIR}/packaging/ossimar-status.timer
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/prometheus/ossimar.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ossimar)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${package_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ossimar)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ossimar)
set(CPACK_PACKAGE_VENDOR "ossimar developers")
set(CPACK_PACKAGE_CONTACT "${OSSIMAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "manage the branding certificate of a tenant's custom domain")
set(CPACK_PACKAGE_DESCRIPTION
    "ossimar installs the TLS certificate and key that a multi-tenant cloud\n\
service presents for a tenant's branded custom domain, or has the service\n\
obtain one from Let's Encrypt, then waits until the branded endpoint serves\n\
it. It also removes a tenant's certificate, uploads a favicon, and checks a\n\
certificate, its chain and key locally before an upload.")
set(CPACK_DEBIAN_PACKAGE_VERSION "${OSSIMAR_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the binary links, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/dist)
include(CPack)
