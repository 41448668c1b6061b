#pragma once
// A hook the restore calls after each file's content is written and before
// it is checked to still lie where the destination was checked, with the
// item's id. Tests use it to move the folder at exactly that moment; the
// programs never set it.

#include <string_view>

namespace vd::recover::detail {

using RestoreProbe = void (*)(std::string_view id);
void set_restore_probe(RestoreProbe probe) noexcept;

}  // namespace vd::recover::detail
