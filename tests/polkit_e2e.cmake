# Who may change the machine, end to end: the service program on a private
# socket, a private system bus with a stand-in polkit, and a client that
# drops to uid 65534 before it connects.
if(NOT VD_TESTS OR NOT TARGET veldrin-service)
  return()
endif()
add_executable(polkit-e2e-test ${CMAKE_CURRENT_LIST_DIR}/polkit_e2e_test.cpp)
target_link_libraries(polkit-e2e-test PRIVATE vd-ipc vd-test-service GTest::gtest_main)
set_target_properties(polkit-e2e-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(polkit-e2e-test veldrin-service)
gtest_discover_tests(polkit-e2e-test DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "VD_SERVICE_PROGRAM=${CMAKE_BINARY_DIR}/bin/veldrin-service" TIMEOUT 180)
