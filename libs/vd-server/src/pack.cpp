/*
 * Asks the server for the security pack with a signed POST that states which version is already
 * held. The steps run under one lock from taking the target to reading the reply, so downloads on
 * the same connection follow one another.
 */
#include "vd/server/pack.hpp"

#include <fmt/format.h>

#include "vd/json/describe.hpp"

namespace {
struct PackReply {
    std::optional<std::string> pack;
    std::optional<std::uint64_t> version;  // announced by the server, not used
};
}  // namespace

template <>
struct vd::json::Describe<PackReply> {
    static constexpr std::string_view name = "struct PackReply";
    static constexpr bool array_form = false;
    static constexpr auto fields =
        vd::json::fields(field("pack", &PackReply::pack), field("version", &PackReply::version));
};

namespace vd::server {

// Version 7 gives {"have":7}; without one the field is sent as null rather than left out. The
// doubled braces are fmt's escape for literal ones.
std::string pack_request_body(std::optional<std::uint64_t> have) {
    return have ? fmt::format("{{\"have\":{}}}", *have) : std::string("{\"have\":null}");
}

// An empty optional is a successful reply without a pack, distinct from the fault for a body that
// does not parse.
ServerResult<std::optional<std::string>> read_pack_reply(std::string_view body) {
    auto parsed = json::read<PackReply>(body);
    if (!parsed) return fault(Fault::body_unreadable, unreadable_body_text);
    return std::move(parsed->pack);
}

ServerResult<std::optional<std::string>> fetch_security_pack(ServerConnection& conn,
                                                             std::optional<std::uint64_t> have) {
    std::lock_guard lock(conn.pack_download_lock);
    auto target = VD_TRY(conn.server_agent());
    const DeviceKey* key = conn.device_key();
    if (key == nullptr) return vd::fail(*conn.key_error());  // never unsigned
    auto outcome = signed_post(target, kPackPath, pack_request_body(have), *key, key->device_id());
    // Noted before the error return, so failed requests also update the contact state.
    conn.note_contact(target.generation, outcome.answered);
    if (!outcome.body) return vd::fail(std::move(outcome.body).error());
    return read_pack_reply(*outcome.body);
}

}  // namespace vd::server
