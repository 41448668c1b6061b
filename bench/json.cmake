# Reading a 1 MiB request-like body with vd-json, beside nlohmann::json.
find_package(nlohmann_json REQUIRED)
find_package(benchmark REQUIRED)
add_executable(json_read_bench ${CMAKE_CURRENT_SOURCE_DIR}/json_read_bench.cpp)
target_link_libraries(json_read_bench PRIVATE vd-json nlohmann_json::nlohmann_json benchmark::benchmark)
set_target_properties(json_read_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
