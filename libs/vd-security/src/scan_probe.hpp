#pragma once
// A hook the scan walk calls before it scans each file, with the file's
// path. Tests use it to hold a running scan at a known file; the programs
// never set it.

#include <string_view>

namespace vd::security::detail {

using FileProbe = void (*)(std::string_view path);
void set_scan_file_probe(FileProbe probe) noexcept;

}  // namespace vd::security::detail
