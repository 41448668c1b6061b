# The desktop's response reader (text and buffered value) and its reader of
# command call arguments, on arbitrary bytes.
vd_fuzz_target(desktop_response_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/desktop_response_fuzz.cpp vd-desktop)
