/*
 * Finds which user owns the other end of a TCP connection on this machine, and provides the pieces
 * for handing a secret to a browser through a file. The owner lookup reads the kernel's socket
 * tables as text: both ends are put into the tables' own hex spelling, and the row holding that
 * pair gives the uid. The table parser takes its text as an argument, so it works without touching
 * /proc; loopback_peer_uid supplies the real tables. The remaining functions make random hex,
 * compare secrets, build a redirect page and write a page to a new file. They share no state, and
 * a caller combines them.
 */
#include "preview_access.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vd/base/os_error.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::desktop {

namespace {

// An address as the kernel prints it in its tables: each 32-bit word of the
// address as it lies in memory, in upper-case hex.
std::optional<std::string> table_address(std::string_view ip, int family) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(ip);
    unsigned char raw[16] = {};
    if (::inet_pton(family, text.c_str(), raw) != 1) return std::nullopt;
    const std::size_t words = family == AF_INET ? 1 : 4;
    std::string out;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        std::memcpy(&word, raw + 4 * w, 4);
        out += fmt::format("{:08X}", word);
    }
    return out;
}

// Reads to the end of the stream without asking for a size, as /proc files report none. A file
// that cannot be opened gives an empty string, in which no row can match.
std::string read_all(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool is_loopback(std::string_view ip) {
    if (ip == "::1") return true;
    if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
    unsigned char raw[4];
    return ::inet_pton(AF_INET, std::string(ip).c_str(), raw) == 1 && raw[0] == 127;
}

std::optional<uid_t> tcp_socket_owner(std::string_view table, std::string_view peer_ip, int peer_port,
                                      std::string_view our_ip, int our_port) {
    // The peer's spelling picks the family for both addresses, so a mixed pair fails to convert
    // and ends in no owner.
    const int family = peer_ip.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
    const auto peer = table_address(peer_ip, family);
    const auto ours = table_address(our_ip, family);
    if (!peer || !ours || peer_port < 0 || peer_port > 65535 || our_port < 0 || our_port > 65535) return std::nullopt;
    // The row wanted is the peer's own, so the peer is its local end and we are its remote end.
    // Port 8080 is written as 1F90.
    const std::string local = fmt::format("{}:{:04X}", *peer, peer_port);
    const std::string remote = fmt::format("{}:{:04X}", *ours, our_port);
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        const auto fields = platform::split_white_space(table.substr(start, end - start));
        start = end + 1;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        if (fields.size() < 8 || fields[1] != local || fields[2] != remote) continue;
        uid_t uid = 0;
        // The bound is tested before the multiplication, so uid is at most 100000000 there and the
        // result at most 1000000009, which fits 32 bits. A longer number or a non-digit gives no
        // owner instead of a wrong one.
        for (char c : fields[7]) {
            if (c < '0' || c > '9' || uid > 100000000) return std::nullopt;
            uid = uid * 10 + static_cast<uid_t>(c - '0');
        }
        return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(const std::string& peer_ip, int peer_port, const std::string& our_ip,
                                       int our_port) {
    if (peer_ip.find(':') == std::string::npos) {
        if (auto uid = tcp_socket_owner(read_all("/proc/net/tcp"), peer_ip, peer_port, our_ip, our_port)) return uid;
        // A client's IPv6 socket that reached our IPv4 address.
        return tcp_socket_owner(read_all("/proc/net/tcp6"), "::ffff:" + peer_ip, peer_port,
                                our_ip.find(':') == std::string::npos ? "::ffff:" + our_ip : our_ip, our_port);
    }
    // An IPv6 peer can stand only in the tcp6 table.
    return tcp_socket_owner(read_all("/proc/net/tcp6"), peer_ip, peer_port, our_ip, our_port);
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked for, so each round fills the rest from
        // `got` on.
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // no randomness: no safe secret to hand out
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned so that both halves index 0 to 15: 0x3F becomes "3f", and
    // the text is twice as long as `bytes`.
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in diff and are never cleared: 'a' against 'c' leaves 0x02 whatever
    // follows. Only a difference in length returns early.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string redirect_page(std::string_view url) {
    // The address holds only hex and URL punctuation; nothing in it needs escaping.
    return fmt::format(
        "<!doctype html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>Veldrin</title></head>\n"
        "<body><p>Abriendo Veldrin… Si no se abre, <a href=\"{0}\">pulsa aquí</a>.</p></body></html>\n",
        url);
}

vd::Result<std::string, std::string> write_private_page(std::string_view name, std::string_view text) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = (runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : std::string("/tmp")) +
                         "/veldrin-preview-XXXXXX";
    // mkdtemp writes the chosen name over the X's in `folder` itself, so the path can be built
    // only after it.
    if (::mkdtemp(folder.data()) == nullptr) return vd::fail(vd::os_error(errno, folder));
    const std::string path = folder + "/" + std::string(name);
    // O_EXCL makes the open fail if the name already exists, so the text never lands in a file
    // made by someone else.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return vd::fail(vd::os_error(errno, path));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return vd::fail(vd::os_error(errno, path));
        // A short write goes on from where it stopped: after 4 of 10 bytes, the next call offers
        // the last 6.
        done += static_cast<std::size_t>(n);
    }
    return path;
}

}  // namespace vd::desktop
