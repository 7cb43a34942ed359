# A Debian package of the installed program, built with `make package`.
set(CPACK_PACKAGE_NAME quentar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quentar developers <dev@quentar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch which directories grow")
set(CPACK_PACKAGE_DESCRIPTION
  "Measures the space each immediate subdirectory's tree occupies, keeps the
last three dated measurements in DIRSIZE.DAT and shows them side by side in
a full-screen text console, or updates, saves and prints them in batch mode.
quentar-export writes the kept measurements as OpenMetrics text for the
Prometheus node exporter's textfile collector, or as CSV or JSON.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Printing goes through the spooler's client.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-client")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package's program carries no symbol table; a build's keeps it.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
