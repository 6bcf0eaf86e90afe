# Every ctest test runs through vorn-test-env (tools/test_env): a private HOME
# with an empty .bashrc, private XDG folders, an empty global git
# configuration, no system one and no session bus. Nothing of the user's home
# folder reaches a test.

# vorn_add_test(NAME <name> COMMAND <program> [<argument>...]
#               [WORKING_DIRECTORY <folder>])
# add_test() with the command run through vorn-test-env.
function(vorn_add_test)
  cmake_parse_arguments(ARG "" "NAME;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_COMMAND)
    message(FATAL_ERROR "vorn_add_test: NAME and COMMAND are required")
  endif()
  set(_wd)
  if(ARG_WORKING_DIRECTORY)
    set(_wd WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND vorn-test-env ${ARG_COMMAND} ${_wd})
endfunction()

# vorn_test_env_for(<target>)
# The tests gtest_discover_tests() finds in <target> (and the listing of
# them) run through vorn-test-env. Call before gtest_discover_tests().
function(vorn_test_env_for target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR $<TARGET_FILE:vorn-test-env>)
  add_dependencies(${target} vorn-test-env)
endfunction()
