# The manual pages: the commands' from their own extended help
# (scripts/gen-manpages runs each built command with -H), the daemons' and
# the overview's as written in docs/man/. Installed under share/man (the
# guides they name go under share/doc/corvane, cmake/Install.cmake).
set(_cv_man_dir ${PROJECT_BINARY_DIR}/man)
set(_cv_man_commands cvacctmrg cvbind cvcancel cvchres cvckpt cvclass cvclusterauth cvctl cvextHVN cvfavorjob
    cvfavoruser cvfs cvhold cvmkres cvmodify cvmovejob cvmovespool cvpreempt cvprio cvq cvqres cvrmres
    cvrunscheduler cvstatus cvsubmit cvsummary)
file(GLOB _cv_hand_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
add_custom_command(
  OUTPUT ${_cv_man_dir}/cvsubmit.1
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_cv_man_dir}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-manpages $<TARGET_FILE_DIR:cvsubmit>
          ${PROJECT_SOURCE_DIR}/docs/man ${_cv_man_dir} ${PROJECT_SOURCE_DIR}/etc/corv.conf
  DEPENDS ${_cv_man_commands} ${_cv_hand_pages} ${PROJECT_SOURCE_DIR}/scripts/gen-manpages
  COMMENT "Making the manual pages"
  VERBATIM)
add_custom_target(corv_manpages ALL DEPENDS ${_cv_man_dir}/cvsubmit.1)
foreach(_section 1 7 8)
  install(DIRECTORY ${_cv_man_dir}/ DESTINATION share/man/man${_section} FILES_MATCHING PATTERN "*.${_section}")
endforeach()
