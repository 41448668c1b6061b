// Who may reach the preview: the socket owner read from the kernel's TCP
// tables, and the loopback rule.
#include "preview_access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vd::desktop {
namespace {

// Lines as /proc/net/tcp and tcp6 print them (each word of an address as it
// lies in memory: 127.0.0.1 is 0100007F on this machine's byte order).
constexpr const char* tcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:A1B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:D431 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:D432 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n";
constexpr const char* tcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:A1B2 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 4 1\n";

TEST(TcpSocketOwner, FindsThePeersSocketByBothEnds) {
    struct Case { const char* table; std::string peer; int peer_port; std::string ours; int our_port; std::optional<uid_t> uid; };
    const std::vector<Case> cases = {
        {tcp4, "127.0.0.1", 0xD431, "127.0.0.1", 0xA1B2, 1000},
        {tcp4, "127.0.0.1", 0xD432, "127.0.0.1", 0xA1B2, 65534},
        {tcp4, "127.0.0.1", 0xD431, "127.0.0.1", 0xA1B3, std::nullopt},  // another server's client
        {tcp4, "127.0.0.1", 0xA1B2, "0.0.0.0", 0, 0},                    // the listener itself
        {tcp4, "127.0.0.1", 0xD499, "127.0.0.1", 0xA1B2, std::nullopt},
        {tcp6, "::ffff:127.0.0.1", 0xD433, "::ffff:127.0.0.1", 0xA1B2, 1001},
        {tcp4, "not an address", 1, "127.0.0.1", 0xA1B2, std::nullopt},
        {tcp4, "127.0.0.1", 70000, "127.0.0.1", 0xA1B2, std::nullopt},
        {"", "127.0.0.1", 0xD431, "127.0.0.1", 0xA1B2, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcp_socket_owner(c.table, c.peer, c.peer_port, c.ours, c.our_port), c.uid)
            << c.peer << ":" << c.peer_port;
    }
}

TEST(Loopback, OnlyThisMachinesAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true}, {"127.3.2.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::2", false}, {"", false}, {"localhost", false},
    };
    for (const auto& [ip, loopback] : cases) EXPECT_EQ(is_loopback(ip), loopback) << ip;
}

}  // namespace
}  // namespace vd::desktop
