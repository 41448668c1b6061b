# The JSON engine: buffered values and described records from arbitrary bytes.
vd_fuzz_target(json_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cpp vd-json)
