# Recovery's readers of disk structures. Seeds under corpus/recover_* are cut
# from images made by mkntfs, sfdisk, sgdisk and fdisk -b 4096: the first
# sectors of a small volume (boot sector through $Bitmap's record), single
# MFT records, and the table sectors of partitioned images.
vd_fuzz_target(recover_boot_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_boot_fuzz.cpp vd-recover)
vd_fuzz_target(recover_mft_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_mft_fuzz.cpp vd-recover)
vd_fuzz_target(recover_partitions_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_partitions_fuzz.cpp vd-recover)
# One target per carving format rule (seeds under corpus/recover_carve_<rule>
# are files of that format written by the carving tests' fixtures), and the
# Recycle Bin's information files (seeds of both versions).
foreach(rule jpeg png gif pdf zip iso_media seven_zip bmp riff)
  vd_fuzz_target(recover_carve_${rule}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_carve_fuzz.cpp vd-recover)
  target_compile_definitions(recover_carve_${rule}_fuzz PRIVATE VD_CARVE_FORMAT=${rule})
endforeach()
vd_fuzz_target(recover_bin_info_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_bin_info_fuzz.cpp vd-recover)
