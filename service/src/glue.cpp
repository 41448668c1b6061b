#include "glue.hpp"

#include <cstdlib>

#include "text.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe.hpp"
#include "vd/json/json.hpp"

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
    return ipc::error_reply("internal", "Esta función todavía no está disponible en el servicio.");
}

// ---- history lines ----------------------------------------------------------------

std::string op_record_json(const ipc::OpRecord& record) {
    std::string out;
    ipc::write_op_record(record, out);
    return out;
}

Result<ipc::OpRecord> parse_op_record(std::string_view line) {
    auto record = ipc::read_op_record(line);
    if (!record) return fail("bad_record", record.error().text());
    return std::move(*record);
}

// ---- management.json ---------------------------------------------------------------

Result<ManageStore> parse_manage_store_json(std::string_view text) {
    // The top level must be an object; its members may come in any order.
    json::Reader probe(text);
    if (probe.peek_ws() != '{') return fail("bad_file", "management.json no es un objeto");
    auto store = json::read<ManageStore>(text);
    if (!store) return fail("bad_file", store.error().text());
    return std::move(*store);
}

// ---- maintained installation and server -------------------------------------------

// Waiting for the server connection; until then only the variable counts.
std::optional<std::string> server_url(const std::filesystem::path&) {
    const char* env = std::getenv("VELDRIN_SERVER");
    if (!env) return std::nullopt;
    std::string_view trimmed = platform::trim_white_space(env);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}
ServerContact server_contact_state() { return ServerContact::not_contacted; }

}  // namespace vd::service::glue
