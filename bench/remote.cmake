# A 1920 × 1080 keyframe of the remote-assistance agent (capture from memory,
# tile diff, one JPEG per tile) beside libjpeg-turbo encoding the same frame
# once as one image, in the same run.
# The baseline calls libjpeg-turbo itself.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(remote_keyframe_bench ${CMAKE_CURRENT_SOURCE_DIR}/remote_keyframe_bench.cpp)
target_link_libraries(remote_keyframe_bench PRIVATE vd-remote PkgConfig::TURBOJPEG)
set_target_properties(remote_keyframe_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
