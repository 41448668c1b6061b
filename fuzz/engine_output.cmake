# The external engines' output: ClamAV's FOUND lines, Microsoft Defender's
# report, and ClamAV's host paths turned back into Windows paths.
vd_fuzz_target(engine_output_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/engine_output_fuzz.cpp vd-security)
