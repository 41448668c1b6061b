vd_fuzz_target(server_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/server_fuzz.cpp vd-server)
