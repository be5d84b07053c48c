# SPDX-License-Identifier: GPL-3.0-or-later
# Installing like a native tool: man pages, shell completions, AppStream
# metainfo and documentation, and the packages CPack makes of an install: a
# .deb on Linux (cpack -G DEB), a zip per architecture from the mingw builds
# (cpack -G ZIP). scripts/package.sh builds and checks both.
include(GNUInstallDirs)

# Placeholders like TARVO_VENDOR_ID's: whoever publishes the tool sets its home.
set(TARVO_HOMEPAGE "https://tarvonctrl.example.org" CACHE STRING "The project's home page (package, AppStream)")
set(TARVO_APP_ID "org.example.tarvonctrl.TarvoNCtrl")
# LICENSE holds the licence's text; AppStream and Galaxy name it so, Debian's
# copyright file by its own short name.
set(TARVO_SPDX_LICENSE "GPL-3.0-or-later")
set(TARVO_DEBIAN_LICENSE "GPL-3+")
set(TARVO_PACKAGE tarvonctrl)

# The release history: the newest entry gives the version, date and maintainer.
file(STRINGS ${PROJECT_SOURCE_DIR}/dist/linux/changelog tarvo_changelog)
list(GET tarvo_changelog 0 tarvo_head)
if(NOT tarvo_head MATCHES "^${TARVO_PACKAGE} \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "dist/linux/changelog must begin with the entry of ${PROJECT_VERSION}: ${tarvo_head}")
endif()
foreach(line ${tarvo_changelog})
  if(line MATCHES "^ -- (.+)  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(TARVO_MAINTAINER "${CMAKE_MATCH_1}")
    set(tarvo_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND tarvo_months ${CMAKE_MATCH_3} tarvo_month)
    math(EXPR tarvo_month "${tarvo_month} + 1" OUTPUT_FORMAT DECIMAL)
    math(EXPR tarvo_day "${CMAKE_MATCH_2}")
    foreach(number tarvo_month tarvo_day)
      if(${number} LESS 10)
        set(${number} 0${${number}})
      endif()
    endforeach()
    set(TARVO_RELEASE_DATE "${CMAKE_MATCH_4}-${tarvo_month}-${tarvo_day}")
    break()
  endif()
endforeach()
if(NOT TARVO_RELEASE_DATE)
  message(FATAL_ERROR "dist/linux/changelog: no maintainer line in the newest entry")
endif()

set(CPACK_PACKAGE_NAME ${TARVO_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The TarvoNCtrl developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configure Tarvo N3 A video and audio converters")
set(CPACK_PACKAGE_HOMEPAGE_URL ${TARVO_HOMEPAGE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  # One folder with the programs, the README and the licence; only the
  # component "zip" goes in.
  install(TARGETS tarvonctl RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  if(TARGET TarvoNCtrl)
    install(TARGETS TarvoNCtrl RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT zip EXCLUDE_FROM_ALL)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  # The zip needs its programs only, not the tests the whole build makes.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zip;/")
  set(CPACK_PACKAGE_FILE_NAME ${TARVO_PACKAGE}-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  include(CPack)
  return()
endif()

set(tarvo_docdir ${CMAKE_INSTALL_DATADIR}/doc/${TARVO_PACKAGE})
set(tarvo_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${tarvo_out})
set(tarvo_generated)

# The man pages, the completions and the man page's list of settings are filled
# in from the option tables by a build tool (tools/settings_text.cpp).
if(TARGET tarvo_settings_text)
  foreach(pair "completion/tarvonctl.bash.in;tarvonctl" "completion/_tarvonctl.in;_tarvonctl"
               "completion/tarvonctl.fish.in;tarvonctl.fish" "man/tarvonctl.1.scd.in;tarvonctl.1.scd")
    list(GET pair 0 source)
    list(GET pair 1 output)
    add_custom_command(OUTPUT ${tarvo_out}/${output}
      COMMAND tarvo_settings_text ${PROJECT_SOURCE_DIR}/${source} ${tarvo_out}/${output}
      DEPENDS tarvo_settings_text ${PROJECT_SOURCE_DIR}/${source}
      VERBATIM)
    list(APPEND tarvo_generated ${tarvo_out}/${output})
  endforeach()
  install(FILES ${tarvo_out}/tarvonctl DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${tarvo_out}/_tarvonctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${tarvo_out}/tarvonctl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

  if(TARVO_BUILD_MAN)
    find_program(TARVO_SCDOC scdoc)
    if(NOT TARVO_SCDOC)
      message(FATAL_ERROR "TARVO_BUILD_MAN is on but scdoc is missing: install scdoc (Debian), "
                          "or configure with -DTARVO_BUILD_MAN=OFF")
    endif()
    set(tarvo_pages tarvonctl)
    configure_file(${PROJECT_SOURCE_DIR}/man/TarvoNCtrl.1.scd ${tarvo_out}/TarvoNCtrl.1.scd @ONLY)
    if(TARGET TarvoNCtrl)
      list(APPEND tarvo_pages TarvoNCtrl)
    endif()
    if(TARGET tarvo-ember)
      configure_file(${PROJECT_SOURCE_DIR}/man/tarvo-ember.1.scd ${tarvo_out}/tarvo-ember.1.scd @ONLY)
      list(APPEND tarvo_pages tarvo-ember)
    endif()
    if(TARGET tarvo-nmos)
      configure_file(${PROJECT_SOURCE_DIR}/man/tarvo-nmos.1.scd ${tarvo_out}/tarvo-nmos.1.scd @ONLY)
      list(APPEND tarvo_pages tarvo-nmos)
    endif()
    foreach(page ${tarvo_pages})
      add_custom_command(OUTPUT ${tarvo_out}/${page}.1 ${tarvo_out}/${page}.1.gz
        COMMAND ${TARVO_SCDOC} < ${page}.1.scd > ${page}.1
        COMMAND gzip -9nkf ${page}.1
        DEPENDS ${tarvo_out}/${page}.1.scd
        WORKING_DIRECTORY ${tarvo_out})
      list(APPEND tarvo_generated ${tarvo_out}/${page}.1.gz)
      install(FILES ${tarvo_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
  endif()
endif()

if(TARGET TarvoNCtrl)
  # The converter's USB ids as the udev rule has them, for software centres
  # that offer the dialog when a converter is plugged in.
  foreach(id VENDOR PRODUCT)
    get_directory_property(tarvo_id DIRECTORY ${PROJECT_SOURCE_DIR}/dist/linux DEFINITION TARVO_UDEV_${id})
    string(TOUPPER "${tarvo_id}" TARVO_MODALIAS_${id})
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/dist/linux/tarvonctrl.metainfo.xml.in
                 ${tarvo_out}/${TARVO_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${tarvo_out}/${TARVO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# Debian's copyright file in the machine-readable format: the licence's notice,
# pointing to the text every Debian system ships (the whole text there would be
# a copy lintian warns about).
file(CONFIGURE OUTPUT ${tarvo_out}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: TarvoNCtrl
Source: ${TARVO_HOMEPAGE}

Files: *
Copyright: 2026 The TarvoNCtrl developers
License: ${TARVO_DEBIAN_LICENSE}

License: ${TARVO_DEBIAN_LICENSE}
 This program is free software: you can redistribute it and/or modify
 it under the terms of the GNU General Public License as published by
 the Free Software Foundation, either version 3 of the License, or
 (at your option) any later version.
 .
 This program is distributed in the hope that it will be useful,
 but WITHOUT ANY WARRANTY; without even the implied warranty of
 MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
 GNU General Public License for more details.
 .
 On Debian systems, the complete text of the GNU General Public License
 version 3 can be found in /usr/share/common-licenses/GPL-3.
")
add_custom_command(OUTPUT ${tarvo_out}/changelog.gz
  COMMAND gzip -9n < ${PROJECT_SOURCE_DIR}/dist/linux/changelog > changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/dist/linux/changelog
  WORKING_DIRECTORY ${tarvo_out})
list(APPEND tarvo_generated ${tarvo_out}/changelog.gz)
add_custom_target(tarvo_packaging ALL DEPENDS ${tarvo_generated})

install(FILES ${tarvo_out}/copyright ${tarvo_out}/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${tarvo_docdir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${tarvo_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TarvoNCtrl configures the Tarvo N3 A, a USB-attached video and audio
converter: it finds the converters plugged in, shows their firmware
versions, reads their settings and writes them back.

This package holds the desktop dialog TarvoNCtrl, the command line tool
tarvonctl (presets, scripts, a virtual converter for trying the tools
without hardware), the Ember+ provider tarvo-ember with its systemd unit
(for broadcast control systems), the NMOS node tarvo-nmos, the udev rule that gives the user at the
seat access to the converters, man pages and shell completions.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tarvo-nmos finds registries and announces itself through the machine's mDNS daemon;
# it goes on without one (unicast DNS-SD, --registry), so it is not a dependency.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/linux/postinst ${PROJECT_SOURCE_DIR}/dist/linux/prerm
    ${PROJECT_SOURCE_DIR}/dist/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The hot-plug unit names the program by the path the build was configured
# with (dist/linux/); a .deb installs under /usr, so only a build configured for /usr
# may make one.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(tarvo_cpack_check "")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  set(tarvo_cpack_check "if(CPACK_GENERATOR STREQUAL \"DEB\")
  message(FATAL_ERROR \"The .deb installs under ${CPACK_PACKAGING_INSTALL_PREFIX}, this build under ${CMAKE_INSTALL_PREFIX}: \"
                      \"configure it with -DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX}\")
endif()
")
endif()
file(CONFIGURE OUTPUT ${tarvo_out}/cpack_project.cmake CONTENT "${tarvo_cpack_check}")
set(CPACK_PROJECT_CONFIG_FILE ${tarvo_out}/cpack_project.cmake)
include(CPack)

if(BUILD_TESTING)
  include(${PROJECT_SOURCE_DIR}/tests/packaging/tests.cmake)
endif()
