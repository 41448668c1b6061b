# sha256_file on a 1 GiB file beside sha256sum(1); compiling the built-in
# rules with a generated 5,000-rule pack, beside the whole installation of
# the same pack (check, parse, compile, store).
find_package(OpenSSL REQUIRED)
add_executable(sha256_bench ${CMAKE_CURRENT_SOURCE_DIR}/sha256_bench.cpp)
target_link_libraries(sha256_bench PRIVATE vd-security)
add_executable(pack_compile_bench ${CMAKE_CURRENT_SOURCE_DIR}/pack_compile_bench.cpp
               ${CMAKE_SOURCE_DIR}/libs/vd-security/tests/signing.cpp)
target_include_directories(pack_compile_bench PRIVATE ${CMAKE_SOURCE_DIR}/libs/vd-security/tests)
target_link_libraries(pack_compile_bench PRIVATE vd-security vd-security-test-keys OpenSSL::Crypto)
set_target_properties(sha256_bench pack_compile_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
