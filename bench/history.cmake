# Saving and listing the operation history, beside one write + fsync of the same bytes.
find_package(benchmark REQUIRED)
add_executable(history_bench ${CMAKE_CURRENT_SOURCE_DIR}/history_bench.cpp)
target_link_libraries(history_bench PRIVATE vd-service vd-security-keys benchmark::benchmark)
set_target_properties(history_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
