// A Recycle Bin information file is whatever a user left in the bin folder.
#include <cstddef>
#include <cstdint>

#include "vd/base/utf8.hpp"
#include "vd/recover/recycle_bin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info = vd::recover::parse_recycle_info({data, size});
    if (info && !vd::is_valid_utf8(info->original_path)) __builtin_trap();
    return 0;
}
