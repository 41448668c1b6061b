#pragma once
// A minimal empty registry hive of our own making: the base block, one bin
// with the root key and its security cell. Tests and new hives start from
// it and are filled through the registry layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"

namespace vd::platform {

// The bytes of an empty hive whose root key is named root_name (ASCII,
// at most 255 bytes; longer names are cut).
std::vector<std::uint8_t> empty_hive_image(std::string_view root_name = "ROOT");

// Writes an empty hive as a new file (never replaces one); host path.
vd::Status write_empty_hive(const std::string& host_path, std::string_view root_name = "ROOT");

}  // namespace vd::platform
