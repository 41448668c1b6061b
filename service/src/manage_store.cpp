#include "manage_store.hpp"

#include "glue.hpp"
#include "vd/platform/system_info.hpp"

namespace vd::service {

uint32_t clamp_auto_days(uint32_t days) {
    if (days == 0) return 1;
    return days > 90 ? 90 : days;
}

ManageStore parse_manage_store(std::string_view text) {
    auto parsed = glue::parse_manage_store_json(text);
    ManageStore store = parsed ? std::move(*parsed) : ManageStore{};
    store.settings.auto_days = clamp_auto_days(store.settings.auto_days);
    return store;
}

ManageStore load_manage_store(const std::filesystem::path& file) {
    // Far larger than 20 log entries could make it; a bigger file is not ours.
    auto text = platform::read_small_file(file.c_str(), 4 << 20);
    if (!text) return parse_manage_store("");
    return parse_manage_store(*text);
}

}  // namespace vd::service
