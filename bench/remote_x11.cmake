# A 1920x1080 screen captured through shared memory beside XGetImage over
# the socket, on a private Xvfb, in the same run.
add_executable(remote_capture_bench ${CMAKE_CURRENT_SOURCE_DIR}/remote_capture_bench.cpp)
target_link_libraries(remote_capture_bench PRIVATE vd-remote-x11)
set_target_properties(remote_capture_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
