# halsim_add_module(NAME SOURCES...): a plug-in at build/modules/NAME.so.
# Host operations stay undefined and are resolved from the host at load.
function(halsim_add_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${HALSIM_MODULE_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE frame)
  set_property(GLOBAL APPEND PROPERTY HALSIM_MODULES ${name})
endfunction()

# halsim_add_gtest(NAME SOURCES...): a GoogleTest program run by CTest, with
# the host library and the test support; plug-ins are built first.
function(halsim_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE halhost test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    HALSIM_MODULE_DIR="${HALSIM_MODULE_DIR}"
    HALSIM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HALSIM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} halsim_all_modules)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS unit)
endfunction()

# halsim_add_script_test(FILE): runs a .hal script through halsim; the test
# passes when halsim exits 0. It runs in a directory of its own, where its
# recordings land, never in the build's top directory: that is where
# `make run` leaves the demo's.
function(halsim_add_script_test file)
  get_filename_component(_name ${file} NAME_WE)
  get_filename_component(_dir ${file} DIRECTORY)
  get_filename_component(_area ${_dir} NAME)
  halsim_test_dir(_work script.${_area}.${_name})
  add_test(NAME script.${_area}.${_name}
           COMMAND $<TARGET_FILE:halsim> ${file}
           WORKING_DIRECTORY ${_work})
  set_tests_properties(script.${_area}.${_name} PROPERTIES LABELS script)
endfunction()

# halsim_test_dir(VAR TEST): sets VAR to an existing directory for the test
# named TEST to work in, below the current binary directory.
function(halsim_test_dir var test)
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${test}.out)
  file(MAKE_DIRECTORY ${_work})
  set(${var} ${_work} PARENT_SCOPE)
endfunction()
