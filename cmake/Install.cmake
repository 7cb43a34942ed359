# Installed layout: the program and its packed help file share a folder of
# their own, because the help is looked up beside the real executable;
# bin/quentar is a relative symbolic link to it, so the tree can be moved
# (DESTDIR, a package's prefix) without breaking the link.
#
#   PREFIX/libexec/quentar/quentar
#   PREFIX/libexec/quentar/QUENTAR.HLP
#   PREFIX/bin/quentar -> ../libexec/quentar/quentar
#   PREFIX/bin/quentar-export
#   PREFIX/share/man/man1/quentar.1.gz, quentar-export.1.gz
#   PREFIX/share/doc/quentar/changelog.gz, copyright, examples/
include(GNUInstallDirs)

set(QUENTAR_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quentar)
install(TARGETS quentar RUNTIME DESTINATION ${QUENTAR_INSTALL_DIR})
install(FILES ${CMAKE_BINARY_DIR}/QUENTAR.HLP DESTINATION ${QUENTAR_INSTALL_DIR})
# The export needs no file beside it.
install(TARGETS quentar-export RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The link is made in the build tree and installed as a link.
file(RELATIVE_PATH QUENTAR_LINK_TARGET /${CMAKE_INSTALL_BINDIR} /${QUENTAR_INSTALL_DIR}/quentar)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-link)
file(CREATE_LINK ${QUENTAR_LINK_TARGET} ${CMAKE_BINARY_DIR}/install-link/quentar SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-link/quentar DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page and the changelog are installed compressed, as Debian
# wants them: gzip -9n stores neither name nor time, so the same text
# always gives the same bytes.
function(quentar_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
quentar_gzip(${CMAKE_SOURCE_DIR}/doc/quentar.1 ${CMAKE_BINARY_DIR}/doc/quentar.1.gz)
quentar_gzip(${CMAKE_SOURCE_DIR}/doc/quentar-export.1 ${CMAKE_BINARY_DIR}/doc/quentar-export.1.gz)
quentar_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/doc)
add_custom_target(docfiles ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/quentar.1.gz ${CMAKE_BINARY_DIR}/doc/quentar-export.1.gz
                  ${CMAKE_BINARY_DIR}/doc/changelog.gz)

install(FILES ${CMAKE_BINARY_DIR}/doc/quentar.1.gz ${CMAKE_BINARY_DIR}/doc/quentar-export.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The systemd service and timer are examples to copy and edit (the watched
# directory is the user's), so they go with the documentation, not into
# the system's unit folders.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/quentar-update.service
              ${CMAKE_SOURCE_DIR}/contrib/quentar-update.timer
              ${CMAKE_SOURCE_DIR}/contrib/quentar-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
