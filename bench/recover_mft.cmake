# Reading the whole MFT of a 4 GiB NTFS image holding 200,000 files, beside dd
# of the same byte ranges in the same run.
add_executable(recover_mft_bench ${CMAKE_CURRENT_SOURCE_DIR}/recover_mft_bench.cpp)
target_include_directories(recover_mft_bench PRIVATE ${CMAKE_SOURCE_DIR}/libs/vd-recover/tests)
target_link_libraries(recover_mft_bench PRIVATE vd-recover)
target_compile_definitions(recover_mft_bench PRIVATE VD_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
set_target_properties(recover_mft_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
