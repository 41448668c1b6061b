#pragma once
// Registry backups in the registry editor's export form:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\App]
//   "Name"="text"
//   @="default value"
//   "Count"=dword:0000002a
//   "Path"=hex(2):25,00,...
//
// The file is UTF-16LE with a byte-order mark and CRLF line ends. Strings that
// would not come back byte for byte from the quoted form (no single final
// NUL, NULs inside, line breaks, invalid UTF-16) are written as hex(1).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/registry.hpp"

namespace vd::platform {

// The export text of `key` and everything below it (UTF-8, CRLF).
vd::Result<std::string> export_reg_text(Registry& registry, const RegKey& key);

// The file form of an export text: byte-order mark and UTF-16LE.
std::vector<std::uint8_t> reg_file_bytes(std::string_view text);
// Back to text; `invalid_format` without the UTF-16LE byte-order mark.
vd::Result<std::string> reg_file_text(std::span<const std::uint8_t> bytes);

// One key of a .reg text, as read back.
struct RegFileKey {
    std::string path;  // as written between the brackets
    bool remove = false;  // "[-path]": the key is to be deleted
    std::vector<RegValue> values;
    std::vector<std::string> removed_values;  // "name"=-
    friend bool operator==(const RegFileKey&, const RegFileKey&) = default;
};

// Reads a .reg text (version 5.00 header required). Errors `invalid_format`
// with the line number.
vd::Result<std::vector<RegFileKey>> parse_reg_text(std::string_view text);

}  // namespace vd::platform
