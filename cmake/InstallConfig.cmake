# Run by cmake --install (install(SCRIPT)): writes the sample configuration
# and the master's unit into <prefix>/etc with the prefix the install goes
# to (--prefix, else CMAKE_INSTALL_PREFIX) put in: corv.conf's RELEASEDIR,
# the unit's program and configuration paths; and the administration file
# with this machine's host name in place of the sample's one machine,
# "myhost", so that the installed sample is a working cluster of one
# machine. CV_INSTALL_SOURCE_DIR names the source tree.
# A file already there that differs from the one this install would write
# (an administrator's edits: a second machine, other directories) is kept;
# the new sample goes beside it as <name>.new.
set(_cv_etc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc")
file(MAKE_DIRECTORY "${_cv_etc}")
function(_cv_write_config _path _text _what)
  if(EXISTS "${_path}")
    file(READ "${_path}" _old)
    if(NOT _old STREQUAL _text)
      message(STATUS "Kept: ${_path} (it differs from the sample; the sample is ${_path}.new)")
      file(WRITE "${_path}.new" "${_text}")
      return()
    endif()
  endif()
  message(STATUS "Installing: ${_path}${_what}")
  file(WRITE "${_path}" "${_text}")
endfunction()
file(READ "${CV_INSTALL_SOURCE_DIR}/etc/corv.conf" _cv_conf)
string(REGEX REPLACE "\nRELEASEDIR( *)= [^\n]*" "\nRELEASEDIR\\1= ${CMAKE_INSTALL_PREFIX}" _cv_conf "${_cv_conf}")
_cv_write_config("${_cv_etc}/corv.conf" "${_cv_conf}" "")
file(READ "${CV_INSTALL_SOURCE_DIR}/etc/corvane-master.service" _cv_unit)
string(REPLACE "/opt/corvane" "${CMAKE_INSTALL_PREFIX}" _cv_unit "${_cv_unit}")
string(REPLACE "CORV_CONFIG=/etc/corv.conf" "CORV_CONFIG=${CMAKE_INSTALL_PREFIX}/etc/corv.conf" _cv_unit "${_cv_unit}")
_cv_write_config("${_cv_etc}/corvane-master.service" "${_cv_unit}" "")
file(READ "${CV_INSTALL_SOURCE_DIR}/etc/corv.admin" _cv_admin)
cmake_host_system_information(RESULT _cv_host QUERY HOSTNAME)
string(REGEX REPLACE "\nmyhost: type = machine" "\n${_cv_host}: type = machine" _cv_admin "${_cv_admin}")
_cv_write_config("${_cv_etc}/corv.admin" "${_cv_admin}" " (its machine: ${_cv_host})")
