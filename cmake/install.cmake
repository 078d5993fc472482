# Installing the program and packaging it as a Debian package.
#
#     cmake --install build --prefix /usr/local
#     cd build && cpack -G DEB        # tarvex-desktop_<version>_<arch>.deb
include(GNUInstallDirs)
# `cmake --install` and cpack install what is built; they build nothing more.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(TARVEX_APP_ID "org.korvelstrand.tarvex")

install(TARGETS tarvex-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/${TARVEX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${TARVEX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 48 128)
  install(FILES icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${TARVEX_APP_ID}.png)
endforeach()
install(FILES icons/scalable.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TARVEX_APP_ID}.svg)
# Debian's documentation folder of the package: copyright and the
# compressed changelog.
set(TARVEX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tarvex-desktop)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${TARVEX_DOC_DIR})

set(CPACK_PACKAGE_NAME "tarvex-desktop")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvelstrand")
set(CPACK_PACKAGE_CONTACT "TARVEX maintainers <tarvex@korvelstrand.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TARVEX native shell for Linux desktops")
# One text: a list of several strings would be joined with ";".
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The shell a technician installs to run the TARVEX field-work application: it\n"
    "opens the TARVEX server's web application in its own window and adds an\n"
    "on-device queue for work recorded offline, an app lock and crash reports.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The dependencies are the Debian packages whose libraries the program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarvex.korvelstrand.org")
set(CPACK_GENERATOR "DEB")
include(CPack)
