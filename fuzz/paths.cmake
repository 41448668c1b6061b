vd_fuzz_target(paths_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/paths_fuzz.cpp vd-platform vd-clean)
