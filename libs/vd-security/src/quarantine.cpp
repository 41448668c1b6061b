#include "vd/security/quarantine.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "files.hpp"
#include "keystream.hpp"
#include "locate.hpp"
#include "quarantine_probe.hpp"
#include "stage_chain.hpp"
#include "vd/base/cores.hpp"
#include "vd/base/os_error.hpp"
#include "vd/base/test_hook.hpp"
#include "vd/json/json.hpp"
#include "vd/platform/unnamed_file.hpp"
#include "vd/platform/walk.hpp"
#include "vd/security/history.hpp"
#include "vd/security/scan.hpp"
#include "vd/security/settings.hpp"

VD_JSON_OBJECT_RECORD(vd::security::QuarantineMeta, "struct Meta", VD_JSON_FIELD(id), VD_JSON_FIELD(original_path),
                      VD_JSON_FIELD(threat), VD_JSON_FIELD(engine), VD_JSON_FIELD(sha256), VD_JSON_FIELD(size),
                      VD_JSON_FIELD(quarantined_at), VD_JSON_FIELD(key));

namespace vd::security {
namespace {
// Who owned the quarantined file and its permission bits, in a record beside
// the container: the metadata file stays exactly as other readers know it.
struct OwnerRecord {
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::uint64_t mode = 0;
};
}  // namespace
}  // namespace vd::security

VD_JSON_OBJECT_RECORD(vd::security::OwnerRecord, "struct Owner", VD_JSON_FIELD(uid), VD_JSON_FIELD(gid),
                      VD_JSON_FIELD(mode));

namespace vd::security {

namespace detail {
namespace {
vd::TestHook<QuarantineStage> quarantine_probe;
}  // namespace
void set_quarantine_probe(QuarantineProbe probe) noexcept { quarantine_probe.set(probe); }
}  // namespace detail

namespace {

void probe(detail::QuarantineStage stage) {
    detail::quarantine_probe(stage);
}

constexpr std::string_view text_bad_id = "identificador no válido";
constexpr std::string_view text_not_in_quarantine = "no existe en la cuarentena";
constexpr std::string_view text_bad_meta = "metadatos dañados";
constexpr std::string_view text_gone = "el archivo ya no existe";
constexpr std::string_view text_not_regular = "solo se ponen en cuarentena archivos normales";
constexpr std::string_view text_open_failed = "no se pudo abrir (¿en uso?): {}";
constexpr std::string_view text_not_removed = "no se pudo retirar el archivo original (¿está en uso?): {}";
constexpr std::string_view text_target_exists = "ya existe un archivo en la ruta original; muévelo y vuelve a intentarlo";
constexpr std::string_view text_bad_target = "ruta original no válida";
constexpr std::string_view text_bad_container = "archivo de cuarentena dañado";
constexpr std::string_view text_short_container = "failed to fill whole buffer";
constexpr std::string_view text_mismatch = "el contenido de la cuarentena no coincide con el original; no se restaura";
constexpr std::string_view text_not_listed = "esa detección ya no está en la lista; vuelve a analizar";
constexpr std::string_view text_excluded = "la ruta está excluida";
// The file's name led elsewhere when it was to be removed: something was swapped in.
constexpr std::string_view text_swapped = "el archivo cambió durante la operación";
constexpr std::string_view text_bad_key = "la clave de los metadatos no es válida";
constexpr std::string_view text_not_owner = "solo puedes restaurar archivos que eran tuyos";
constexpr std::string_view text_moved_out =
    "la carpeta de la ruta original ya no está donde se comprobó; no se restaura";

// A metadata file is a few hundred bytes; anything this large is not one.
constexpr std::size_t meta_read_limit = 1u << 20;
constexpr std::size_t id_bytes = 16;
constexpr std::size_t key_bytes = 32;
// A restored file whose owner is unknown is private to the owner of its folder.
constexpr mode_t restored_mode = 0600;
constexpr mode_t restored_dir_mode = 0755;
// Permission bits a restore gives back; set-id bits of a detected file are not.
constexpr mode_t restored_mode_bits = 0777;
constexpr std::size_t owner_read_limit = 4096;

vd::Unexpected<vd::Error> refuse(std::string_view text) {
    return vd::fail(vd::make_error(vd::ErrorCode::bad_request, std::string(text)));
}
vd::Unexpected<vd::Error> refuse_os(int err) { return refuse(vd::os_error_text(err)); }

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_sha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}
std::string finish_hex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return to_hex({digest, len});
}

// Lets the disk write what is ready while the next buffer is hashed and
// scrambled, so the final flush finds little left to do.
void start_writeback(int fd, std::uint64_t offset, std::size_t len) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

bool read_exact(int fd, unsigned char* buf, std::size_t len, int& err) {
    while (len > 0) {
        const ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n == 0 ? 0 : errno;
            return false;
        }
        buf += n, len -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t read_some(int fd, unsigned char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool fill_random(unsigned char* out, std::size_t len, int& err) {
    while (len > 0) {
        const ssize_t n = ::getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        out += n, len -= static_cast<std::size_t>(n);
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs that read as hex give a byte; a pair that does not is skipped and a
// last single character ignored, so an odd key still restores what it can.
std::optional<std::vector<unsigned char>> decode_key(std::string_view text) {
    std::vector<unsigned char> key;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi >= 0 && lo >= 0) key.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return key;
}

std::string container_name(std::string_view id) { return std::string(id) + ".vdq"; }
std::string meta_name(std::string_view id) { return std::string(id) + ".json"; }
std::string temp_name(std::string_view id) { return std::string(id) + ".tmp"; }
std::string owner_name(std::string_view id) { return std::string(id) + ".owner"; }

void remove_item_files(int qdir, std::string_view id) {
    ::unlinkat(qdir, temp_name(id).c_str(), 0);
    ::unlinkat(qdir, owner_name(id).c_str(), 0);
    ::unlinkat(qdir, container_name(id).c_str(), 0);
    ::unlinkat(qdir, meta_name(id).c_str(), 0);
}

vd::ipc::QuarantineItem item_of(QuarantineMeta meta) {
    return {std::move(meta.id), std::move(meta.original_path), std::move(meta.threat),
            std::move(meta.engine), meta.size, meta.quarantined_at};
}

// Opens the folder that holds `path`, creating what is missing on the way,
// every component without following a link and never leaving the drive's
// file system. Gives the folder and the host name of the last component.
struct TargetFolder {
    vd::unique_fd dir;
    std::string name;
};
vd::Result<TargetFolder> open_target_folder(const platform::DriveMap& drives, const platform::WinPath& path,
                                            bool create) {
    const platform::Drive* drive = drives.drive(path.drive);
    if (drive == nullptr) return refuse_os(ENOENT);
    vd::unique_fd dir(::open(drive->host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return refuse_os(errno);
    struct stat root_st {};
    if (::fstat(dir.get(), &root_st) != 0) return refuse_os(errno);
    dev_t dev = root_st.st_dev;
    const std::size_t folders = path.components.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        const std::string want(path.components[i]);
        auto name = platform::lookup_name(dir.get(), want);
        if (!name) {
            if (!create) return refuse_os(ENOENT);
            if (::mkdirat(dir.get(), want.c_str(), restored_dir_mode) != 0 && errno != EEXIST) return refuse_os(errno);
            name = platform::lookup_name(dir.get(), want);
            if (!name) return refuse_os(ENOENT);
        }
        platform::EntryStat st;
        if (const int err = platform::stat_entry(dir.get(), name->c_str(), dev, st); err != 0) return refuse_os(err);
        if (st.kind == platform::EntryKind::reparse) return refuse_os(ELOOP);
        if (st.kind != platform::EntryKind::folder) return refuse_os(ENOTDIR);
        vd::unique_fd next;
        if (const int err = platform::open_checked_subdir(dir.get(), name->c_str(), st, next); err != 0)
            return refuse_os(err == EXDEV || err == ESTALE ? ELOOP : err);
        dir = std::move(next);
        dev = st.dev;
    }
    const std::string last(path.components.back());
    std::string host_name = platform::lookup_name(dir.get(), last).value_or(last);
    return TargetFolder{std::move(dir), std::move(host_name)};
}

// Moves `from` onto `to` inside one folder, never replacing: a no-replace
// rename, or where the file system has none, a hard link and an unlink.
int move_no_replace(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    if (::linkat(dir, from, dir, to, 0) != 0) return errno;
    ::unlinkat(dir, from, 0);
    return 0;
}

// A file that has no name until it is complete, so a crash leaves nothing:
// O_TMPFILE where the file system has it, else the named `fallback` (swept
// at start when it is the quarantine's own).
struct PendingFile {
    vd::unique_fd fd;
    std::string named;  // the fallback's name, empty for an unnamed file
};
vd::Result<PendingFile> create_pending(int dir, const std::string& fallback, mode_t mode) {
    PendingFile out;
    if (const int err = platform::open_unnamed(dir, mode, out.fd); err == 0) return out;
    else if (err != EOPNOTSUPP) return refuse_os(err);
    // A stale file of an interrupted run is ours to replace; unlinkat removes
    // a link planted there, never what it points to.
    ::unlinkat(dir, fallback.c_str(), 0);
    out.fd.reset(::openat(dir, fallback.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.fd) return refuse_os(errno);
    out.named = fallback;
    return out;
}
// Gives the pending file the name `to` in `dir`, never replacing: 0 or errno.
int name_pending(PendingFile& file, int dir, const char* to) {
    if (file.named.empty()) return platform::link_unnamed(file.fd.get(), dir, to);
    struct stat mine {};
    if (::fstat(file.fd.get(), &mine) != 0) return errno;
    if (!platform::name_is(dir, file.named.c_str(), mine)) return ESTALE;
    if (const int err = move_no_replace(dir, file.named.c_str(), to); err != 0) return err;
    file.named.clear();
    return 0;
}
// Removes the named fallback, if any, while it is still this file.
void drop_pending(PendingFile& file, int dir) {
    if (!file.named.empty() && file.fd) {
        struct stat mine {};
        if (::fstat(file.fd.get(), &mine) == 0 && platform::name_is(dir, file.named.c_str(), mine))
            ::unlinkat(dir, file.named.c_str(), 0);
    }
    file.fd.reset();
    file.named.clear();
}

std::optional<OwnerRecord> read_owner_record(int qdir, std::string_view id) {
    auto read = files::read_file(qdir, owner_name(id), owner_read_limit);
    if (read.err != 0) return std::nullopt;
    auto record = vd::json::read<OwnerRecord>(read.bytes);
    if (!record || record->uid > UINT32_MAX - 1 || record->gid > UINT32_MAX - 1 || record->mode > 07777)
        return std::nullopt;
    return std::move(*record);
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {

// The keystream costs one SHA-256 compression per 32 bytes, more than the
// copy itself: a large buffer is shared among a few threads, each block
// depending only on its index.
void keystream_parts(std::span<const unsigned char> key, std::span<const unsigned char> in, unsigned char* out,
                     std::uint64_t offset) {
    constexpr std::size_t part_min = 256 * 1024;
    const std::size_t parts = std::min<std::size_t>({4, vd::usable_cores(), in.size() / part_min});
    if (parts < 2) return detail::xor_keystream(key, in, out, offset);
    // The split points fall on block edges; the first part may start mid-block.
    const std::size_t head = static_cast<std::size_t>((32 - offset % 32) % 32);
    const std::size_t share = (in.size() - head) / parts / 32 * 32;
    std::vector<std::thread> helpers;
    std::size_t at = head + share;
    for (std::size_t p = 1; p < parts; ++p) {
        const std::size_t len = p + 1 == parts ? in.size() - at : share;
        try {
            helpers.emplace_back([=] { detail::xor_keystream(key, in.subspan(at, len), out + at, offset + at); });
        } catch (const std::system_error&) {
            detail::xor_keystream(key, in.subspan(at, len), out + at, offset + at);
        }
        at += len;
    }
    detail::xor_keystream(key, in.first(head + share), out, offset);
    for (std::thread& t : helpers) t.join();
}

// Put and restore pass each buffer along read, hash, scramble and write
// stages; four buffers keep every stage fed.
constexpr std::size_t chain_buffers = 4;

detail::ChainSource read_from(int fd) {
    return [fd](unsigned char* data, std::size_t capacity, std::size_t& got) {
        const ssize_t n = read_some(fd, data, capacity);
        if (n < 0) return errno;
        got = static_cast<std::size_t>(n);
        return 0;
    };
}

int hash_piece(EVP_MD_CTX* sha, const detail::ChainPiece& p) {
    EVP_DigestUpdate(sha, p.data, p.size);
    return 0;
}

int scramble_piece(std::span<const unsigned char> key, const detail::ChainPiece& p) {
    keystream_parts(key, {p.data, p.size}, p.data, p.offset);
    return 0;
}

// `header`: the bytes before the content in the file.
int write_piece(int fd, std::uint64_t header, const detail::ChainPiece& p) {
    errno = 0;
    if (!files::write_all(fd, {reinterpret_cast<const char*>(p.data), p.size})) return errno != 0 ? errno : EIO;
    start_writeback(fd, header + p.offset, p.size);
    return 0;
}

}  // namespace

void apply_keystream(std::span<const unsigned char> key, std::span<unsigned char> buffer, std::uint64_t offset) {
    keystream_parts(key, buffer, buffer.data(), offset);
}

bool valid_item_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string render_quarantine_meta(const QuarantineMeta& meta) {
    std::string out;
    out.reserve(256 + meta.original_path.size());
    vd::json::write(out, meta);
    return out;
}

std::optional<QuarantineMeta> parse_quarantine_meta(std::string_view bytes) {
    auto meta = vd::json::read<QuarantineMeta>(bytes);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

vd::Result<QuarantineMeta> read_quarantine_meta(SecurityFolder& folder, std::string_view id) {
    if (!valid_item_id(id)) return refuse(text_bad_id);
    auto read = files::read_file(folder.quarantine_fd.get(), meta_name(id), meta_read_limit);
    if (read.err != 0) return refuse(text_not_in_quarantine);
    auto meta = parse_quarantine_meta(read.bytes);
    if (!meta) return refuse(text_bad_meta);
    return std::move(*meta);
}

std::optional<QuarantinedFacts> find_quarantined(SecurityFolder& folder, std::string_view id) {
    auto meta = read_quarantine_meta(folder, id);
    if (!meta) return std::nullopt;
    return QuarantinedFacts{std::move(meta->original_path), std::move(meta->threat), std::move(meta->engine)};
}

namespace {

// Quarantines the entry `name` of the open folder `parent`, which was seen as
// `seen_st`; `path` is its Windows text for the metadata.
vd::Result<vd::ipc::QuarantineItem> put_entry(SecurityFolder& folder, int parent, const std::string& name,
                                              const platform::EntryStat& seen_st, std::string_view path,
                                              std::string_view threat, std::string_view engine,
                                              std::uint64_t quarantined_at) {
    if (seen_st.kind != platform::EntryKind::file) return refuse(text_not_regular);
    std::array<unsigned char, id_bytes> id_raw{};
    std::array<unsigned char, key_bytes> key{};
    if (int err = 0; !fill_random(id_raw.data(), id_raw.size(), err) || !fill_random(key.data(), key.size(), err))
        return refuse(fmt::format("OS Error: {}", err));
    const std::string id = to_hex(id_raw);
    const int qdir = folder.quarantine_fd.get();

    // Opened once: everything below reads this descriptor, never the name again.
    vd::unique_fd source(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) {
        if (errno == ELOOP) return refuse(text_not_regular);
        return refuse(fmt::format(fmt::runtime(text_open_failed), vd::os_error_text(errno)));
    }
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) return refuse_os(errno);
    if (!S_ISREG(opened.st_mode)) return refuse(text_not_regular);
    if (opened.st_dev != seen_st.dev || opened.st_ino != seen_st.ino) return refuse(text_swapped);

    std::string sha256;
    std::uint64_t size = 0;
    auto pending = create_pending(qdir, temp_name(id), 0600);
    if (!pending) return vd::fail(std::move(pending).error());
    PendingFile& out = *pending;
    {
        auto fail_copy = [&](int err) {
            drop_pending(out, qdir);
            return refuse_os(err);
        };
        MdCtx sha = new_sha256();
        if (!sha) return fail_copy(ENOMEM);
        if (!files::write_all(out.fd.get(), {reinterpret_cast<const char*>(quarantine_magic.data()), quarantine_magic.size()}))
            return fail_copy(errno);
        ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        // Read, hash the plain bytes, scramble them in place, write: each on
        // its own thread, a buffer apart.
        const int fd = out.fd.get();
        const detail::ChainStage stages[] = {
            [&](const detail::ChainPiece& p) { return hash_piece(sha.get(), p); },
            [&](const detail::ChainPiece& p) { return scramble_piece(key, p); },
            [&](const detail::ChainPiece& p) {
                size += p.size;
                return write_piece(fd, quarantine_magic.size(), p);
            },
        };
        if (const int err = detail::run_chain(chain_buffers, quarantine_buffer_size, read_from(source.get()), stages))
            return fail_copy(err);
        if (::fdatasync(out.fd.get()) != 0) return fail_copy(errno);
        sha256 = finish_hex(sha.get());
    }
    probe(detail::QuarantineStage::put_before_link);

    QuarantineMeta meta{id, std::string(path), std::string(threat), std::string(engine),
                        sha256, size, quarantined_at, to_hex(key)};
    auto undo = [&](std::string text) {
        drop_pending(out, qdir);
        remove_item_files(qdir, id);
        return refuse(text);
    };
    if (const int err = name_pending(out, qdir, container_name(id).c_str()); err != 0)
        return undo(vd::os_error_text(err));
    out.fd.reset();
    {
        // Written before the metadata: an item never exists without its owner.
        std::string text;
        vd::json::write(text, OwnerRecord{opened.st_uid, opened.st_gid, opened.st_mode & 07777u});
        vd::unique_fd rec(
            ::openat(qdir, owner_name(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!rec) return undo(vd::os_error_text(errno));
        if (!files::write_all(rec.get(), text) || ::fsync(rec.get()) != 0) return undo(vd::os_error_text(errno));
    }
    {
        const std::string text = render_quarantine_meta(meta);
        vd::unique_fd rec(
            ::openat(qdir, meta_name(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!rec) return undo(vd::os_error_text(errno));
        if (!files::write_all(rec.get(), text) || ::fsync(rec.get()) != 0) return undo(vd::os_error_text(errno));
    }
    ::fsync(qdir);

    probe(detail::QuarantineStage::put_before_unlink);
    // The name goes only while it still leads to the file that was copied.
    // Removing a name needs no write permission on the file itself here, so
    // the file's own read-only bits are left alone.
    if (!platform::name_is(parent, name.c_str(), opened)) return undo(fmt::format(fmt::runtime(text_not_removed), text_swapped));
    if (::unlinkat(parent, name.c_str(), 0) != 0)
        return undo(fmt::format(fmt::runtime(text_not_removed), vd::os_error_text(errno)));
    return item_of(std::move(meta));
}

}  // namespace

vd::Result<vd::ipc::QuarantineItem> quarantine_put(SecurityFolder& folder, const platform::DriveMap& drives,
                                                   std::string_view path, std::string_view threat,
                                                   std::string_view engine, std::uint64_t quarantined_at) {
    detail::Located found;
    if (detail::locate_windows_path(drives, path, found) != 0) return refuse(text_gone);
    if (!found.parent) return refuse(text_not_regular);
    return put_entry(folder, found.parent.get(), found.name, found.st, platform::display_text(path), threat, engine,
                     quarantined_at);
}

vd::Result<vd::ipc::QuarantineItem> quarantine_put_seen(SecurityFolder& folder, const platform::DriveMap& drives,
                                                        const platform::SeenEntry& seen, std::string_view threat,
                                                        std::string_view engine, std::uint64_t quarantined_at) {
    vd::unique_fd parent;
    platform::EntryStat st;
    if (const int err = platform::reopen_seen(drives, seen, parent, st); err != 0)
        return refuse(err == ESTALE ? text_swapped : text_gone);
    return put_entry(folder, parent.get(), seen.name, st, platform::seen_path_text(seen), threat, engine,
                     quarantined_at);
}

void sweep_quarantine(SecurityFolder& folder) {
    const int qdir = folder.quarantine_fd.get();
    platform::DirStream list(vd::unique_fd(::openat(qdir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!list.valid()) return;
    std::vector<std::string> stale;
    while (const dirent* e = list.next()) {
        const std::string_view name(e->d_name);
        const std::size_t dot = name.find('.');
        if (dot != 32 || !valid_item_id(name.substr(0, 32))) continue;
        const std::string_view ext = name.substr(32);
        // A container or owner record without metadata was left by a put that
        // never finished: it is no item, and nothing else will remove it.
        if (ext == ".tmp") stale.emplace_back(name);
        else if ((ext == ".vdq" || ext == ".owner") &&
                 ::faccessat(qdir, meta_name(name.substr(0, 32)).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
            stale.emplace_back(name);
    }
    for (const std::string& name : stale) ::unlinkat(qdir, name.c_str(), 0);
}

std::vector<vd::ipc::QuarantineItem> list_quarantine(SecurityFolder& folder) {
    std::vector<vd::ipc::QuarantineItem> items;
    vd::unique_fd dir(::openat(folder.quarantine_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return items;
    platform::DirStream list(std::move(dir));
    if (!list.valid()) return items;
    while (const dirent* e = list.next()) {
        std::string_view name(e->d_name);
        if (!name.ends_with(".json")) continue;
        name.remove_suffix(5);
        auto meta = read_quarantine_meta(folder, name);
        if (meta) items.push_back(item_of(std::move(*meta)));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.quarantined_at > b.quarantined_at; });
    return items;
}

vd::Status restore_quarantined(SecurityFolder& folder, const platform::DriveMap& drives, std::string_view id,
                               std::optional<uid_t> required_owner) {
    const auto facts = find_quarantined(folder, id);
    auto meta = read_quarantine_meta(folder, id);
    if (!meta) return vd::fail(std::move(meta).error());
    const int qdir = folder.quarantine_fd.get();
    const auto owner = read_owner_record(qdir, id);
    if (required_owner && (!owner || owner->uid != *required_owner)) return refuse(text_not_owner);

    auto parsed = platform::parse_win_path(meta->original_path);
    if (!parsed || parsed->components.empty()) return refuse(text_bad_target);
    detail::Located present;
    if (detail::locate_windows_path(drives, meta->original_path, present) == 0) return refuse(text_target_exists);

    auto target = open_target_folder(drives, *parsed, true);
    if (!target) return vd::fail(std::move(target).error());
    const int dir = target->dir.get();
    if (struct stat st {}; ::fstatat(dir, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return refuse(text_target_exists);
    struct stat dir_st {};
    if (::fstat(dir, &dir_st) != 0) return refuse_os(errno);

    const auto key = decode_key(meta->key);
    if (!key) return refuse(text_bad_key);

    vd::unique_fd container(::openat(qdir, container_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!container) return refuse_os(errno);
    std::array<unsigned char, quarantine_magic.size()> magic{};
    if (int err = 0; !read_exact(container.get(), magic.data(), magic.size(), err))
        return err == 0 ? refuse(text_short_container) : refuse_os(err);
    if (std::memcmp(magic.data(), quarantine_magic.data(), magic.size()) != 0)
        return refuse(text_bad_container);

    // Private until it is verified and has its owner and mode.
    auto pending = create_pending(dir, fmt::format(".veldrin-restore-{}.tmp", id), restored_mode);
    if (!pending) return vd::fail(std::move(pending).error());
    PendingFile& out = *pending;
    auto fail_restore = [&](std::string text) {
        drop_pending(out, dir);
        return refuse(text);
    };
    MdCtx sha = new_sha256();
    if (!sha) return fail_restore(vd::os_error_text(ENOMEM));
    ::posix_fadvise(container.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Read, unscramble in place, hash the plain bytes, write: each on its
    // own thread, a buffer apart.
    const int fd = out.fd.get();
    const detail::ChainStage stages[] = {
        [&](const detail::ChainPiece& p) { return scramble_piece(*key, p); },
        [&](const detail::ChainPiece& p) { return hash_piece(sha.get(), p); },
        [&](const detail::ChainPiece& p) { return write_piece(fd, 0, p); },
    };
    if (const int err = detail::run_chain(chain_buffers, quarantine_buffer_size, read_from(container.get()), stages))
        return fail_restore(vd::os_error_text(err));
    probe(detail::QuarantineStage::restore_written);
    if (::fdatasync(out.fd.get()) != 0) return fail_restore(vd::os_error_text(errno));
    // The hash of what was written, taken in the same pass: the bytes on the
    // descriptor are the bytes that were hashed.
    if (finish_hex(sha.get()) != meta->sha256) return fail_restore(std::string(text_mismatch));

    // The owner and mode it had; unknown, it belongs to whoever owns the folder and stays private.
    const uid_t uid = owner ? static_cast<uid_t>(owner->uid) : dir_st.st_uid;
    const gid_t gid = owner ? static_cast<gid_t>(owner->gid) : dir_st.st_gid;
    const mode_t mode = owner ? static_cast<mode_t>(owner->mode) & restored_mode_bits : restored_mode;
    if (::fchown(out.fd.get(), uid, gid) != 0 && errno != EPERM) return fail_restore(vd::os_error_text(errno));
    if (::fchmod(out.fd.get(), mode) != 0) return fail_restore(vd::os_error_text(errno));

    probe(detail::QuarantineStage::restore_before_move);
    // The folder must still be the one the original path leads to: one moved
    // out of the installation meanwhile gets nothing.
    {
        auto again = open_target_folder(drives, *parsed, false);
        struct stat now {};
        if (!again || ::fstat(again->dir.get(), &now) != 0 || now.st_dev != dir_st.st_dev ||
            now.st_ino != dir_st.st_ino)
            return fail_restore(std::string(text_moved_out));
    }
    if (const int err = name_pending(out, dir, target->name.c_str()); err != 0)
        return fail_restore(err == EEXIST ? std::string(text_target_exists)
                            : err == ESTALE ? std::string(text_swapped)
                                            : vd::os_error_text(err));
    ::fsync(dir);
    out.fd.reset();
    container.reset();

    ::unlinkat(qdir, container_name(id).c_str(), 0);
    ::unlinkat(qdir, owner_name(id).c_str(), 0);
    ::unlinkat(qdir, meta_name(id).c_str(), 0);
    append_security_history(folder, "restored", meta->original_path, facts ? facts->threat : "",
                            facts ? facts->engine : "", "manual");
    return {};
}

vd::Status delete_quarantined(SecurityFolder& folder, std::string_view id) {
    const auto facts = find_quarantined(folder, id);
    auto meta = read_quarantine_meta(folder, id);
    if (!meta) return vd::fail(std::move(meta).error());
    if (::unlinkat(folder.quarantine_fd.get(), container_name(id).c_str(), 0) != 0) return refuse_os(errno);
    ::unlinkat(folder.quarantine_fd.get(), owner_name(id).c_str(), 0);
    if (::unlinkat(folder.quarantine_fd.get(), meta_name(id).c_str(), 0) != 0) return refuse_os(errno);
    append_security_history(folder, "deleted", facts ? facts->original_path : "", facts ? facts->threat : "",
                            facts ? facts->engine : "", "manual");
    return {};
}

void mark_detection_state(SecurityState& state, std::string_view id, vd::ipc::DetectionState to) {
    std::lock_guard scan(state.scan_status()->lock);
    std::lock_guard alerts(state.realtime_events_lock);
    for (auto& d : state.scan_status()->progress.detections)
        if (d.id == id) d.state = to;
    for (auto& d : state.realtime_events)
        if (d.id == id) d.state = to;
}

vd::ipc::QuarantineResult quarantine_detection(SecurityState& state, const platform::DriveMap& drives,
                                               const std::vector<std::string>& ids) {
    using vd::ipc::DetectionState;
    vd::ipc::QuarantineResult result;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (!seen.insert(id).second) continue;
        std::optional<vd::ipc::Detection> found;
        std::optional<platform::SeenEntry> seen;  // the file it was found on
        {
            std::lock_guard scan(state.scan_status()->lock);
            for (const auto& d : state.scan_status()->progress.detections)
                if (d.id == id) {
                    found = d;
                    if (auto it = state.scan_status()->seen.find(id); it != state.scan_status()->seen.end())
                        seen = it->second;
                    break;
                }
            if (!found) {
                std::lock_guard alerts(state.realtime_events_lock);
                for (const auto& d : state.realtime_events)
                    if (d.id == id) {
                        found = d;
                        if (auto it = state.realtime_seen.find(id); it != state.realtime_seen.end()) seen = it->second;
                        break;
                    }
            }
        }
        if (!found) {
            result.failed.push_back({id, std::string(text_not_listed)});
            continue;
        }
        if (path_is_excluded(exclusion_roots(state.folder()), found->path)) {
            result.failed.push_back({id, std::string(text_excluded)});
            continue;
        }
        // What a walk found is acted on by its identity, never by a new reading of its text.
        auto put = seen ? quarantine_put_seen(state.folder(), drives, *seen, found->threat, found->engine, unix_now())
                        : quarantine_put(state.folder(), drives, found->path, found->threat, found->engine, unix_now());
        if (put) {
            mark_detection_state(state, id, DetectionState::quarantined);
            append_security_history(state.folder(), "quarantined", found->path, found->threat, found->engine,
                                    "manual");
            result.done.push_back(id);
            continue;
        }
        // A second attempt on a file already in the quarantine finds nothing
        // to move; the record keeps saying where the file went.
        if (found->state != DetectionState::quarantined) {
            mark_detection_state(state, id, DetectionState::failed);
            append_security_history(state.folder(), "failed", found->path, found->threat, found->engine, "manual");
        }
        result.failed.push_back({id, std::move(put).error().message});
    }
    return result;
}

vd::ipc::QuarantineResult op_quarantine(SecurityState& state, const platform::DriveMap& drives,
                                        const std::vector<std::string>& ids) {
    return quarantine_detection(state, drives, ids);
}

vd::ipc::SecurityReply::QuarantineList op_quarantine_list(SecurityState& state) {
    return {list_quarantine(state.folder())};
}

vd::Status op_restore(SecurityState& state, const platform::DriveMap& drives, std::string_view id,
                      std::optional<uid_t> required_owner) {
    return restore_quarantined(state.folder(), drives, id, required_owner);
}

vd::Status op_delete_quarantined(SecurityState& state, std::string_view id) {
    return delete_quarantined(state.folder(), id);
}

}  // namespace vd::security
