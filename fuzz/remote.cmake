vd_fuzz_target(remote_poll_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/remote_poll_fuzz.cpp vd-remote)
