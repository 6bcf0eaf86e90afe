# Installing a Node folder's packages from its committed lock file.
find_program(NPM_PROGRAM npm REQUIRED)

# vorn_npm_ci(<folder> <stamp> <comment> <stamp_var>)
# Runs `npm ci` in <folder> once, and again only when its package.json or
# package-lock.json changes; ${CMAKE_BINARY_DIR}/<stamp> marks the last
# install. <stamp_var> is set to the stamp's path in the caller's scope: a
# target or command that needs the packages depends on it.
function(vorn_npm_ci folder stamp comment stamp_var)
  set(_stamp ${CMAKE_BINARY_DIR}/${stamp})
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${folder}/package.json ${folder}/package-lock.json
    WORKING_DIRECTORY ${folder}
    COMMENT "${comment}"
    VERBATIM)
  set(${stamp_var} ${_stamp} PARENT_SCOPE)
endfunction()
