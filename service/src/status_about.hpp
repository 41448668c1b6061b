#pragma once
// The status and about replies: where every value comes from.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_facts.hpp"
#include "version.hpp"
#include "vd/ipc/status_records.hpp"
#include "vd/platform/windows_version.hpp"
#include "vd/server/connection.hpp"

namespace vd::service {

inline constexpr std::string_view kServiceVersion = kVersion;

using ServerContact = server::ContactState;

// What the about page's list of parts is built from, read before the job.
struct ServiceFacts {
    bool elevated = false;
    std::optional<std::string> server_url;
    ServerContact server_contact = ServerContact::not_contacted;
    bool security_available = false;
    bool history_available = false;
    bool remote_enabled = false;
};

// Version, whole seconds since `started` (0 when the clock reads earlier) and elevation.
ipc::ServiceStatus build_service_status(std::chrono::steady_clock::time_point started,
                                        std::chrono::steady_clock::time_point now, bool elevated);

std::vector<ipc::ServiceItem> build_service_items(const ServiceFacts& facts);

// os_version as the about page shows it: the product name (with Windows 10
// read as Windows 11 from build 22000 on), else "{major} ({build})".
std::optional<std::string> os_version_text(const platform::WindowsVersion& version);

struct AboutInputs {
    ServiceFacts facts;
    SystemInfo system;
    platform::WindowsVersion windows;
    std::optional<std::string> device_name;
    std::string arch;
    std::optional<std::string> user;
    uint64_t service_started = 0;
    bool portable = false;
};

ipc::AboutInfo build_about_info(AboutInputs inputs);

}  // namespace vd::service
