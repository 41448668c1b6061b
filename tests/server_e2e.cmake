# The service program's server and support calls over its real socket,
# against an HTTPS peer on 127.0.0.1 with a throwaway authority.
if(NOT VD_TESTS OR NOT TARGET veldrin-service)
  return()
endif()
add_executable(server-e2e-test ${CMAKE_CURRENT_LIST_DIR}/server_e2e_test.cpp)
target_link_libraries(server-e2e-test PRIVATE vd-ipc vd-server-test-peer vd-test-support GTest::gtest_main)
set_target_properties(server-e2e-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(server-e2e-test veldrin-service)
gtest_discover_tests(server-e2e-test DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "VD_SERVICE_PROGRAM=${CMAKE_BINARY_DIR}/bin/veldrin-service" TIMEOUT 120)
