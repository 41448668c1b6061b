# Ping round trips through the pipe server, beside a plain Unix-socket echo
# server answering frames of the same sizes, measured in the same run.
add_executable(ping_bench ${CMAKE_CURRENT_SOURCE_DIR}/ping_bench.cpp)
target_link_libraries(ping_bench PRIVATE vd-ipc vd-async)
set_target_properties(ping_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
