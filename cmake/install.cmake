# What an appliance image or a Debian package takes from the build: the
# updater as a system command (section 8), the tools as user commands
# (section 1), and their manual pages, which live in man/.
include(GNUInstallDirs)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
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
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
