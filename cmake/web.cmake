# Browser dashboard: `npm ci` and esbuild turn web/ into the tree the web sink embeds
# (static/index.html, static/app.js, static/login.html, static/fonts/*.woff2, img/*.png).
# node_modules live in the build directory, so several build trees never share one.
option(SW_DASHBOARD "Build the browser dashboard with npm (off: the placeholder pages)" ON)

if(SW_DASHBOARD)
  find_program(SW_NODE node)
  find_program(SW_NPM npm)
  if(NOT SW_NODE OR NOT SW_NPM)
    message(FATAL_ERROR "the browser dashboard needs node and npm: run scripts/setup "
                        "(or configure with -DSW_DASHBOARD=OFF for the placeholder pages)")
  endif()

  set(SW_DASHBOARD_MODULES ${CMAKE_BINARY_DIR}/web/npm)
  set(SW_DASHBOARD_OUT ${CMAKE_BINARY_DIR}/web/root)
  set(_sw_npm_stamp ${SW_DASHBOARD_MODULES}/node_modules/.sw-stamp)
  set(_sw_web_step ${CMAKE_SOURCE_DIR}/cmake/web-step.cmake)
  file(GLOB_RECURSE _sw_web_sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/web/src/* ${CMAKE_SOURCE_DIR}/web/tools/*)
  set(_sw_web_outputs
      ${SW_DASHBOARD_OUT}/static/index.html ${SW_DASHBOARD_OUT}/static/app.js
      ${SW_DASHBOARD_OUT}/static/login.html ${SW_DASHBOARD_OUT}/img/app.png)

  add_custom_command(
    OUTPUT ${_sw_npm_stamp}
    COMMAND ${CMAKE_COMMAND} -DSTEP=npm -DSRC=${CMAKE_SOURCE_DIR}/web -DMODULES=${SW_DASHBOARD_MODULES}
            -DNPM=${SW_NPM} -DSTAMP=${_sw_npm_stamp} -P ${_sw_web_step}
    DEPENDS ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json ${_sw_web_step}
    COMMENT "Installing the dashboard's npm packages"
    VERBATIM)
  add_custom_command(
    OUTPUT ${_sw_web_outputs}
    COMMAND ${CMAKE_COMMAND} -DSTEP=build -DSRC=${CMAKE_SOURCE_DIR}/web -DMODULES=${SW_DASHBOARD_MODULES}
            -DNODE=${SW_NODE} -DOUT=${SW_DASHBOARD_OUT} -P ${_sw_web_step}
    DEPENDS ${_sw_npm_stamp} ${_sw_web_sources} ${CMAKE_SOURCE_DIR}/web/build.mjs ${_sw_web_step}
    COMMENT "Building the dashboard (esbuild)"
    VERBATIM)
  add_custom_target(sw_dashboard ALL DEPENDS ${_sw_web_outputs})

  # The web sink embeds whatever SW_WEB_ROOT names; a normal variable takes precedence over
  # its cache default.
  set(SW_WEB_ROOT ${SW_DASHBOARD_OUT})

  # Once every directory is read, the embedding step waits for the dashboard build.
  function(_sw_dashboard_link)
    if(TARGET sw_web_assets_gen)
      add_dependencies(sw_web_assets_gen sw_dashboard)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _sw_dashboard_link)
endif()
