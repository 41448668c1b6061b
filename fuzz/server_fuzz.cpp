// What the server connection reads from outside: the server's error bodies,
// the signature-pack reply, server.json, the address text and the
// transport's error text. None of it may crash the service, and the address
// rule must hold for every input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vd/server/address.hpp"
#include "vd/server/agent.hpp"
#include "vd/server/pack.hpp"

namespace {

bool local_authority(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find('/'));
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!authority.starts_with(host)) continue;
        std::string_view port = authority.substr(host.size());
        if (port.empty()) return true;
        if (port.front() != ':' || port.size() < 2) return false;
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return false;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)vd::server::parse_error_body(text);
    (void)vd::server::read_pack_reply(text);
    (void)vd::server::read_server_file(text);
    (void)vd::server::classify_connection_error("https://srv.example", text);

    if (auto url = vd::server::validate_server_url(text)) {
        const std::string& u = *url;
        // Accepted: https, or plain http to this machine only, with nothing blank
        // or invisible anywhere, and normalizing again changes nothing.
        if (u.starts_with("http://")) {
            if (!local_authority(std::string_view(u).substr(7))) __builtin_trap();
        } else if (!u.starts_with("https://")) {
            __builtin_trap();
        }
        for (unsigned char c : u)
            if (c <= 0x20 || c == 0x7F) __builtin_trap();
        auto again = vd::server::validate_server_url(u);
        if (!again || *again != u) __builtin_trap();
        // What server.json would hold reads back as the same address.
        auto stored = vd::server::read_server_file(vd::server::server_file_text(u));
        if (!stored || *stored != u) __builtin_trap();
    }
    return 0;
}
