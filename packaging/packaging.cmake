# Install rules and the Debian package: the program, its manual page, the systemd units with their
# settings files, the secure relay's system user and the copyright file. scripts/package.sh builds it.
include(GNUInstallDirs)

set(CORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd units go, under the install prefix")
# The units and settings files name the installed program and the settings folder by full path.
set(CORVANE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(CORVANE_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvane")
set(CORVANE_VERSION "${PROJECT_VERSION}")

set(packagingIn ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(packagingOut ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(units corvane-relay.service corvane-secure-relay.service corvane-serve@.service)
foreach(unit ${units})
  configure_file(${packagingIn}/systemd/${unit}.in ${packagingOut}/${unit} @ONLY)
endforeach()
foreach(conf relay.conf secure-relay.conf serve.conf.example)
  configure_file(${packagingIn}/conf/${conf}.in ${packagingOut}/${conf} @ONLY)
endforeach()
configure_file(${packagingIn}/corvane.1 ${packagingOut}/corvane.1 @ONLY)

# Debian installs manual pages compressed, without a time stamp in the gzip header.
add_custom_command(OUTPUT ${packagingOut}/corvane.1.gz
                   COMMAND gzip -9n -c ${packagingOut}/corvane.1 > ${packagingOut}/corvane.1.gz
                   DEPENDS ${packagingOut}/corvane.1)
add_custom_target(corvane_manpage ALL DEPENDS ${packagingOut}/corvane.1.gz)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packagingOut}/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(unit ${units})
  install(FILES ${packagingOut}/${unit} DESTINATION ${CORVANE_SYSTEMD_UNIT_DIR})
endforeach()
install(FILES ${packagingIn}/sysusers.conf DESTINATION lib/sysusers.d RENAME corvane.conf)
install(FILES ${packagingOut}/relay.conf ${packagingOut}/secure-relay.conf DESTINATION ${CORVANE_CONFDIR})
install(FILES ${packagingIn}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${packagingOut}/serve.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# dpkg keeps an operator's changes to these across upgrades.
file(WRITE ${packagingOut}/conffiles "${CORVANE_CONFDIR}/relay.conf\n${CORVANE_CONFDIR}/secure-relay.conf\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_CONTACT "the corvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carries TCP connections between machines behind NAT")
set(CPACK_PACKAGE_DESCRIPTION "\
corvane carries TCP connections between two machines that may both sit behind NAT, without
privileges and without a system tunnel device. Every node runs its own WireGuard engine over a
user-space IPv6/TCP stack; datagrams start through a relay and move to a direct UDP path once hole
punching succeeds. The package holds the program, its manual page, and systemd units for a relay,
a secure relay and servers that stay reachable.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The debug symbols are large; compress them on every core.
set(CPACK_THREADS 0)
# The run-time dependencies come from the libraries the program links, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program ships stripped and its debug symbols go to a separate -dbgsym package, split off by
# build ID (stripping it beforehand would leave nothing to split).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packagingIn}/debian/postinst ${packagingIn}/debian/prerm ${packagingIn}/debian/postrm ${packagingOut}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
