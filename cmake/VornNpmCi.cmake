# Installing a Node folder's packages from its committed lock file.
#
# The build passes npm everything it needs and reads nothing of the user's
# own npm configuration: every npm the build runs (VORN_NPM_COMMAND) gets
#   npm_config_userconfig   an empty file in the build folder, in place of
#                           ~/.npmrc (the machine's global npmrc and npm_config_*
#                           variables of the environment still apply)
#   npm_config_nodedir      the folder holding Node's headers (include/node),
#                           which node-gyp compiles native packages against
#                           (better-sqlite3); found beside the node program
#                           (Debian's nodejs ships them in /usr/include/node),
#                           or VORN_NODE_HEADERS_DIR
#   npm_config_build_from_source=true
#                           native packages are compiled here, never fetched
#                           as prebuilt binaries from a download site
#   npm_config_jobs=max     node-gyp compiles a package's files in parallel
#   npm_config_update_notifier=false
#                           no check for a newer npm during the build
#   CC, CXX, CCACHE_BASEDIR through ccache when it is present, with paths
#                           taken relative to the package folder, so that the
#                           same package compiled again (another build folder,
#                           a fresh node_modules) comes from the cache
find_program(NPM_PROGRAM npm REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)
find_program(CCACHE_PROGRAM ccache)

get_filename_component(_vorn_node_real ${NODE_PROGRAM} REALPATH)
get_filename_component(_vorn_node_prefix ${_vorn_node_real} DIRECTORY)
get_filename_component(_vorn_node_prefix ${_vorn_node_prefix} DIRECTORY)
set(_vorn_node_headers "")
if(EXISTS ${_vorn_node_prefix}/include/node/node_version.h)
  set(_vorn_node_headers ${_vorn_node_prefix})
endif()
set(VORN_NODE_HEADERS_DIR "${_vorn_node_headers}" CACHE PATH
  "folder whose include/node holds the headers of the node program, for native npm packages")
if(NOT EXISTS "${VORN_NODE_HEADERS_DIR}/include/node/node_version.h")
  message(FATAL_ERROR "No Node.js headers found for ${NODE_PROGRAM} (looked for "
    "${_vorn_node_prefix}/include/node/node_version.h): install Node's headers (Debian's nodejs "
    "ships them) or set -DVORN_NODE_HEADERS_DIR=<folder whose include/node holds them>")
endif()

set(VORN_NPM_USERCONFIG ${CMAKE_BINARY_DIR}/npm/npmrc)
file(WRITE ${VORN_NPM_USERCONFIG} "")

# npm as the build runs it (a command list for add_custom_command).
set(VORN_NPM_COMMAND ${CMAKE_COMMAND} -E env
  npm_config_userconfig=${VORN_NPM_USERCONFIG}
  npm_config_nodedir=${VORN_NODE_HEADERS_DIR}
  npm_config_build_from_source=true
  npm_config_jobs=max
  npm_config_update_notifier=false)
if(CCACHE_PROGRAM)
  list(APPEND VORN_NPM_COMMAND
    "CC=${CCACHE_PROGRAM} ${CMAKE_C_COMPILER}"
    "CXX=${CCACHE_PROGRAM} ${CMAKE_CXX_COMPILER}")
endif()

# vorn_npm_ci(<folder> <stamp> <comment> <stamp_var>)
# Runs `npm ci` in <folder> once, and again only when its package.json or
# package-lock.json changes; ${CMAKE_BINARY_DIR}/<stamp> marks the last
# install. <stamp_var> is set to the stamp's path in the caller's scope: a
# target or command that needs the packages depends on it.
function(vorn_npm_ci folder stamp comment stamp_var)
  set(_stamp ${CMAKE_BINARY_DIR}/${stamp})
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${VORN_NPM_COMMAND} CCACHE_BASEDIR=${folder}
            ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${folder}/package.json ${folder}/package-lock.json
    WORKING_DIRECTORY ${folder}
    COMMENT "${comment}"
    VERBATIM)
  set(${stamp_var} ${_stamp} PARENT_SCOPE)
endfunction()
