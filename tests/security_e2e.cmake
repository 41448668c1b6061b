# The security call over the real socket of a running service that accepts
# the test key, its pack update served by a loopback HTTPS peer.
if(NOT VD_TESTS OR NOT TARGET veldrin-service-testkeys)
  return()
endif()
find_package(OpenSSL REQUIRED)
pkg_check_modules(VD_E2E_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(security-e2e-test ${CMAKE_CURRENT_LIST_DIR}/security_e2e_test.cpp
               ${CMAKE_SOURCE_DIR}/libs/vd-server/tests/tls_peer.cpp
               ${CMAKE_SOURCE_DIR}/libs/vd-security/tests/signing.cpp)
target_include_directories(security-e2e-test PRIVATE ${CMAKE_SOURCE_DIR}/libs/vd-server/tests
                                                     ${CMAKE_SOURCE_DIR}/libs/vd-security/tests)
target_link_libraries(security-e2e-test PRIVATE vd-ipc vd-security vd-test-service GTest::gtest_main
                      PkgConfig::VD_E2E_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(security-e2e-test PRIVATE
                           VD_SERVICE_PROGRAM="$<TARGET_FILE:veldrin-service-testkeys>")
add_dependencies(security-e2e-test veldrin-service-testkeys)
set_target_properties(security-e2e-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(security-e2e-test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
