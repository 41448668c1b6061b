# The uninstall calls over the real socket of a running service, on a
# generated installation with its hives.
if(NOT VD_TESTS OR NOT TARGET veldrin-service)
  return()
endif()
add_executable(uninstall-e2e-test ${CMAKE_CURRENT_LIST_DIR}/uninstall_e2e_test.cpp)
target_link_libraries(uninstall-e2e-test PRIVATE vd-ipc vd-platform vd-test-service GTest::gtest_main)
target_compile_definitions(uninstall-e2e-test PRIVATE VD_SERVICE_PROGRAM="$<TARGET_FILE:veldrin-service>")
add_dependencies(uninstall-e2e-test veldrin-service)
set_target_properties(uninstall-e2e-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(uninstall-e2e-test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
