# SPDX-License-Identifier: GPL-3.0-or-later
# Checks of what is installed besides the programs. Each is registered where
# its tool is; scripts/package.sh installs them all (Debian: bash-completion,
# fish, zsh, man-db, appstream, desktop-file-utils) and runs the label. They
# check files, not the code: the sanitizer builds leave them out.
if(TARVO_SANITIZE)
  return()
endif()
set(tarvo_checks ${CMAKE_CURRENT_LIST_DIR})
set(tarvo_packaging_tests Packaging.DocLinks)
add_test(NAME Packaging.DocLinks COMMAND bash ${tarvo_checks}/doc_links.sh ${PROJECT_SOURCE_DIR})
list(APPEND tarvo_packaging_tests Packaging.MaintainerScripts)
add_test(NAME Packaging.MaintainerScripts
         COMMAND bash ${tarvo_checks}/maintainer_scripts.sh ${PROJECT_SOURCE_DIR}/dist/linux)
set_tests_properties(Packaging.MaintainerScripts PROPERTIES SKIP_RETURN_CODE 77)
list(APPEND tarvo_packaging_tests Packaging.InstallDirs)
add_test(NAME Packaging.InstallDirs COMMAND bash ${tarvo_checks}/install_dirs.sh ${PROJECT_SOURCE_DIR})

if(TARGET tarvo_settings_text)
  list(APPEND tarvo_packaging_tests Packaging.CompletionsKnowEveryCommand)
  add_test(NAME Packaging.CompletionsKnowEveryCommand
           COMMAND bash ${tarvo_checks}/completions_know_commands.sh $<TARGET_FILE:tarvonctl> ${tarvo_out})
  if(EXISTS /usr/share/bash-completion/bash_completion)
    list(APPEND tarvo_packaging_tests Packaging.BashCompletion)
    add_test(NAME Packaging.BashCompletion
             COMMAND bash ${tarvo_checks}/bash_completion.sh $<TARGET_FILE:tarvonctl> ${tarvo_out}/tarvonctl)
  endif()
  find_program(TARVO_FISH fish)
  if(TARVO_FISH)
    list(APPEND tarvo_packaging_tests Packaging.FishCompletion)
    add_test(NAME Packaging.FishCompletion
             COMMAND bash ${tarvo_checks}/fish_completion.sh $<TARGET_FILE:tarvonctl> ${tarvo_out}/tarvonctl.fish)
  endif()
  find_program(TARVO_ZSH zsh)
  if(TARVO_ZSH)
    list(APPEND tarvo_packaging_tests Packaging.ZshCompletion)
    add_test(NAME Packaging.ZshCompletion
             COMMAND bash ${tarvo_checks}/zsh_completion.sh $<TARGET_FILE:tarvonctl> ${tarvo_out})
  endif()
  find_program(TARVO_MAN man)
  if(TARVO_BUILD_MAN AND TARVO_MAN)
    list(APPEND tarvo_packaging_tests Packaging.ManPages)
    add_test(NAME Packaging.ManPages COMMAND bash ${tarvo_checks}/man_pages.sh ${tarvo_out}
                                             $<TARGET_FILE:tarvonctl> ${PROJECT_SOURCE_DIR} ${tarvo_pages})
  endif()
endif()

find_program(TARVO_APPSTREAMCLI appstreamcli)
if(TARVO_APPSTREAMCLI AND TARGET TarvoNCtrl)
  list(APPEND tarvo_packaging_tests Packaging.Metainfo)
  # --no-net: the screenshot's address is checked for form, not fetched.
  add_test(NAME Packaging.Metainfo
           COMMAND ${TARVO_APPSTREAMCLI} validate --no-net --explain ${tarvo_out}/${TARVO_APP_ID}.metainfo.xml)
endif()
find_program(TARVO_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(TARVO_DESKTOP_FILE_VALIDATE)
  list(APPEND tarvo_packaging_tests Packaging.DesktopEntry)
  # It exits 0 on hints too; any line it prints is a finding.
  add_test(NAME Packaging.DesktopEntry
           COMMAND sh -c "out=$(\"$0\" \"$1\" 2>&1); printf '%s' \"$out\"; [ -z \"$out\" ]"
                   ${TARVO_DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/dist/linux/tarvonctrl.desktop)
endif()
set_tests_properties(${tarvo_packaging_tests} PROPERTIES LABELS packaging TIMEOUT 120)
