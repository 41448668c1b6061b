#include "vd/platform/hive_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "vd/base/unique_fd.hpp"
#include "vd/base/os_error.hpp"

namespace vd::platform {
namespace {

constexpr std::size_t base_block_size = 0x1000;
constexpr std::size_t bin_size = 0x1000;
constexpr std::size_t bin_header_size = 0x20;
// 2026-01-01 00:00 UTC as FILETIME: a fixed stamp keeps the image reproducible.
constexpr std::uint64_t fixed_filetime = 134117856000000000ull;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

void append_sid(std::vector<std::uint8_t>& out, std::initializer_list<std::uint32_t> sub) {
    out.push_back(1);  // revision
    out.push_back(static_cast<std::uint8_t>(sub.size()));
    for (std::uint8_t a : {0, 0, 0, 0, 0, 5}) out.push_back(a);  // NT authority, big-endian
    for (std::uint32_t s : sub)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
}

// Self-relative descriptor: owner Administrators, group SYSTEM, and a DACL that
// gives SYSTEM and Administrators full control and Users read access, inherited
// by subkeys, which is what Windows puts on a hive's root.
std::vector<std::uint8_t> root_security_descriptor() {
    constexpr std::uint32_t key_all_access = 0xF003F, key_read = 0x20019;
    constexpr std::uint8_t container_inherit = 0x02;
    std::vector<std::uint8_t> owner, group, acl;
    append_sid(owner, {32, 544});
    append_sid(group, {18});

    struct Ace { std::uint32_t mask; std::vector<std::uint8_t> sid; };
    std::vector<Ace> aces(3);
    aces[0].mask = key_all_access, append_sid(aces[0].sid, {18});
    aces[1].mask = key_all_access, append_sid(aces[1].sid, {32, 544});
    aces[2].mask = key_read, append_sid(aces[2].sid, {32, 545});

    std::vector<std::uint8_t> body;
    for (const Ace& a : aces) {
        const std::size_t size = 8 + a.sid.size();
        body.push_back(0);  // ACCESS_ALLOWED_ACE_TYPE
        body.push_back(container_inherit);
        body.push_back(static_cast<std::uint8_t>(size));
        body.push_back(static_cast<std::uint8_t>(size >> 8));
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(a.mask >> (8 * i)));
        body.insert(body.end(), a.sid.begin(), a.sid.end());
    }
    const std::size_t acl_size = 8 + body.size();
    acl = {2, 0, static_cast<std::uint8_t>(acl_size), static_cast<std::uint8_t>(acl_size >> 8),
           static_cast<std::uint8_t>(aces.size()), 0, 0, 0};
    acl.insert(acl.end(), body.begin(), body.end());

    std::vector<std::uint8_t> sd(20, 0);
    sd[0] = 1;                                // revision
    put16(sd, 2, 0x8004);                     // self-relative, DACL present
    const std::uint32_t owner_at = 20;
    const std::uint32_t group_at = owner_at + static_cast<std::uint32_t>(owner.size());
    const std::uint32_t dacl_at = group_at + static_cast<std::uint32_t>(group.size());
    put32(sd, 4, owner_at);
    put32(sd, 8, group_at);
    put32(sd, 12, 0);  // no SACL
    put32(sd, 16, dacl_at);
    sd.insert(sd.end(), owner.begin(), owner.end());
    sd.insert(sd.end(), group.begin(), group.end());
    sd.insert(sd.end(), acl.begin(), acl.end());
    return sd;
}

std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

std::vector<std::uint8_t> empty_hive_image(std::string_view root_name) {
    if (root_name.size() > 255) root_name = root_name.substr(0, 255);
    std::vector<std::uint8_t> img(base_block_size + bin_size, 0);

    // Bin header.
    const std::size_t bin = base_block_size;
    std::memcpy(&img[bin], "hbin", 4);
    put32(img, bin + 4, 0);  // offset of this bin from the first
    put32(img, bin + 8, bin_size);
    put64(img, bin + 0x14, fixed_filetime);

    // Cell offsets count from the first bin.
    const std::uint32_t nk_off = bin_header_size;
    const std::size_t nk_size = align8(4 + 0x4C + root_name.size());
    const std::uint32_t sk_off = static_cast<std::uint32_t>(nk_off + nk_size);
    const std::vector<std::uint8_t> sd = root_security_descriptor();
    const std::size_t sk_size = align8(4 + 0x14 + sd.size());
    const std::uint32_t free_off = static_cast<std::uint32_t>(sk_off + sk_size);

    // Root key: KEY_HIVE_ENTRY | KEY_NO_DELETE | KEY_COMP_NAME.
    std::size_t c = bin + nk_off;
    put32(img, c, static_cast<std::uint32_t>(-static_cast<std::int32_t>(nk_size)));
    std::memcpy(&img[c + 4], "nk", 2);
    put16(img, c + 6, 0x2C);
    put64(img, c + 8, fixed_filetime);
    put32(img, c + 0x14, 0);           // parent: none
    put32(img, c + 0x20, 0xFFFFFFFF);  // no subkey list
    put32(img, c + 0x24, 0xFFFFFFFF);  // no volatile subkey list
    put32(img, c + 0x2C, 0xFFFFFFFF);  // no value list
    put32(img, c + 0x30, sk_off);
    put32(img, c + 0x34, 0xFFFFFFFF);  // no class name
    put16(img, c + 0x4C, static_cast<std::uint16_t>(root_name.size()));
    std::memcpy(&img[c + 0x50], root_name.data(), root_name.size());

    // Its security cell, the only one, linked to itself both ways.
    c = bin + sk_off;
    put32(img, c, static_cast<std::uint32_t>(-static_cast<std::int32_t>(sk_size)));
    std::memcpy(&img[c + 4], "sk", 2);
    put32(img, c + 8, sk_off);
    put32(img, c + 0xC, sk_off);
    put32(img, c + 0x10, 1);  // reference count
    put32(img, c + 0x14, static_cast<std::uint32_t>(sd.size()));
    std::memcpy(&img[c + 0x18], sd.data(), sd.size());

    // The rest of the bin is one free cell.
    put32(img, bin + free_off, static_cast<std::uint32_t>(bin_size - free_off));

    // Base block.
    std::memcpy(&img[0], "regf", 4);
    put32(img, 4, 1);  // primary sequence
    put32(img, 8, 1);  // secondary sequence: equal means a clean hive
    put64(img, 0x0C, fixed_filetime);
    put32(img, 0x14, 1);  // major version
    put32(img, 0x18, 5);  // minor version: lf and lh lists
    put32(img, 0x1C, 0);  // primary file
    put32(img, 0x20, 1);  // direct memory load
    put32(img, 0x24, nk_off);
    put32(img, 0x28, bin_size);
    put32(img, 0x2C, 1);  // clustering factor
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < 0x1FC; at += 4) sum ^= get32(img, at);
    // Windows reserves the sums 0 and ~0; neither can come out of this image,
    // but the rule costs nothing to keep.
    if (sum == 0) sum = 1;
    if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
    put32(img, 0x1FC, sum);
    return img;
}

vd::Status write_empty_hive(const std::string& host_path, std::string_view root_name) {
    const std::vector<std::uint8_t> img = empty_hive_image(root_name);
    vd::unique_fd fd(::open(host_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return vd::fail(vd::ErrorCode::io_error, os_error_text(errno));
    std::size_t done = 0;
    while (done < img.size()) {
        const ssize_t n = ::write(fd.get(), img.data() + done, img.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::unlink(host_path.c_str());
            return vd::fail(vd::ErrorCode::io_error, os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return vd::fail(vd::ErrorCode::io_error, os_error_text(errno));
    return vd::ok();
}

}  // namespace vd::platform
