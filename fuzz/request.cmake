# Reading requests from arbitrary frame bodies; accepted requests and replies
# built from them are written and read back.
vd_fuzz_target(request_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/request_fuzz.cpp vd-ipc)
# The connection loop over a socket pair: frames, partial frames and requests
# from arbitrary client bytes.
vd_fuzz_target(connection_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/connection_fuzz.cpp vd-ipc)
