#pragma once
// Where the service keeps its files, and the small process facts every part
// of the service asks for. Stateless; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::service {

// VELDRIN_DATA_DIR as given; else `data` beside the executable when
// `portable.flag` lies there; else /var/lib/veldrin. Never creates it.
std::filesystem::path data_dir();

// The same rule for a given executable path and a given environment value,
// so tests need neither a real executable nor the process environment.
std::filesystem::path data_dir_from(const char* env_value,
                                    const std::optional<std::filesystem::path>& executable);

// `data` beside `executable` when a regular `portable.flag` lies there.
std::optional<std::filesystem::path> portable_data_dir(const std::filesystem::path& executable);

// The running program's own path, when the system can tell.
std::optional<std::filesystem::path> current_executable();

inline constexpr std::string_view kDefaultDataDir = "/var/lib/veldrin";

// Whether the service runs with root rights (effective uid 0).
bool is_elevated();

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
uint64_t unix_now();

// Exactly 36 bytes, each a hexadecimal digit or '-'.
bool is_uuid_like(std::string_view text);

}  // namespace vd::service
