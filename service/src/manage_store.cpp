#include "manage_store.hpp"

#include "vd/ipc/describe.hpp"
#include "vd/json/json.hpp"
#include "vd/platform/system_info.hpp"

// management.json as the state builder reads it; its nested records are the
// protocol's own descriptions.
template <>
struct vd::json::Describe<vd::service::ManageStore> {
    using T = vd::service::ManageStore;
    static constexpr std::string_view name = "struct ManageStore";
    static constexpr auto fields = vd::json::fields(
        defaulted("settings", &T::settings), field("anchor_at", &T::anchor_at), field("last_auto_at", &T::last_auto_at),
        defaulted("last_auto_freed", &T::last_auto_freed), defaulted("log", &T::log));
    static constexpr bool array_form = false;
};

namespace vd::service {

uint32_t clamp_auto_days(uint32_t days) {
    if (days == 0) return 1;
    return days > 90 ? 90 : days;
}

Result<ManageStore> parse_manage_store_json(std::string_view text) {
    // The top level must be an object; its members may come in any order.
    json::Reader probe(text);
    if (probe.peek_ws() != '{') return fail(ErrorCode::bad_file, "management.json no es un objeto");
    auto store = json::read<ManageStore>(text);
    if (!store) return fail(ErrorCode::bad_file, store.error().text());
    return std::move(*store);
}

ManageStore parse_manage_store(std::string_view text) {
    auto parsed = parse_manage_store_json(text);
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
