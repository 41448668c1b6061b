# Writing the largest replies, beside nlohmann::json serialising the same data.
find_package(nlohmann_json REQUIRED)
find_package(benchmark REQUIRED)
add_executable(reply_write_bench ${CMAKE_CURRENT_SOURCE_DIR}/reply_write_bench.cpp)
target_link_libraries(reply_write_bench PRIVATE vd-ipc nlohmann_json::nlohmann_json benchmark::benchmark)
set_target_properties(reply_write_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
