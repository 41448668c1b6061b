# Listing processes with 2,000 live children, beside ps listing the same.
add_executable(process_list_bench ${CMAKE_CURRENT_SOURCE_DIR}/process_list_bench.cpp)
target_link_libraries(process_list_bench PRIVATE vd-optimize)
set_target_properties(process_list_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
