# kdx_component(<target> [DEPS <libs>...] [TEST_DEPS <libs>...] [SUBDIRS <folders>...]
#               [DISCOVERY_TESTS <gtest filter>])
#
# Declares the component in the current source folder as one static library made of
# every .cpp beside its CMakeLists.txt and in each of the SUBDIRS folders (a large
# component split by concern stays one library). When tests/<same relative folder>
# or its SUBDIRS hold .cpp files, they become the component's GoogleTest executable
# test_<target>, registered with CTest one process per test (the process-wide
# singletons then never leak state from one test into the next).
# DISCOVERY_TESTS names the tests that start a simulator which announces itself, or a device
# discovery that connects what is announced: discovery sees every simulator on the machine, so
# these take the lock "simulator_discovery" and never run beside each other (nor beside the
# end-to-end tests that do the same).
function(kdx_component target)
  cmake_parse_arguments(ARG "" "DISCOVERY_TESTS" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(source_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(dir ${ARG_SUBDIRS})
    list(APPEND source_globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_compile_options(${target} PRIVATE -Wall -Wextra)

  if(NOT KDX_BUILD_TESTS)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(test_dir ${PROJECT_SOURCE_DIR}/tests/${rel})
  set(test_globs ${test_dir}/*.cpp)
  foreach(dir ${ARG_SUBDIRS})
    list(APPEND test_globs ${test_dir}/${dir}/*.cpp)
  endforeach()
  file(GLOB test_sources CONFIGURE_DEPENDS ${test_globs})
  if(NOT test_sources)
    return()
  endif()
  add_executable(test_${target} ${test_sources})
  target_include_directories(test_${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${target} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(test_${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(test_${target} PRIVATE KDX_TEST_SOURCE_DIR="${test_dir}")
  # The headers nearly every test reads are parsed once per test program: on two cores with
  # no compiler cache this takes a third off the tests' compile time.
  target_precompile_headers(test_${target} PRIVATE ${KDX_TEST_PRECOMPILED_HEADERS})
  if(CCACHE_PROGRAM)
    # The compiler cache takes a precompiled header only when told to overlook its time stamps
    # and time macros. Told so for the test programs alone: the service's sources keep their
    # build date and time fresh.
    set_property(TARGET test_${target} PROPERTY CXX_COMPILER_LAUNCHER
                 env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${CCACHE_PROGRAM})
  endif()
  if(ARG_DISCOVERY_TESTS)
    gtest_discover_tests(test_${target} DISCOVERY_MODE PRE_TEST
                         TEST_FILTER "-${ARG_DISCOVERY_TESTS}"
                         PROPERTIES TIMEOUT 120)
    gtest_discover_tests(test_${target} DISCOVERY_MODE PRE_TEST
                         TEST_FILTER "${ARG_DISCOVERY_TESTS}"
                         PROPERTIES TIMEOUT 120 RESOURCE_LOCK simulator_discovery)
  else()
    gtest_discover_tests(test_${target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()

set(KDX_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h> <boost/property_tree/ptree.hpp> <boost/filesystem.hpp>
    <chrono> <functional> <map> <memory> <mutex> <string> <thread> <vector>)

# Third-party headers are included as SYSTEM so their warnings don't drown ours.
function(kdx_system_includes target)
  target_include_directories(${target} SYSTEM PRIVATE ${ARGN})
endfunction()
