# Cleaning scan and run over 200,000 generated files, beside find(1) over the same folders.
add_executable(clean_bench ${CMAKE_CURRENT_SOURCE_DIR}/clean_bench.cpp)
target_link_libraries(clean_bench PRIVATE vd-clean)
set_target_properties(clean_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
