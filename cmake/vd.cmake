# vd_add_tests(PREFIX DIR [INCLUDES ...] [LIBS ...])
# One GoogleTest program per DIR/*_test.cpp, named PREFIX-<stem>, so a unit's
# tests build and run on their own; other DIR/*.cpp files are shared fixtures
# linked into each, and every program links the test-support library
# (tests/support, included as vd/test/...).
function(vd_add_tests prefix dir)
  cmake_parse_arguments(A "" "" "INCLUDES;LIBS" ${ARGN})
  if(NOT VD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB fixtures CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(tests)
    list(REMOVE_ITEM fixtures ${tests})
  endif()
  foreach(test_src IN LISTS tests)
    get_filename_component(stem ${test_src} NAME_WE)
    string(REPLACE "_" "-" stem ${stem})
    set(exe ${prefix}-${stem})
    add_executable(${exe} ${test_src} ${fixtures})
    target_include_directories(${exe} PRIVATE ${dir} ${A_INCLUDES})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} vd-test-support GTest::gtest_main GTest::gmock)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VD_SOURCE_DIR=${CMAKE_SOURCE_DIR};VD_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endforeach()
endfunction()

# vd_library(NAME [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# A library with include/ as its public headers and every src/*.cpp as its
# code, and its tests/ as test programs (see vd_add_tests).
function(vd_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  # Tests may reach the library's private headers.
  vd_add_tests(${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests
               INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src LIBS ${name} ${A_TEST_DEPS})
endfunction()
