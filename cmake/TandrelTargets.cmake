# Helpers shared by the module CMake files.

# Every library and program finds its siblings beside it or in bin/ beside it.
function(tandrel_runpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "\$ORIGIN;\$ORIGIN/bin"
    INSTALL_RPATH "\$ORIGIN;\$ORIGIN/bin")
  target_link_options(${target} PRIVATE "-Wl,--enable-new-dtags")
endfunction()

# A shared library keeps inside what it links statically and the standard
# library's template instances; only what its API macro marks is exported.
function(tandrel_hide_internals target)
  target_link_options(${target} PRIVATE "-Wl,--exclude-libs,ALL"
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/HideStdInstances.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/HideStdInstances.map)
endfunction()

# tandrel_test(NAME SOURCES... LIBS ... [TEST_PREFIX p] [RERUN_PREFIX r
# RERUN_ENV VAR=value]): one GoogleTest executable, registered with CTest
# (test names prefixed with p); with RERUN_PREFIX every test is registered a
# second time, named with r in front and run with VAR set to value.
function(tandrel_test name)
  cmake_parse_arguments(T "" "TEST_PREFIX;RERUN_PREFIX;RERUN_ENV" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tandrel_runpath(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_TEST_PREFIX}"
    PROPERTIES ENVIRONMENT "TANDREL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data")
  if(T_RERUN_PREFIX)
    string(REPLACE "=" "=set:" rerun_env "${T_RERUN_ENV}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_RERUN_PREFIX}${T_TEST_PREFIX}"
      PROPERTIES ENVIRONMENT "TANDREL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data"
                 ENVIRONMENT_MODIFICATION "${rerun_env}")
  endif()
endfunction()

# Common include roots: the project root and the generated headers.
add_library(TandrelCommon INTERFACE)
target_include_directories(TandrelCommon INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)

# Adds every sub-folder of the current folder that has its own CMakeLists.txt.
function(tandrel_add_children)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tandrel_test_folder(PREFIX DIR LIBS ... [TEST_PREFIX p] [RERUN_PREFIX r
# RERUN_ENV VAR=value]): every DIR/*_test.cpp becomes its own test program
# PREFIX_<name> (registered as tandrel_test does); DIR/support/*.cpp is
# shared by them, and tests/support (TandrelTestSupport) by every folder.
function(tandrel_test_folder prefix dir)
  cmake_parse_arguments(T "" "TEST_PREFIX;RERUN_PREFIX;RERUN_ENV" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  set(libs ${T_LIBS} TandrelCommon TandrelTestSupport)
  if(support)
    add_library(${prefix}_support STATIC ${support})
    target_link_libraries(${prefix}_support PUBLIC ${T_LIBS} TandrelCommon TandrelTestSupport GTest::gtest GTest::gmock)
    list(APPEND libs ${prefix}_support)
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    tandrel_test(${prefix}_${name} SOURCES ${t} LIBS ${libs} TEST_PREFIX "${T_TEST_PREFIX}"
      RERUN_PREFIX "${T_RERUN_PREFIX}" RERUN_ENV "${T_RERUN_ENV}")
  endforeach()
endfunction()
