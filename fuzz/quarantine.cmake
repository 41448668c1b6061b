# The quarantine's reader of stored bytes: an item's metadata file.
vd_fuzz_target(quarantine_meta_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/quarantine_meta_fuzz.cpp vd-security)
