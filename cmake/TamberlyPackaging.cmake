# Installing the bundle and packing it for Debian.
#
# Hosts look for bundles in the user's ~/.lv2 and in <prefix>/lib/lv2. Without an explicit
# CMAKE_INSTALL_PREFIX, `cmake --install` puts the bundle into ~/.lv2, which needs no root and
# which every host searches; with one (at configure time or as `cmake --install --prefix`), it
# goes to <prefix>/lib/lv2. The Debian packages always install it under /usr/lib/lv2.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.lv2" CACHE PATH
    "Where to install: an LV2 folder itself (default ~/.lv2), or a prefix whose lib/lv2 gets the bundle" FORCE)
endif()

# Decided when installing, not when configuring, so that `cmake --install --prefix` and CPack's
# staging prefix are honoured: a prefix that is itself a .lv2 folder takes the bundle directly.
install(CODE [[
  get_filename_component(tamberly_prefix_name "${CMAKE_INSTALL_PREFIX}" NAME)
  if(tamberly_prefix_name STREQUAL ".lv2")
    set(TAMBERLY_BUNDLE_SUBDIR "tamberly.lv2")
  else()
    set(TAMBERLY_BUNDLE_SUBDIR "lib/lv2/tamberly.lv2")
  endif()
]])
install(TARGETS tamberly LIBRARY DESTINATION "\${TAMBERLY_BUNDLE_SUBDIR}")
install(FILES ${TAMBERLY_BUNDLE_DATA} DESTINATION "\${TAMBERLY_BUNDLE_SUBDIR}")

# `cmake --build <dir> --target uninstall` removes what the last install recorded, then the
# bundle folder if nothing else was left in it.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/TamberlyUninstall.cmake
  COMMENT "Removing the installed bundle"
  VERBATIM)

# Debian package: one per build, for the architecture the build targets.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TAMBERLY_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TAMBERLY_DEB_ARCH amd64)
else()
  set(TAMBERLY_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamberly-lv2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brindlewood")
set(CPACK_PACKAGE_CONTACT "Orbrenn Brindlewood <${TAMBERLY_CONTACT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stereo chorus LV2 plug-in")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAMBERLY_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tamberly.org/")
# The summary above is the description's first line; this is the rest.
set(CPACK_PACKAGE_DESCRIPTION
  "Tamberly sweeps two short delay taps in opposite directions and mixes each\n\
with its side's dry signal: the lows stay on their own side, the highs spread\n\
wide and cancel when the mix is folded to mono. Controls: speed, depth and a\n\
stereo or mono (left) input; six factory presets.")
# Written out rather than found by dpkg-shlibdeps, which cannot inspect a cross-built library;
# the package test checks these minimums against the symbol versions the module needs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.27), libgcc-s1 (>= 3.0), libstdc++6 (>= 5.2)")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "lv2-host")

include(CPack)
