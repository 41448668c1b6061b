#pragma once
// The security folder of the data directory and its quarantine folder.
//
// Threat: both hold what a root-run service trusts (exclusions, the stored
// signature pack, quarantined threats). At every start each must be a real
// folder (not a link), owned by the service's user (root for the installed
// service) and closed to everyone else; otherwise security stays off for the
// run. The folders are opened once, checked on the open descriptor, and every
// file of the security part is reached relative to that descriptor, so a
// folder swapped after the check never redirects a read or a write.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"

namespace vd::security {

struct SecurityFolder {
    std::string path;             // host path of the security folder, for messages
    std::string quarantine_path;  // host path of its quarantine folder
    vd::unique_fd fd;             // the checked security folder
    vd::unique_fd quarantine_fd;  // the checked quarantine folder

    // Read-change-write of settings.json, one change at a time.
    std::mutex settings_lock;
    // Appends to history.jsonl and its trim, one at a time.
    std::mutex history_lock;
};

// Creates `data_dir` with its missing parents, then `security` and
// `security/quarantine` inside it (mode 0700 when new), and checks both on
// their open descriptors: a folder, not a link, owned by `owner`, no access
// for group or others. Error `security_unavailable`, "no se pudo preparar la
// carpeta de seguridad: {why}. Veldrin Seguridad no estará disponible.".
vd::Result<std::unique_ptr<SecurityFolder>> open_security_folder(const std::string& data_dir, uid_t owner);

}  // namespace vd::security
