#pragma once
// Every failure of the security library, in one table: its kind, the code it
// travels with and its Spanish text ("{}" takes the detail). One function
// builds the vd::Error, so the error type can change in one place.

#include <string_view>

#include "vd/base/result.hpp"

namespace vd::security {

enum class Fault {
    // Signed token check, in the order the check tests them.
    token_format,
    token_payload_encoding,
    token_signature_encoding,
    token_signature_size,
    token_payload_unreadable,
    token_unknown_key,
    token_bad_signature,
    // Exclusions and settings.
    exclusion_not_specific,
    exclusion_whole_drive,
    settings_not_saved,
    // Signature pack.
    pack_unreadable,
    pack_not_a_pack,
    pack_bad_hash,
    pack_rules_invalid,
    pack_not_stored,
    pack_not_installed,
    // Folders, files and scans.
    folder_unavailable,
    file_io,
    scan_failed,
    // Scan jobs: refusals of a start, each path problem of a custom scan
    // under its own code, a scan thread that cannot start.
    scan_nothing_to_scan,
    scan_busy,
    scan_path_not_absolute,
    scan_path_not_found,
    scan_path_access_denied,
    scan_path_other,
    scan_thread_failed,
    // External engines (their texts become notes of the scan).
    clamav_exit,
    defender_exit,
};

struct FaultRow {
    Fault kind;
    vd::ErrorCode code;
    std::string_view message;  // "{}" is replaced by the detail
};

// The row of a kind (every kind has exactly one).
const FaultRow& fault_row(Fault kind) noexcept;

// The error of a kind, its detail put in place of "{}".
vd::Error security_error(Fault kind, std::string_view detail = {});

inline vd::Unexpected<vd::Error> security_fail(Fault kind, std::string_view detail = {}) {
    return vd::fail(security_error(kind, detail));
}

}  // namespace vd::security
