# The application list over 10 user hives and a leftover search over 100,000
# folders, beside hivexregedit --export of the same hives and find(1) over the same tree.
add_executable(uninstall_bench ${CMAKE_CURRENT_SOURCE_DIR}/uninstall_bench.cpp)
target_link_libraries(uninstall_bench PRIVATE vd-uninstall)
set_target_properties(uninstall_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
