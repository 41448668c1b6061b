# Recovery's readers of disk structures. Seeds under corpus/recover_* are cut
# from images made by mkntfs, sfdisk, sgdisk and fdisk -b 4096: the first
# sectors of a small volume (boot sector through $Bitmap's record), single
# MFT records, and the table sectors of partitioned images.
vd_fuzz_target(recover_boot_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_boot_fuzz.cpp vd-recover)
vd_fuzz_target(recover_mft_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_mft_fuzz.cpp vd-recover)
vd_fuzz_target(recover_partitions_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/recover_partitions_fuzz.cpp vd-recover)
