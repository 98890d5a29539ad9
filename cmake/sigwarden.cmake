# Helpers shared by every package's CMakeLists.txt.

function(sw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# sw_library(<name> SOURCES ... DEPS ...): a static library for one package, named sw_<name>.
function(sw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(sw_${name} STATIC ${A_SOURCES})
  target_include_directories(sw_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(sw_${name} PUBLIC ${A_DEPS})
  sw_warnings(sw_${name})
  target_precompile_headers(sw_${name} REUSE_FROM sw_pch)
  set_property(GLOBAL APPEND PROPERTY SW_LIBRARIES sw_${name})
endfunction()

# sw_test(<name> LABEL unit|integration|e2e SOURCES ... DEPS ... [TIMEOUT s] [SERIAL]):
# a GoogleTest executable whose tests are registered one by one with CTest. SERIAL runs each of
# them alone (tests that watch a real terminal react to key timing on a loaded machine).
function(sw_test name)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  sw_warnings(${name})
  target_precompile_headers(${name} REUSE_FROM sw_test_pch)
  target_compile_definitions(${name} PRIVATE
    SW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(serial "")
  if(A_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${serial})
endfunction()

# sw_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target (only with -DSW_FUZZ=ON).
function(sw_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every directory below <root> that has a CMakeLists.txt (nested ones too).
function(sw_add_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
  list(SORT lists)
  foreach(f ${lists})
    get_filename_component(dir ${f} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()
