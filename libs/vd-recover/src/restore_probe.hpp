#pragma once
// A hook the restore calls after each file's content is written and before
// it is checked to still lie where the destination was checked, with the
// item's id. Tests use it to move the folder at exactly that moment; the
// programs never set it.

#include <string_view>

#include "vd/base/test_hook.hpp"

namespace vd::recover::detail {

inline vd::TestHook<std::string_view> restore_probe;

}  // namespace vd::recover::detail
