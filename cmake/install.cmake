# Two install components. "host" (the default): the firmware team's tools
# and their manual pages, at names no Debian package owns, with the
# appliance's cksum as a private program of quor-mkpatch. "appliance": the
# updater (section 8) and the cksum the appliance installs as /usr/bin/cksum,
# whose name and page the host's coreutils own: only ever into a staging root.
#
#   cmake --install BUILD                                              # host tools
#   DESTDIR=STAGE cmake --install BUILD --component appliance --prefix /usr
include(GNUInstallDirs)

# Installed programs are stripped: an appliance image has no use for the
# symbols, and the updater travels in every patch.
function(quor_install_program target destination component)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component}
          ${ARGN})
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\"
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
                  COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT ${component} ${ARGN})
endfunction()

# Before anything of the appliance is copied: a DESTDIR that is a staging root.
install(CODE "if(\"\$ENV{DESTDIR}\" STREQUAL \"\" OR \"\$ENV{DESTDIR}\" STREQUAL \"/\")
                message(FATAL_ERROR \"the appliance component installs only into a staging root: set DESTDIR \"
                                    \"(it would replace the host's cksum)\")
              endif()"
        COMPONENT appliance EXCLUDE_FROM_ALL)
quor_install_program(updater ${CMAKE_INSTALL_SBINDIR} appliance EXCLUDE_FROM_ALL)
quor_install_program(quor_cksum ${CMAKE_INSTALL_BINDIR} appliance EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/man/updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT appliance EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/man/cksum.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT appliance EXCLUDE_FROM_ALL)

# quor-mkpatch runs this cksum (see its QUOR_PRIVATE_CKSUM).
quor_install_program(quor_cksum ${CMAKE_INSTALL_LIBEXECDIR}/quor host)
foreach(tool IN ITEMS quor-mkpatch quor-flashsim quor-plan quor-verify)
  # A cross build may leave the simulator out (no fuse3 for the target).
  if(TARGET ${tool})
    quor_install_program(${tool} ${CMAKE_INSTALL_BINDIR} host)
    install(FILES ${PROJECT_SOURCE_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
  endif()
endforeach()
