# The security part's readers of outside bytes: signed pack tokens, pack
# payloads, settings.json, event-history lines and exclusion paths.
vd_fuzz_target(pack_token_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/pack_token_fuzz.cpp vd-security vd-security-test-keys)
