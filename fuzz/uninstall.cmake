vd_fuzz_target(uninstall_text_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/uninstall_text_fuzz.cpp vd-uninstall)
