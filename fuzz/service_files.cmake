vd_fuzz_target(service_files_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/service_files_fuzz.cpp vd-service-files)
