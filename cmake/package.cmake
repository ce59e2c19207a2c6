# The Debian packages (`make dist`, CPack). vorn: vorn and vorn-mcp in /usr/bin, the man page, bash and zsh
# completion, and under /usr/share/vorn the Claude Code marketplace (its plugin runs /usr/bin/vorn) and Codex CLI's
# configuration; static executables, so it depends on nothing. vorn-bridge, where the NATS client is installed: the
# bridge to other machines with its manual page, a systemd user unit and an example server configuration; it
# depends on vorn and on the shared libraries it uses. Only the files of the packages are installed here;
# `make install` has its own rules in the Makefile.
set(VORN_VERSION 1.9.1)
set(VORN_DIST ${CMAKE_BINARY_DIR}/dist)
set(VORN_SHARE share/vorn)

# Codex's files name the packaged executables.
include(codex/configure.cmake)
vorn_codex_configure(/usr/bin/vorn /usr/bin/vorn-mcp ${VORN_DIST}/codex)

# The plugin's bin/vorn is a script, not a link: the host's copy of an installed plugin leaves links out.
file(WRITE ${VORN_DIST}/plugin-bin/vorn "#!/bin/sh\nexec /usr/bin/vorn \"$@\"\n")
file(WRITE ${VORN_DIST}/marketplace.json
     "{\"name\":\"lumbry\",\"owner\":{\"name\":\"vorn\"},\"plugins\":[{\"name\":\"kiv\",\"source\":\"./plugins/kiv\"}]}\n")

# Debian keeps manual pages and changelogs compressed, without a time stamp in the header.
set(VORN_DIST_GZ ${VORN_DIST}/vorn.1.gz ${VORN_DIST}/vorn-mcp.1.gz ${VORN_DIST}/changelog.gz
    ${VORN_DIST}/vorn-bridge.1.gz ${VORN_DIST}/bridge/changelog.gz)
add_custom_command(OUTPUT ${VORN_DIST_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_DIST}/bridge
                   COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/share/vorn.1 > ${VORN_DIST}/vorn.1.gz
                   COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/vorn-mcp.1 > ${VORN_DIST}/vorn-mcp.1.gz
                   COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${VORN_DIST}/changelog.gz
                   COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/vorn-bridge.1 > ${VORN_DIST}/vorn-bridge.1.gz
                   COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/bridge/changelog > ${VORN_DIST}/bridge/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/share/vorn.1 ${CMAKE_SOURCE_DIR}/docs/vorn-mcp.1
                           ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/docs/vorn-bridge.1
                           ${CMAKE_SOURCE_DIR}/packaging/bridge/changelog vorn-docs
                   VERBATIM)
add_custom_target(vorn-dist-files ALL DEPENDS ${VORN_DIST_GZ})

install(TARGETS vorn vorn-mcp RUNTIME DESTINATION bin COMPONENT vorn)
install(FILES ${VORN_DIST}/vorn.1.gz ${VORN_DIST}/vorn-mcp.1.gz DESTINATION share/man/man1 COMPONENT vorn)
install(FILES ${CMAKE_BINARY_DIR}/share/vorn.bash DESTINATION share/bash-completion/completions RENAME vorn
        COMPONENT vorn)
install(FILES ${CMAKE_BINARY_DIR}/share/_vorn DESTINATION share/zsh/vendor-completions COMPONENT vorn)
install(FILES ${VORN_DIST}/codex/hooks.json ${VORN_DIST}/codex/config.toml DESTINATION ${VORN_SHARE}/codex
        COMPONENT vorn)
install(FILES ${VORN_DIST}/marketplace.json DESTINATION ${VORN_SHARE}/claude-marketplace/.claude-plugin
        COMPONENT vorn)
install(DIRECTORY plugin/ DESTINATION ${VORN_SHARE}/claude-marketplace/plugins/kiv COMPONENT vorn)
install(PROGRAMS ${VORN_DIST}/plugin-bin/vorn DESTINATION ${VORN_SHARE}/claude-marketplace/plugins/kiv/bin
        COMPONENT vorn)
install(FILES packaging/copyright packaging/THIRD-PARTY-NOTICES ${VORN_DIST}/changelog.gz DESTINATION share/doc/vorn
        COMPONENT vorn)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME vorn COMPONENT vorn)

set(CPACK_COMPONENTS_ALL vorn)
if(TARGET vorn-bridge)
  install(TARGETS vorn-bridge RUNTIME DESTINATION bin COMPONENT bridge)
  install(FILES ${VORN_DIST}/vorn-bridge.1.gz DESTINATION share/man/man1 COMPONENT bridge)
  install(FILES federation/vorn-bridge.service DESTINATION lib/systemd/user COMPONENT bridge)
  install(FILES federation/nats-server.conf DESTINATION share/doc/vorn-bridge/examples COMPONENT bridge)
  install(FILES packaging/bridge/copyright ${VORN_DIST}/bridge/changelog.gz DESTINATION share/doc/vorn-bridge
          COMPONENT bridge)
  list(APPEND CPACK_COMPONENTS_ALL bridge)
endif()

# cpack builds nothing under Ninja: `make dist` builds what the package holds first.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_DEBIAN_VORN_PACKAGE_NAME vorn)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME vorn-bridge)
set(CPACK_PACKAGE_VERSION ${VORN_VERSION})
set(CPACK_PACKAGE_VENDOR "the vorn authors")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories as Debian has them, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(VORN_MAINTAINER "the vorn authors <vorn@users.noreply.invalid>" CACHE STRING "The Debian package's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_MAINTAINER}")
# Static executables depend on nothing; a build that could not link statically names its libraries.
if(VORN_LINK_STATIC STREQUAL "-static")
  set(CPACK_DEBIAN_VORN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_VORN_PACKAGE_SHLIBDEPS ON)
endif()
# The bridge links the NATS client, OpenSSL and libstdc++ as shared libraries: dpkg-shlibdeps names their packages.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "vorn (= ${VORN_VERSION})")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's description: its synopsis, then the text. (CPack would put one summary before both.)
set(CPACK_DEBIAN_VORN_DESCRIPTION
    "messaging between AI coding-agent sessions on one machine\n\
Every agent session or supervising process owns a perch: a mailbox with an\n\
SQLite spool under the vorn home. Senders append, the owner drains, and a\n\
waiting perch is woken at once over loopback TCP. Timed reminders land in the\n\
perch's own spool. vorn-mcp serves the same operations to any MCP host; the\n\
package carries a Claude Code plugin and Codex CLI's hook configuration.")
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION
    "vorn mail between machines through NATS JetStream\n\
vorn-bridge carries vorn mail between machines: each machine's bridge\n\
publishes what vorn send queued for another machine to a NATS JetStream\n\
server and stores what the server holds for its own perches, once each,\n\
with TLS and a credential per machine that can only speak as that machine.\n\
Runs as a systemd user unit.")
include(CPack)
