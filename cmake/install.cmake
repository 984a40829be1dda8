# What an appliance image or a Debian package takes from the build: the
# updater as a system command (section 8), the tools as user commands
# (section 1), and their manual pages, which live in man/.
include(GNUInstallDirs)

# Installed programs are stripped: an appliance image has no use for the
# symbols, and the updater travels in every patch.
function(quor_install_program target destination)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\"
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
                  COMMAND_ERROR_IS_FATAL ANY)")
endfunction()

quor_install_program(updater ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# quor-mkpatch finds cksum next to itself, so both go to the same folder.
set(quor_installed_tools quor_cksum:cksum quor-mkpatch:quor-mkpatch quor-flashsim:quor-flashsim quor-plan:quor-plan
    quor-verify:quor-verify)
foreach(entry IN LISTS quor_installed_tools)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 target)
  list(GET entry 1 page)
  # A cross build may leave the simulator out (no fuse3 for the target).
  if(TARGET ${target})
    quor_install_program(${target} ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
