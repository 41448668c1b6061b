# Reading requests from arbitrary frame bodies; accepted requests and replies
# built from them are written and read back.
vd_fuzz_target(request_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/request_fuzz.cpp vd-ipc)
