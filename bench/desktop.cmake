# The desktop's response reading into records, beside nlohmann::json parsing the same texts.
find_package(nlohmann_json REQUIRED)
find_package(benchmark REQUIRED)
add_executable(desktop_read_bench ${CMAKE_CURRENT_SOURCE_DIR}/desktop_read_bench.cpp)
target_link_libraries(desktop_read_bench PRIVATE vd-desktop nlohmann_json::nlohmann_json benchmark::benchmark)
set_target_properties(desktop_read_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
