# Cleaning over a generated installation, checked against find(1).
if(NOT VD_TESTS)
  return()
endif()
add_executable(clean-e2e-test ${CMAKE_CURRENT_LIST_DIR}/clean_e2e_test.cpp)
target_link_libraries(clean-e2e-test PRIVATE vd-clean vd-test-support GTest::gtest_main)
set_target_properties(clean-e2e-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(clean-e2e-test DISCOVERY_TIMEOUT 60)
