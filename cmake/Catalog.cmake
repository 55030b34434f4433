# The message catalog "corv.cat", made at build time: scripts/gen-catalog
# collects the (set, number, default text) of every catalog message in the
# sources and gencat compiles them (into a fresh file: gencat merges into
# an existing one). The programs find it through CV_CATALOG.
find_program(GENCAT_PROGRAM gencat REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CV_CATALOG_DIRS cvapi common cm commands schedd startd starter master nodetools corv_monitor)
set(_cv_catalog_globs)
foreach(_d ${CV_CATALOG_DIRS})
  list(APPEND _cv_catalog_globs ${PROJECT_SOURCE_DIR}/${_d}/*.cpp ${PROJECT_SOURCE_DIR}/${_d}/*.h)
endforeach()
file(GLOB_RECURSE CV_CATALOG_SOURCES CONFIGURE_DEPENDS ${_cv_catalog_globs})
set(_cv_existing_dirs)
foreach(_d ${CV_CATALOG_DIRS})
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_d})
    list(APPEND _cv_existing_dirs ${PROJECT_SOURCE_DIR}/${_d})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/corv.cat
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-catalog ${PROJECT_BINARY_DIR}/corv.msg ${_cv_existing_dirs}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PROJECT_BINARY_DIR}/corv.cat.new
  COMMAND ${GENCAT_PROGRAM} ${PROJECT_BINARY_DIR}/corv.cat.new ${PROJECT_BINARY_DIR}/corv.msg
  COMMAND ${CMAKE_COMMAND} -E rename ${PROJECT_BINARY_DIR}/corv.cat.new ${PROJECT_BINARY_DIR}/corv.cat
  DEPENDS ${CV_CATALOG_SOURCES} ${PROJECT_SOURCE_DIR}/scripts/gen-catalog
  COMMENT "Making the message catalog corv.cat"
  VERBATIM)
add_custom_target(corv_catalog ALL DEPENDS ${PROJECT_BINARY_DIR}/corv.cat)
