/*
 * Walks a folder tree through directory descriptors instead of path strings, so that a folder
 * swapped for a link or a mount during the walk is noticed and not entered. stat_entry classifies
 * a name without following it, open_checked_subdir opens a folder and confirms its device and
 * inode, and walk_tree repeats the pair level by level on its own stack while a visitor is told of
 * the entries. The device and inode pairs recorded on the way let reopen_seen go down to an entry
 * again and refuse if a step has changed. walk_tree hands path text to the visitor but opens
 * nothing by it.
 */
#include "vd/platform/walk.hpp"

#include "vd/platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "vd/base/os_error.hpp"
#include "vd/base/utf8.hpp"

namespace vd::platform {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Some file systems (tmpfs, btrfs) keep any 64-bit second count a user sets,
// far beyond what 100 ns units can hold: those times saturate.
std::int64_t to_100ns(std::int64_t sec, std::int64_t nsec) noexcept {
    constexpr std::int64_t ticks = 10'000'000;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // The bounds leave room for a whole second, so adding the nanosecond part cannot overflow: the
    // largest second count multiplied is 922337203684. As an ordinary case, 1 s and 500 ns give
    // 10000005.
    if (sec > (max - ticks) / ticks) return max;
    if (sec < (min + ticks) / ticks) return min;
    return sec * ticks + nsec / 100;
}

// What the walk needs of an entry, from statx: a bind mount of a folder of the
// same file system keeps st_dev, so only the kernel's mount-root attribute
// tells every mount point. Where statx or the attribute is missing (old
// kernels, old seccomp filters), the device comparison is all there is.
struct Seen {
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_100ns = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool mount_root = false;
};

// Returns 0 or an errno value, and fills out only on success. With AT_EMPTY_PATH and an empty name
// it examines dir_fd itself.
int see(int dir_fd, const char* name, int flags, Seen& out) noexcept {
    struct statx stx;
    if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME,
                &stx) == 0) {
        out.mode = stx.stx_mode;
        out.size = stx.stx_size;
        out.mtime_100ns = to_100ns(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
        out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        out.ino = stx.stx_ino;
        out.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return 0;
    }
    // These two can mean that statx itself is missing or blocked, so the older call is tried; any
    // other error is returned as the answer.
    if (errno != ENOSYS && errno != EPERM) return errno;
    struct stat st;
    if (::fstatat(dir_fd, name, &st, flags) != 0) return errno;
    out.mode = st.st_mode;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_100ns = to_100ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.mount_root = false;
    return 0;
}

}  // namespace

int stat_entry(int dir_fd, const char* name, dev_t parent_dev, EntryStat& out) noexcept {
    Seen seen;
    if (const int err = see(dir_fd, name, AT_SYMLINK_NOFOLLOW, seen); err != 0) return err;
    out.size = seen.size;
    out.mtime_100ns = seen.mtime_100ns;
    out.dev = seen.dev;
    out.ino = seen.ino;
    // The link and mount tests come first, so a bind-mounted file or folder is a reparse point
    // even on the parent's device. A folder on another device becomes one as well, which catches
    // such mounts when mount_root is unknown.
    if (S_ISLNK(seen.mode) || seen.mount_root) out.kind = EntryKind::reparse;
    else if (S_ISDIR(seen.mode)) out.kind = seen.dev == parent_dev ? EntryKind::folder : EntryKind::reparse;
    else out.kind = EntryKind::file;
    return 0;
}

int open_checked_subdir(int dir_fd, const char* name, const EntryStat& expected,
                        unique_fd& out) noexcept {
    unique_fd fd{::openat(dir_fd, name, dir_flags)};
    if (!fd) return errno;
    Seen seen;
    // The open descriptor is examined, not the name, so the folder checked is the very one handed
    // out.
    if (const int err = see(fd.get(), "", AT_EMPTY_PATH, seen); err != 0) return err;
    // Inode numbers mean something only within one device, so the device is compared first: EXDEV
    // is a crossing, ESTALE a different folder under the same name. out is untouched until both
    // match.
    if (seen.dev != expected.dev || seen.mount_root) return EXDEV;
    if (seen.ino != expected.ino) return ESTALE;
    out = std::move(fd);
    return 0;
}

Result<unique_fd> open_dir_at(int dir_fd, const char* name) {
    unique_fd fd{::openat(dir_fd, name, dir_flags)};
    if (!fd) return fail(ErrorCode::io_error, os_error(errno, "no se pudo abrir la carpeta"));
    return fd;
}

std::optional<std::string> lookup_name(int dir_fd, std::string_view name) {
    // A NUL inside the name would end it early in c_str() and could match a different entry.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string exact{name};
    struct stat st;
    // An exact name wins over names that only match by Windows rules; among those the first one
    // listed is taken.
    if (::fstatat(dir_fd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    // A fresh open file description, so the caller's own listing keeps its place.
    DirStream dir{unique_fd{::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}};
    while (const dirent* e = dir.next())
        if (vd::same_windows_name(e->d_name, name)) return std::string{e->d_name};
    return std::nullopt;
}

std::int64_t now_100ns() noexcept {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return to_100ns(t.tv_sec, t.tv_nsec);
}

DirStream::DirStream(unique_fd dir) noexcept {
    if (!dir) return;
    dir_ = ::fdopendir(dir.get());
    // fdopendir takes over the descriptor on success only; after a failure dir still owns it and
    // closes it.
    if (dir_ != nullptr) dir.release();
}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
    if (this != &other) {
        if (dir_ != nullptr) ::closedir(dir_);
        dir_ = other.dir_;
        other.dir_ = nullptr;
    }
    return *this;
}

DirStream::~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
}

int DirStream::fd() const noexcept { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

// The entry lies in the stream's own buffer, so it must be used or copied before the next call or
// the close.
const dirent* DirStream::next() noexcept {
    if (dir_ == nullptr) return nullptr;
    while (const dirent* e = ::readdir(dir_)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        return e;
    }
    return nullptr;
}

void append_win_name(std::string& out, std::string_view host_name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Start of the run not yet copied. A byte that needs escaping ends the run: a\b becomes a%5Cb,
    // since backslash is 0x5C. Left alone, it would read as a folder separator in a Windows path.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < host_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(host_name[i]);
        if (c != '\\' && c >= 0x20 && c != 0x7F) continue;
        append_display_text(out, host_name.substr(plain, i - plain));
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        plain = i + 1;
    }
    append_display_text(out, host_name.substr(plain));
}

std::string win_name(std::string_view host_name) {
    std::string out;
    out.reserve(host_name.size());
    append_win_name(out, host_name);
    return out;
}

// Tests for the same bytes that append_win_name escapes, so the two conditions must change
// together.
bool is_plain_win_name(std::string_view host_name) noexcept {
    for (char ch : host_name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return is_valid_utf8(host_name);
}

std::string seen_path_text(const SeenEntry& seen) {
    std::string out{seen.drive, ':'};
    for (const SeenStep& step : seen.folders) {
        out.push_back('\\');
        append_win_name(out, step.name);
    }
    out.push_back('\\');
    append_win_name(out, seen.name);
    return out;
}

// parent is set only on success, but st may already be filled when the last check returns ESTALE.
// With check_entry false, another file under the old name is accepted, though the folders above it
// must still match.
int reopen_seen(const DriveMap& drives, const SeenEntry& seen, unique_fd& parent, EntryStat& st, bool check_entry) {
    const Drive* drive = drives.drive(seen.drive);
    if (drive == nullptr || seen.name.empty()) return ENOENT;
    // The drive root is configuration and may itself be reached through links.
    unique_fd dir{::open(drive->host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) return errno;
    struct stat root_st;
    if (::fstat(dir.get(), &root_st) != 0) return errno;
    if (root_st.st_dev != seen.root_dev || root_st.st_ino != seen.root_ino) return ESTALE;
    dev_t dev = root_st.st_dev;
    for (const SeenStep& step : seen.folders) {
        const EntryStat expected{EntryKind::folder, 0, 0, step.dev, step.ino};
        unique_fd next;
        // A link or mount found in a folder's place is reported as ELOOP; ESTALE passes through
        // and means another folder took the name.
        if (const int err = open_checked_subdir(dir.get(), step.name.c_str(), expected, next); err != 0)
            return err == EXDEV || err == ENOTDIR ? ELOOP : err;
        dir = std::move(next);
        dev = step.dev;
    }
    if (const int err = stat_entry(dir.get(), seen.name.c_str(), dev, st); err != 0) return err;
    if (check_entry && (st.dev != seen.dev || st.ino != seen.ino)) return ESTALE;
    parent = std::move(dir);
    return 0;
}

// True means that no entry was left in place by the visitor's account, so an empty folder gives
// true as well. A max_depth of 0 still shows the entries of the top folder but enters none of
// them. path is back at its first length on return.
bool walk_tree(unique_fd top, std::string& path, char separator, unsigned max_depth, WalkVisitor& visitor,
               WalkOrder order) {
    struct Frame {
        DirStream dir;
        dev_t dev;
        std::size_t path_len;  // path length with this folder's own name
        std::size_t name_pos;  // where this folder's name starts in path
        EntryStat st;          // this folder as seen from its parent
        bool gone;
        std::vector<std::string> pending;  // WalkOrder::stack: names not yet handled
    };
    const bool windows = separator == '\\';
    const std::size_t base_len = path.size();
    struct stat top_st;
    if (::fstat(top.get(), &top_st) != 0) return false;

    std::vector<Frame> stack;
    std::vector<SeenStep> trail;  // stack[i + 1]'s folder is trail[i]
    stack.reserve(max_depth < 64 ? max_depth + 1 : 65);
    auto open_frame = [&](DirStream dir, dev_t dev, std::size_t path_len, std::size_t name_pos, const EntryStat& st) {
        Frame f{std::move(dir), dev, path_len, name_pos, st, true, {}};
        // Stack order lists the whole folder before any name is handled and then takes names from
        // the back: a, b, c are handled as c, b, a.
        if (order == WalkOrder::stack)
            while (const dirent* e = f.dir.next()) f.pending.emplace_back(e->d_name);
        stack.push_back(std::move(f));
    };
    open_frame(DirStream{std::move(top)}, top_st.st_dev, base_len, base_len, {});
    if (!stack.back().dir.valid()) return false;

    bool top_gone = true;
    EntryStat st;
    std::string held;  // the name being handled, in stack order
    while (!stack.empty()) {
        Frame& f = stack.back();
        const unsigned depth = static_cast<unsigned>(stack.size() - 1);
        const char* host_name = nullptr;
        if (order == WalkOrder::stack) {
            if (!f.pending.empty()) {
                held = std::move(f.pending.back());
                f.pending.pop_back();
                host_name = held.c_str();
            }
        } else if (const dirent* e = f.dir.next()) {
            host_name = e->d_name;
        }
        if (host_name == nullptr) {
            const bool all_gone = f.gone;
            // Moved out of the stack because the entry below points at done.st, which pop_back
            // would destroy; the shared st may hold a child's data by now.
            Frame done = std::move(f);
            stack.pop_back();
            if (stack.empty()) {
                top_gone = all_gone;
                break;
            }
            path.resize(done.path_len);
            const WalkEntry entry{stack.back().dir.fd(), trail.back().name.c_str(), &done.st, depth - 1, path, trail};
            done.dir = DirStream{};  // closed before its removal is tried
            const bool gone = visitor.on_leave(entry, all_gone);
            trail.pop_back();
            stack.back().gone = stack.back().gone && gone;
            // Going back to name_pos - 1 drops the separator too. With base "/a", folder "b"
            // starts at 3, so path returns to length 2.
            path.resize(done.name_pos > base_len ? done.name_pos - 1 : base_len);
            continue;
        }

        path.resize(f.path_len);
        path.push_back(separator);
        const std::size_t name_pos = path.size();
        if (windows) append_win_name(path, host_name);
        else path.append(host_name);
        const std::span<const SeenStep> here{trail.data(), depth};
        WalkEntry entry{f.dir.fd(), host_name, nullptr, depth, path, here};

        if (!visitor.on_name(entry)) {
            f.gone = false;
            continue;
        }
        if (const int err = stat_entry(f.dir.fd(), host_name, f.dev, st); err != 0) {
            // The visitor may still count the entry as gone, for instance when it vanished after
            // being listed.
            if (!visitor.on_stat_failed(entry, err)) f.gone = false;
            continue;
        }
        entry.st = &st;
        switch (st.kind) {
        case EntryKind::reparse:
            visitor.on_reparse(entry);
            f.gone = false;
            break;
        case EntryKind::file:
            if (!visitor.on_file(entry)) f.gone = false;
            break;
        case EntryKind::folder: {
            // Entries of the top folder have depth 0. With max_depth 1 a folder at depth 0 is
            // entered, as 0 + 1 is not above 1, but one at depth 1 is not.
            if (depth + 1 > max_depth) {
                visitor.on_too_deep(entry);
                f.gone = false;
                break;
            }
            unique_fd sub;
            if (const int err = open_checked_subdir(f.dir.fd(), host_name, st, sub); err != 0) {
                // A folder turned into a link or mount after the stat is a reparse point.
                if (err == ELOOP || err == ENOTDIR || err == EXDEV || err == ESTALE) visitor.on_reparse(entry);
                else visitor.on_open_failed(entry, err);
                f.gone = false;
                break;
            }
            DirStream ds{std::move(sub)};
            if (!ds.valid()) {
                visitor.on_open_failed(entry, errno);
                f.gone = false;
                break;
            }
            // Must go together with open_frame, as trail stays one shorter than stack. It also
            // keeps its own copy of the name for on_leave, since host_name is replaced as the walk
            // goes on.
            trail.push_back(SeenStep{host_name, st.dev, st.ino});
            // `f` may move when the stack grows; it is not used below.
            open_frame(std::move(ds), st.dev, path.size(), name_pos, st);
            break;
        }
        }
    }
    path.resize(base_len);
    return top_gone;
}

}  // namespace vd::platform
