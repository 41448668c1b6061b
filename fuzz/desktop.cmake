if(TARGET vd-desktop-shell)
  vd_fuzz_target(desktop_text_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/desktop_text_fuzz.cpp vd-desktop-shell)
endif()
