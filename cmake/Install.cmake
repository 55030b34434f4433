# The install layout (cmake --install build): under CMAKE_INSTALL_PREFIX,
# by default /opt/corvane, the sample configuration's RELEASEDIR and the
# directory the master's unit runs from:
#   bin/          every program: the daemons, the commands, cvstepnotify,
#                 the starter's helpers beside it (cvcheckpriv, the
#                 checkpoint programs) and the other node tools
#   lib/          the message catalog corv.cat and the energy stand-ins
#   etc/          corv.conf (RELEASEDIR set to the prefix), corv.admin, the
#                 sample jobs and the master's unit corvane-master.service
#   share/man/    the manual pages; share/doc/corvane/ the users' guides
#                 that the pages name (writing-jobs.md, commands.md)
# Each program finds its helpers through the configuration (BIN, STARTER)
# and the catalog beside its own directory (../lib/corv.cat); nothing of
# the build tree is compiled in.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/corvane CACHE PATH "installation directory (RELEASEDIR)" FORCE)
endif()

set(CV_INSTALL_PROGRAMS
    Corv_master Corv_negotiator Corv_schedd Corv_startd Corv_starter
    ${CV_COMMANDS} cvmovespool cvextHVN
    cvcheckpriv cvuserproxy cvvipserver cvspawn cvspawn_stdio cvacctval
    cv_kivo-launcher cv_kivo-halt cvckptstarter kivo-ifcfg
    cv_kivo-execute cv_kivo-restart cv_kivo-checkpoint cv_kivo-restarter)
foreach(_t Corv_kbdd xcorv xcorv_so)
  if(TARGET ${_t})
    list(APPEND CV_INSTALL_PROGRAMS ${_t})
  endif()
endforeach()
install(TARGETS ${CV_INSTALL_PROGRAMS} RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/corv.cat DESTINATION lib)

# The sample configuration, the administration file and the unit, with
# the prefix of the install and this machine's name put in
# (cmake/InstallConfig.cmake), and the sample jobs.
install(CODE "set(CV_INSTALL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallConfig.cmake)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/samples DESTINATION etc)
install(FILES ${PROJECT_SOURCE_DIR}/docs/writing-jobs.md ${PROJECT_SOURCE_DIR}/docs/commands.md
        DESTINATION share/doc/corvane)
