# The registry layer: hive files through hivex and our own walk, and the
# .reg backup reader.
vd_fuzz_target(hive_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/hive_fuzz.cpp vd-platform)
vd_fuzz_target(reg_text_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/reg_text_fuzz.cpp vd-platform)
