# The deleted-file scan of a 4 GiB NTFS image with 200,000 files, 50,000 of
# them deleted, beside fls -r -d in the same run; and results with a text
# filter over 500,000 items.
add_executable(recover_scan_bench ${CMAKE_CURRENT_SOURCE_DIR}/recover_scan_bench.cpp)
target_include_directories(recover_scan_bench PRIVATE ${CMAKE_SOURCE_DIR}/libs/vd-recover/tests)
target_link_libraries(recover_scan_bench PRIVATE vd-recover)
target_compile_definitions(recover_scan_bench PRIVATE VD_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
set_target_properties(recover_scan_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
