#include "glue.hpp"

#include <cstdlib>

#include "text.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe.hpp"
#include "vd/json/json.hpp"
#include "vd/platform/system_info.hpp"
#include "vd/platform/wide_text.hpp"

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

namespace vd::service::glue {

ipc::Reply not_available_reply() {
    return ipc::error_reply(ErrorCode::internal, "Esta función todavía no está disponible en el servicio.");
}

// ---- history lines ----------------------------------------------------------------

std::string op_record_json(const ipc::OpRecord& record) {
    std::string out;
    ipc::write_op_record(record, out);
    return out;
}

Result<ipc::OpRecord> parse_op_record(std::string_view line) {
    auto record = ipc::read_op_record(line);
    if (!record) return fail(ErrorCode::bad_record, record.error().text());
    return std::move(*record);
}

// ---- management.json ---------------------------------------------------------------

Result<ManageStore> parse_manage_store_json(std::string_view text) {
    // The top level must be an object; its members may come in any order.
    json::Reader probe(text);
    if (probe.peek_ws() != '{') return fail(ErrorCode::bad_file, "management.json no es un objeto");
    auto store = json::read<ManageStore>(text);
    if (!store) return fail(ErrorCode::bad_file, store.error().text());
    return std::move(*store);
}

// ---- maintained installation and server -------------------------------------------

std::optional<std::string> server_url(const std::filesystem::path& data_dir) {
    if (const char* env = std::getenv("VELDRIN_SERVER")) {
        std::string_view trimmed = platform::trim_white_space(env);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // server.json: one JSON value (byte-order marks before it skipped) whose
    // `url` is a text that is not blank; anything else configures nothing.
    auto text = platform::read_small_file((data_dir / "server.json").c_str(), 64 * 1024);
    if (!text) return std::nullopt;
    std::string_view body = *text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    const std::string* url = nullptr;
    for (const auto& member : value->as_object()) {
        if (member.key != "url") continue;
        if (url != nullptr || !member.value.is_string()) return std::nullopt;  // repeated, or not a text
        url = &member.value.as_string();
    }
    if (url == nullptr) return std::nullopt;
    std::string_view trimmed = platform::trim_white_space(*url);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

ServerContact server_contact_state() { return ServerContact::not_contacted; }

}  // namespace vd::service::glue
