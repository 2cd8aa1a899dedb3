# What the Linux package installs, and the Debian package itself (cpack -G DEB,
# driven by scripts/package). Only the "app" component is packaged: the two
# executables, the desktop entry, the icons and the AppStream metainfo. Nothing else
# in the build has an install rule in that component (the stand-in build, the demo,
# tests and benchmarks are never installed).
include(GNUInstallDirs)

set(ZUN_APP_ID velto.zun.desktop)
set(ZUN_SUMMARY "zun.velto local ZUN queue runner")
set(ZUN_HOMEPAGE "https://zun-velto.example")
set(ZUN_PACKAGE_MAINTAINER "zun.velto <packages@zun-velto.example>" CACHE STRING
    "Maintainer field of the Debian package")
set(ZUN_ICON_SIZES 16 24 32 48 64 128 256 512)

install(TARGETS zun-velto-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
install(TARGETS zun-velto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)

# The desktop entry: the one that scripts/run writes per user, here naming the
# installed executable and the theme icon.
set(_packaging_dir ${CMAKE_BINARY_DIR}/packaging)
file(READ ${CMAKE_SOURCE_DIR}/src/app/linux/${ZUN_APP_ID}.desktop _entry)
string(REPLACE "Exec=@ZUN_VELTO_EXEC@ " "Icon=${ZUN_APP_ID}\nExec=zun-velto " _entry "${_entry}")
if(NOT _entry MATCHES "\nExec=zun-velto %u\n")
  message(FATAL_ERROR "src/app/linux/${ZUN_APP_ID}.desktop: no 'Exec=@ZUN_VELTO_EXEC@ %u' line")
endif()
file(CONFIGURE OUTPUT ${_packaging_dir}/${ZUN_APP_ID}.desktop CONTENT "${_entry}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/src/app/linux/${ZUN_APP_ID}.desktop)
install(FILES ${_packaging_dir}/${ZUN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)

configure_file(${CMAKE_SOURCE_DIR}/src/app/linux/${ZUN_APP_ID}.metainfo.xml.in
               ${_packaging_dir}/${ZUN_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_packaging_dir}/${ZUN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)

# The theme icons, reduced from the logo at build time.
find_program(ZUN_NODE node REQUIRED)
set(_icons_dir ${_packaging_dir}/hicolor)
set(_icon_files)
foreach(_size IN LISTS ZUN_ICON_SIZES)
  list(APPEND _icon_files ${_icons_dir}/${_size}x${_size}/apps/${ZUN_APP_ID}.png)
endforeach()
add_custom_command(
  OUTPUT ${_icon_files}
  COMMAND ${ZUN_NODE} ${CMAKE_SOURCE_DIR}/icons/hicolor-icons.mjs ${CMAKE_SOURCE_DIR}/icons/logo.png
          ${_icons_dir} ${ZUN_APP_ID} ${ZUN_ICON_SIZES}
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/logo.png ${CMAKE_SOURCE_DIR}/icons/hicolor-icons.mjs
          ${CMAKE_SOURCE_DIR}/icons/png.mjs
  COMMENT "Application icons in the hicolor sizes"
  VERBATIM)
add_custom_target(zun-velto-icons ALL DEPENDS ${_icon_files})
install(DIRECTORY ${_icons_dir} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT app)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zun-velto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR zun.velto)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZUN_SUMMARY}")
set(CPACK_PACKAGE_CONTACT "${ZUN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};app;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZUN_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zun.velto works a queue of GitHub issues unattended on this machine: for each ready\nissue it prepares a git worktree, runs a coding agent (claude or codex)\nnon-interactively, commits, pushes and opens a draft pull request, and reports\nevery step to the zun.velto service so that progress can be followed on a phone.")
# Libraries: computed from the executables by dpkg-shlibdeps (Debian's web engine
# library brings its helper process and resources with it). Listed by hand only what
# is run rather than linked: git.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS git)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
