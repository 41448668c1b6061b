# A custom scan of 20,000 generated files (2 GiB) with the built-in engine,
# beside yara(1) with the same rules over the same tree.
add_executable(scan_bench ${CMAKE_CURRENT_SOURCE_DIR}/scan_bench.cpp)
target_link_libraries(scan_bench PRIVATE vd-security vd-security-keys)
set_target_properties(scan_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
