#pragma once
// Who may use veldrin-preview's bridge. Its commands run with the preview's
// rights, so only this user's programs on this machine may reach it: a peer
// must be a loopback socket whose owner (from /proc/net/tcp and tcp6) is our
// own uid (or root's), and must hold the session's token. No secret is put on a command
// line: the browser is opened on a private page (mode 0600) that sends it to
// /login with a one-time code, which is exchanged for the session.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::desktop {

// 127.0.0.0/8, ::1 and IPv4-mapped 127.x.
bool is_loopback(std::string_view ip);

// The uid owning the socket whose local end is the peer and whose remote end
// is ours, in the text of one /proc/net/tcp or tcp6 table; none when no line
// matches (or an address does not fit the table's family).
std::optional<uid_t> tcp_socket_owner(std::string_view table, std::string_view peer_ip, int peer_port,
                                      std::string_view our_ip, int our_port);

// The same from this system's two tables (the peer's socket may be IPv6 with
// an IPv4-mapped address).
std::optional<uid_t> loopback_peer_uid(const std::string& peer_ip, int peer_port, const std::string& our_ip,
                                       int our_port);

// `bytes` random bytes as lower-case hex (getrandom).
std::string random_hex(std::size_t bytes);

// Compares every byte whatever the first difference, so the time says nothing of the secret.
bool same_secret(std::string_view a, std::string_view b) noexcept;

// The page the browser is opened on: it goes on to `url` at once.
std::string redirect_page(std::string_view url);

// Writes `text` as a new file of mode 0600 in a new private folder under
// $XDG_RUNTIME_DIR (else /tmp); its path, or the system's text.
vd::Result<std::string, std::string> write_private_page(std::string_view name, std::string_view text);

}  // namespace vd::desktop
