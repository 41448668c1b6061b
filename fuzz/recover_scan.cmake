# The deleted-file scan over an MFT of damaged records, and the names and
# previews made from what a disk holds. Seeds: MFT records cut from mkntfs
# images, laid end to end.
vd_fuzz_target(recover_scan_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_scan_fuzz.cpp vd-recover)
