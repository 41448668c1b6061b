# Quarantine put and restore of a 512 MiB file beside cp(1) of the same file,
# and real-time protection's time from the write of a threat to its alert.
add_executable(quarantine_bench ${CMAKE_CURRENT_SOURCE_DIR}/quarantine_bench.cpp)
target_link_libraries(quarantine_bench PRIVATE vd-security vd-security-keys)
set_target_properties(quarantine_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
