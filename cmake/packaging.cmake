# Installation rules and the Debian package (CPack's DEB generator; scripts/package
# builds it from a Release tree). Only the application is installed: the service
# stand-in, the tests and the benchmarks never are.
include(GNUInstallDirs)

set(KORVELLE_MAINTAINER "Korvelle developers <dev@korvelle.app>" CACHE STRING "Maintainer named in the Debian package")

set(packaging_src ${CMAKE_SOURCE_DIR}/packaging/linux)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_src}/changelog.in ${packaging_src}/korvelle.1.in
             ${packaging_src}/korvelle-autostart.desktop.in)

# The desktop entry and the AppStream metadata are named after the bundle identifier.
configure_file(${packaging_src}/korvelle.desktop.in ${packaging_out}/${KORVELLE_BUNDLE_ID}.desktop @ONLY)
configure_file(${packaging_src}/korvelle.metainfo.xml.in ${packaging_out}/${KORVELLE_BUNDLE_ID}.metainfo.xml @ONLY)
# Manual page and changelog, compressed the way Debian wants them (best, no name or time).
foreach(doc korvelle.1 changelog)
  configure_file(${packaging_src}/${doc}.in ${packaging_out}/${doc} @ONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${packaging_out}/${doc} OUTPUT_FILE ${packaging_out}/${doc}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The application icon in the hicolor theme: the committed PNG sizes and the SVG.
foreach(size ${KORVELLE_ICON_SIZES})
  install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/${size}x${size}/korvelle.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/assets/korvelle.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Start at login, on unless the user turns it off: a system-wide XDG autostart entry
# (a conffile) named like the user's own, which src/autostart.cpp overrides or removes.
configure_file(${packaging_src}/korvelle-autostart.desktop.in ${packaging_out}/autostart/${KORVELLE_BUNDLE_ID}.desktop @ONLY)
# Installed into /usr, the system's configuration folder is /etc.
set(autostart_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
install(FILES ${packaging_out}/autostart/${KORVELLE_BUNDLE_ID}.desktop DESTINATION ${autostart_dir})
file(WRITE ${packaging_out}/conffiles "${autostart_dir}/${KORVELLE_BUNDLE_ID}.desktop\n")

install(TARGETS korvelle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_out}/${KORVELLE_BUNDLE_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_out}/${KORVELLE_BUNDLE_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging_out}/korvelle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_src}/copyright ${packaging_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvelle)

# --- Debian package ---------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvelle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${KORVELLE_PRODUCT_NAME})
set(CPACK_PACKAGE_CONTACT ${KORVELLE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KORVELLE_SERVICE_URL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "screen recorder for work shifts
Korvelle is the desktop client of a service that records an organisation's
screens during working shifts: sign in, see today's shift and recording
quota, and press Start. The main screen is recorded with FFmpeg, cut into
one-hour segments and delivered to Google Drive through the service, with a
queue on disk that survives restarts.")
# Libraries from dpkg-shlibdeps (Qt's web engine brings its helper process package),
# plus the ffmpeg program that records.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
include(CPack)
