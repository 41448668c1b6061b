vd_fuzz_target(procfs_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/procfs_fuzz.cpp vd-platform)
