#pragma once
// Payload of the reply uninstall: UninstallReply and its records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vd::ipc {

// One installed application.
struct AppDto {
    std::string id;
    std::string name;
    std::string publisher;
    std::string version;
    std::optional<std::string> install_location;
    std::optional<std::uint64_t> size_kb;  // kilobytes of 1,024 bytes
    std::optional<std::string> install_date;
    std::string scope;
    bool has_uninstaller = false;
    bool has_quiet = false;
    friend bool operator==(const AppDto&, const AppDto&) = default;
};

// The uninstall command that the desktop program runs.
struct CommandDto {
    std::string app_name;
    std::string program;
    std::string args;
    friend bool operator==(const CommandDto&, const CommandDto&) = default;
};

struct LeftoverDto {
    std::string id;
    std::string kind;
    std::string target;
    std::optional<std::string> value_name;  // set when the leftover is one registry value
    std::string confidence;
    std::uint64_t size = 0;
    std::string category;
    std::string why;
    friend bool operator==(const LeftoverDto&, const LeftoverDto&) = default;
};

struct LeftoversDto {
    std::string app_name;
    bool still_installed = false;
    std::vector<LeftoverDto> items;
    friend bool operator==(const LeftoversDto&, const LeftoversDto&) = default;
};

struct RemoveFailure {
    std::string id;
    std::string target;
    std::string reason;
    friend bool operator==(const RemoveFailure&, const RemoveFailure&) = default;
};

struct RemoveSummary {
    std::vector<std::string> removed;
    std::vector<RemoveFailure> failed;
    std::uint64_t bytes_freed = 0;
    std::optional<std::string> registry_backup_dir;
    friend bool operator==(const RemoveSummary&, const RemoveSummary&) = default;
};

// Tag "kind": apps, command (CommandDto), leftovers (LeftoversDto), removed
// (RemoveSummary).
struct UninstallReply {
    struct Apps {
        std::vector<AppDto> items;
        friend bool operator==(const Apps&, const Apps&) = default;
    };
    std::variant<Apps, CommandDto, LeftoversDto, RemoveSummary> value;
    friend bool operator==(const UninstallReply&, const UninstallReply&) = default;
};

}  // namespace vd::ipc
