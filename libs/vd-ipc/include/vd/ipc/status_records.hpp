/*
 * Holds the answers about the service itself and its surroundings: its state, the machine it runs
 * on, the remote server, managed settings and the log of past operations. The records are
 * independent values, with DriveInfo and ServiceItem nested in AboutInfo, and ManageSettings and
 * ManageLog nested in ManageState. HistoryReply alone is a union, answering with a page, a single
 * record or a bare acknowledgement. Because member order is wire order, moving a member changes
 * the JSON text that is written.
 */
#pragma once
// Payloads of the replies status, about, server, support, manage and history.
// Fields are in wire order; std::optional is written as null when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vd::ipc {

struct ServiceStatus {
    std::string version;
    std::uint64_t uptime_secs = 0;
    bool elevated = false;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct DriveInfo {
    std::string mount;
    std::optional<std::string> fs;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    bool removable = false;
    friend bool operator==(const DriveInfo&, const DriveInfo&) = default;
};

struct ServiceItem {
    std::string name;
    std::string state;
    std::string detail;
    friend bool operator==(const ServiceItem&, const ServiceItem&) = default;
};

// Facts about the machine are mostly optional, so one that could not be obtained stays absent
// instead of turning into an empty text or a 0. The two program versions are plain strings, and
// there an empty text is the only sign of a missing value.
struct AboutInfo {
    std::optional<std::string> device_name;
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> os_build;
    std::optional<std::string> arch;
    std::optional<std::string> user;
    std::optional<std::string> cpu;
    std::optional<std::uint32_t> cpu_cores;
    std::optional<std::uint64_t> mem_total;
    std::optional<std::uint64_t> mem_available;
    std::vector<DriveInfo> drives;
    std::string app_version;
    std::string service_version;
    std::uint64_t service_started = 0;
    bool elevated = false;
    bool portable = false;
    std::vector<ServiceItem> services;
    std::optional<std::uint64_t> system_uptime_secs;
    std::optional<std::uint64_t> boot_time;
    friend bool operator==(const AboutInfo&, const AboutInfo&) = default;
};

struct ServerStatus {
    bool configured = false;
    std::optional<std::string> url;
    std::string source;
    // Has three states: absent, false and true. Testing the optional itself only asks whether a
    // value is present, so a present false would pass; look at the contained value too.
    std::optional<bool> reachable;
    std::string kind;
    std::string message;
    std::optional<std::uint64_t> latency_ms;
    std::uint64_t checked_at = 0;
    friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

struct SupportReply {
    // JSON text carried as an ordinary string, so its quotes are escaped inside the reply and it
    // takes a second parse to read it.
    std::string json;  // the server's answer body, parsed by the desktop program
    std::string server;
    friend bool operator==(const SupportReply&, const SupportReply&) = default;
};

struct ManageSettings {
    bool remote_enabled = false;
    bool auto_clean = false;
    std::uint32_t auto_days = 0;
    friend bool operator==(const ManageSettings&, const ManageSettings&) = default;
};

struct ManageLog {
    std::uint64_t at = 0;
    std::string kind;
    bool ok = false;
    std::string detail;
    friend bool operator==(const ManageLog&, const ManageLog&) = default;
};

// `next_auto` is absent when no automatic run is given, whatever `settings.auto_clean` says; the
// type does not link the two.
struct ManageState {
    ManageSettings settings;
    std::optional<std::uint64_t> next_auto;
    std::vector<ManageLog> log;
    friend bool operator==(const ManageState&, const ManageState&) = default;
};

// One operation of the operation history; also one line of history.jsonl.
struct OpRecord {
    std::string id;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // none while running
    std::string section;
    std::string action;
    std::string status;
    std::string summary;
    std::optional<std::string> error;
    std::optional<std::string> target;
    friend bool operator==(const OpRecord&, const OpRecord&) = default;
};

// If 300 records match and 100 are returned, `total` is 300 and `entries` has 100 items, which
// tells the client that more can be asked for.
struct OpPage {
    std::uint32_t total = 0;  // records matching the query, not the page size
    std::vector<OpRecord> entries;
    friend bool operator==(const OpPage&, const OpPage&) = default;
};

// Tag "kind": page (OpPage), one (OpRecord), done.
struct HistoryReply {
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    // OpPage comes first, so a default-built reply is an empty page with total 0 and not Done.
    std::variant<OpPage, OpRecord, Done> value;
    friend bool operator==(const HistoryReply&, const HistoryReply&) = default;
};

}  // namespace vd::ipc
