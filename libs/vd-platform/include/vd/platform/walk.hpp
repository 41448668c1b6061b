#pragma once
// Descriptor-relative walks that never follow a link. The service runs as root
// inside folders that users can write, so every step is taken from an open
// folder descriptor: a folder swapped for a link between a check and a use
// fails the open (O_NOFOLLOW) instead of leading somewhere else, and a
// symbolic link or a mount point (another file system, or a bind mount of
// the same one) is a reparse point: reported, never entered, never removed.

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"

#include <dirent.h>
#include <cerrno>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::platform {

class DriveMap;  // vd/platform/paths.hpp

enum class EntryKind : std::uint8_t {
    file,     // anything that is not a folder or a link (FIFOs, sockets and devices too)
    folder,
    reparse,  // symbolic link, or the root of a mount (a folder or a bind-mounted file)
};

struct EntryStat {
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;
    std::int64_t mtime_100ns = 0;  // last write, 100 ns units since 1970 (may be negative; saturates)
    dev_t dev = 0;
    ino_t ino = 0;
};

// One statx(AT_SYMLINK_NOFOLLOW). The root of a mount, and a folder on
// another device than `parent_dev`, is a mount point and reported as reparse.
// Returns 0 or errno.
int stat_entry(int dir_fd, const char* name, dev_t parent_dev, EntryStat& out) noexcept;

// Opens `name` below `dir_fd` as a folder (O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC)
// and checks that it is still the folder `expected` describes (same device and
// inode, not the root of a mount), so a swap after the stat is refused.
// Returns 0 or errno (ELOOP or ENOTDIR for a link, ESTALE for a swapped
// folder, EXDEV for a mount root).
int open_checked_subdir(int dir_fd, const char* name, const EntryStat& expected,
                        unique_fd& out) noexcept;

// Opens `name` below `dir_fd` as a folder without following a link; no
// expectation. Error `io_error` with the system's text.
Result<unique_fd> open_dir_at(int dir_fd, const char* name);

// The host spelling of `name` inside the folder: the name itself when it
// exists (links included, not followed), else the first entry equal to it
// as vd::same_windows_name compares names, else none.
std::optional<std::string> lookup_name(int dir_fd, std::string_view name);

// 100 ns units since 1970 of the real-time clock.
std::int64_t now_100ns() noexcept;

// Entries of one open folder, "." and ".." skipped. Owns the descriptor.
class DirStream {
public:
    DirStream() noexcept = default;
    // Takes the folder descriptor; check valid() after.
    explicit DirStream(unique_fd dir) noexcept;
    DirStream(DirStream&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
    DirStream& operator=(DirStream&& other) noexcept;
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream();

    bool valid() const noexcept { return dir_ != nullptr; }
    int fd() const noexcept;
    // Next entry, or nullptr at the end or on a read error (the listing ends).
    const dirent* next() noexcept;

private:
    DIR* dir_ = nullptr;
};

// ---- names the Windows form cannot carry --------------------------------------

// Appends one host name as a component of Windows path text. A `\` or a
// control character would make the text read back as other components (or
// forge a line), so each such byte is shown as "%" and two upper-case hex
// digits ("a\b" -> "a%5Cb"); bytes that are not UTF-8 become U+FFFD. The text
// is for showing and comparing; what a walk found is reached again by its
// identity (SeenEntry), never by parsing this text.
void append_win_name(std::string& out, std::string_view host_name);
std::string win_name(std::string_view host_name);
// Whether the name is carried by Windows path text unchanged.
bool is_plain_win_name(std::string_view host_name) noexcept;

// ---- what a walk saw ------------------------------------------------------------

// One folder on the way down from a drive root: its host name in the folder
// above it and its identity.
struct SeenStep {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const SeenStep&, const SeenStep&) = default;
};

// An entry as a walk saw it, kept to act on it later: the drive, the chain
// of folders from the drive root, the entry's host name and its identity.
struct SeenEntry {
    char drive = 'C';
    dev_t root_dev = 0;
    ino_t root_ino = 0;
    std::vector<SeenStep> folders;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const SeenEntry&, const SeenEntry&) = default;
};

// Windows text of a seen entry: "C:\" and every name in its Windows form.
std::string seen_path_text(const SeenEntry& seen);

// Reopens the folder that holds `seen` from its drive root, one folder at a
// time by its host name (O_NOFOLLOW, never into another file system), each
// checked to be the folder seen, and stats the entry (links not followed).
// With `check_entry` the entry must still be the one seen. Returns 0 or
// errno: ENOENT (drive not mapped, or a name gone), ESTALE (a folder or the
// entry is another one now), ELOOP (a link or mount point on the way).
int reopen_seen(const DriveMap& drives, const SeenEntry& seen, unique_fd& parent, EntryStat& st,
                bool check_entry = true);

// ---- walks ----------------------------------------------------------------------

// One entry met by walk_tree. `path` is the walk's display prefix joined with
// the entry's name by the walk's separator, valid during the call; with the
// separator `\` each name is in its Windows form (append_win_name).
struct WalkEntry {
    int dir_fd;           // the folder that holds the entry
    const char* name;     // host name inside dir_fd
    const EntryStat* st;  // null for on_name and on_stat_failed
    unsigned depth;       // depth of the holding folder; the walked folder is 0
    std::string_view path;
    // The folders entered below the walked one, down to the holding folder
    // (empty at depth 0); for on_leave, down to the folder being left.
    std::span<const SeenStep> trail;
};

// What a walk does with what it meets. Every `bool` result means "this entry
// is gone" (or, when only counting, "it counts as handled"); a folder is gone
// only when on_leave says so.
class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // Before anything else is done with an entry; false leaves it in place
    // untouched (the holding folder is then not gone).
    virtual bool on_name(const WalkEntry&) { return true; }
    virtual bool on_file(const WalkEntry& entry) = 0;
    // The entry's attributes could not be read; true counts it as gone (it
    // vanished after the listing).
    virtual bool on_stat_failed(const WalkEntry&, int err) { return err == ENOENT; }
    virtual void on_reparse(const WalkEntry&) {}
    // A folder deeper than the walk's limit: not listed.
    virtual void on_too_deep(const WalkEntry&) {}
    // A folder that could not be opened for listing.
    virtual void on_open_failed(const WalkEntry&, int /*err*/) {}
    // A folder's listing is finished; `all_gone` tells whether every entry
    // inside it is gone. dir_fd/name still name the folder in its parent.
    virtual bool on_leave(const WalkEntry&, bool all_gone) { return all_gone; }
};

enum class WalkOrder : std::uint8_t {
    listing,  // entries as the folder lists them, each folder entered when met
    // As a stack of pending paths: a folder's whole listing is pushed, so the
    // entry listed last is handled first (a folder's names are held in memory
    // while it is walked).
    stack,
};

// Walks everything below the open folder `top` depth-first, without recursion:
// at most `max_depth` + 1 folders are open at once, and the path buffer is the
// only growing allocation (with WalkOrder::stack, also the listings of the
// open folders). `path` holds the top folder's display path on entry and is
// restored on return. Returns whether everything inside `top` is gone.
bool walk_tree(unique_fd top, std::string& path, char separator, unsigned max_depth, WalkVisitor& visitor,
               WalkOrder order = WalkOrder::listing);

}  // namespace vd::platform
