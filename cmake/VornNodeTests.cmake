# node:test suites of a Node folder as ctest tests.

# vorn_node_test_files(<prefix> <folder> <suffix> <timeout>)
# One test per file <folder>/test/*<suffix>, named <prefix>.<file name
# without suffix>, run as `node --test <file>` in <folder> through
# vorn-test-env (VornTestEnv.cmake), labelled integ, with <timeout> seconds.
function(vorn_node_test_files prefix folder suffix timeout)
  string(REPLACE "." "\\." _suffix_re "${suffix}")
  file(GLOB _files CONFIGURE_DEPENDS ${folder}/test/*${suffix})
  foreach(t ${_files})
    get_filename_component(name ${t} NAME)
    string(REGEX REPLACE "${_suffix_re}$" "" name "${name}")
    vorn_add_test(NAME ${prefix}.${name}
      COMMAND ${NODE_PROGRAM} --test ${t}
      WORKING_DIRECTORY ${folder})
    set_tests_properties(${prefix}.${name} PROPERTIES LABELS integ TIMEOUT ${timeout})
  endforeach()
endfunction()
