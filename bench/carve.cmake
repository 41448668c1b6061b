# Carving a 2 GiB image beside dd reading it in the same run, and beside
# photorec (testdisk) for time and recall when it is installed.
add_executable(carve_bench ${CMAKE_CURRENT_SOURCE_DIR}/carve_bench.cpp)
target_include_directories(carve_bench PRIVATE ${CMAKE_SOURCE_DIR}/libs/vd-recover/tests)
target_link_libraries(carve_bench PRIVATE vd-recover)
target_compile_definitions(carve_bench PRIVATE VD_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
set_target_properties(carve_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
