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
  # Boost Filesystem for every test program: the shared precompiled header reads its definitions.
  target_link_libraries(test_${target} PRIVATE ${target} ${ARG_TEST_DEPS}
                        GTest::gmock GTest::gtest_main Boost::filesystem)
  target_compile_options(test_${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(test_${target} PRIVATE KDX_TEST_SOURCE_DIR="${test_dir}")
  target_precompile_headers(test_${target} REUSE_FROM kdx_test_precompiled_headers)
  kdx_test_compiler_launcher(test_${target})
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

function(kdx_test_compiler_launcher target)
  if(CCACHE_PROGRAM)
    # The compiler cache takes a precompiled header only when told to overlook its time stamps
    # and time macros. Told so for the test programs alone: the service's sources keep their
    # build date and time fresh.
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${CCACHE_PROGRAM})
  endif()
endfunction()

# The headers nearly every test reads are parsed once for the whole build, by this small
# program, and every test program takes that one precompiled header (about 140 MB) in place of
# a copy of its own: on two cores with no compiler cache this takes a third off the tests'
# compile time, and the build folder stays small enough for a nearly full disk. The compiler
# takes the header only where the macros it reads are defined alike, so every test program
# links Google Test and Boost Filesystem as this one does; one that differs fails the build
# (-Winvalid-pch, an error with KDX_WERROR). It is a program, not a library, so that the header
# is compiled as position-independent executable code, as the test programs' sources are.
function(kdx_test_precompiled_headers)
  set(source ${CMAKE_BINARY_DIR}/kdx_test_precompiled_headers.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
  add_executable(kdx_test_precompiled_headers ${source})
  target_link_libraries(kdx_test_precompiled_headers PRIVATE
                        Boost::filesystem GTest::gmock GTest::gtest)
  target_compile_options(kdx_test_precompiled_headers PRIVATE -Wall -Wextra)
  target_precompile_headers(kdx_test_precompiled_headers PRIVATE
      <gtest/gtest.h> <boost/property_tree/ptree.hpp> <boost/filesystem.hpp>
      <chrono> <functional> <map> <memory> <mutex> <string> <thread> <vector>)
  kdx_test_compiler_launcher(kdx_test_precompiled_headers)
endfunction()

# Third-party headers are included as SYSTEM so their warnings don't drown ours.
function(kdx_system_includes target)
  target_include_directories(${target} SYSTEM PRIVATE ${ARGN})
endfunction()
