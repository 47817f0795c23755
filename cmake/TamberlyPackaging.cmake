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
set(TAMBERLY_MAINTAINER "Orbrenn Brindlewood <${TAMBERLY_CONTACT_EMAIL}>")
set(CPACK_PACKAGE_CONTACT "${TAMBERLY_MAINTAINER}")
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

# The Debian changelog's newest entry names the package version: its upstream part must be this
# project's version, and its Debian revision becomes the package's.
set(tamberly_debian_dir ${CMAKE_CURRENT_LIST_DIR}/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${tamberly_debian_dir}/changelog ${tamberly_debian_dir}/copyright.in ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${tamberly_debian_dir}/changelog tamberly_changelog_head LIMIT_COUNT 1)
if(NOT tamberly_changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)-]+)-([^)-]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: cannot read the version of its first entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: newest entry is ${CMAKE_MATCH_1}, "
    "the project is ${PROJECT_VERSION}; add an entry for this version")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# The package's copyright file, in Debian's machine-readable format, carries the holders and
# the licence text of LICENSE itself.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE tamberly_license)
if(NOT tamberly_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: expected a copyright line followed by the MIT permission notice")
endif()
set(TAMBERLY_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
# Paragraph continuation lines start with a space; an empty line is written as " .".
string(REPLACE "\n\n" "\n.\n" tamberly_license "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " TAMBERLY_LICENSE_PARAGRAPH " ${tamberly_license}")
set(CPACK_TAMBERLY_COPYRIGHT ${CMAKE_BINARY_DIR}/debian/copyright)
configure_file(${tamberly_debian_dir}/copyright.in ${CPACK_TAMBERLY_COPYRIGHT} @ONLY)

# CPack strips the module, which leaves the compiler's .comment section; this build's own
# objcopy (the cross one for the arm64 package) removes it from the staged copy, and the
# documentation Debian requires joins it (cmake/TamberlyDebianStage.cmake).
set(CPACK_TAMBERLY_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_TAMBERLY_MODULE lib/lv2/tamberly.lv2/${TAMBERLY_BINARY})
set(CPACK_TAMBERLY_CHANGELOG ${tamberly_debian_dir}/changelog)
# Examples for hosts, under /usr/share/doc/<package>/examples as Debian's policy puts them.
set(CPACK_TAMBERLY_EXAMPLES ${PROJECT_SOURCE_DIR}/docs/examples/tamberly-chorus.conf)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/TamberlyDebianStage.cmake)

include(CPack)
