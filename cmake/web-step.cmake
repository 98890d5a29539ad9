# One step of the dashboard build, run with cmake -P so that a failure stops the build with a
# clear message. STEP=npm: npm ci into MODULES. STEP=build: esbuild into OUT.
if(STEP STREQUAL "npm")
  file(MAKE_DIRECTORY ${MODULES})
  file(COPY_FILE ${SRC}/package.json ${MODULES}/package.json ONLY_IF_DIFFERENT)
  file(COPY_FILE ${SRC}/package-lock.json ${MODULES}/package-lock.json ONLY_IF_DIFFERENT)
  execute_process(
    COMMAND ${NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${MODULES}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dashboard: `npm ci` failed (${rc}) in ${MODULES}; the npm registry or "
                        "the npm cache must provide the packages of web/package-lock.json")
  endif()
  file(TOUCH ${STAMP})
elseif(STEP STREQUAL "build")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SW_NODE_MODULES=${MODULES}/node_modules
            ${NODE} ${SRC}/build.mjs ${OUT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dashboard: the esbuild step failed (${rc}); see the messages above")
  endif()
else()
  message(FATAL_ERROR "web-step.cmake: unknown STEP '${STEP}'")
endif()
