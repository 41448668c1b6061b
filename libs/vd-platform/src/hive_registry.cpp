// The registry over the installation's hive files, with hivex.
//
// A hive is read whole into memory (hivex's write mode, so no mapping of a
// file that someone else may truncate) and read again when its file changes.
// Every change is written to a new sibling file created with O_EXCL, synced,
// and renamed over the hive, so a crash leaves the old or the new hive, never
// a half-written one. Files are reached through folder descriptors opened
// without following links; hivex is handed the descriptor's /proc path.

#include <dirent.h>
#include <fcntl.h>
#include <hivex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "vd/base/os_error.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/registry.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {

// Windows refuses deeper key trees; the bound keeps hivex's recursive
// deletion of a hostile hive within the stack.
constexpr std::size_t max_key_depth = 512;
// Both limits count UTF-16 units, not bytes; split_path and check_value_name enforce them.
constexpr std::size_t max_key_name = 255;
constexpr std::size_t max_value_name = 16383;

struct HivexCloser {
    void operator()(hive_h* h) const noexcept {
        if (h) hivex_close(h);
    }
};
using HiveHandle = std::unique_ptr<hive_h, HivexCloser>;
// read_value lets hivex write a type straight into a uint32_t, and write_values copies one back,
// so the sizes must agree.
static_assert(sizeof(hive_type) == sizeof(std::uint32_t), "hivex stores value types as 32-bit numbers");

// hivex returns malloc'd names, data and lists that the caller must release with free.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

// Adds a backslash only where one is needed: "C:\" and "Windows" give "C:\Windows", as do "C:" and
// "Windows".
std::string join_win(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += name;
    return out;
}

// Tells whether hivex's own case folding is enough for a name. The cast matters because char may
// be signed, which would make bytes from 0x80 up compare as negative.
bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

vd::Error os_failure(int err) {
    const bool denied = err == EACCES || err == EPERM;
    return vd::Error{denied ? ErrorCode::access_denied : ErrorCode::registry_failed, os_error_text(err)};
}

// Tells whether a hive file is still the one in memory. A file renamed into place shows up as
// another inode, and a write in place as another size or modification time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Folds seconds and nanoseconds into one number: 5 s and 20 ns become 5000000020.
FileStamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The name of the folder entry that is `name` to Windows: the exact name when
// it exists, else the first entry equal without regard to case.
std::optional<std::string> find_entry(int dirfd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    // Opens the folder anew instead of duplicating dirfd, so the listing has its own read position
    // and starts at the first entry. closedir then closes this descriptor and leaves the caller's
    // open.
    const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return std::nullopt;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (vd::same_windows_name(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// hivex takes paths, not descriptors. This path leads to the file already open as fd, even if its
// name now belongs to another file.
std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Sixteen hex digits. The generator is one per thread, so it needs no lock; a name that exists
// already is caught by O_EXCL in commit.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

// One hive file and its in-memory copy.
struct Hive {
    Hive(std::string mount_, std::string windows_dir_, std::string file_name_)
        : mount(std::move(mount_)), windows_dir(std::move(windows_dir_)), file_name(std::move(file_name_)) {}

    // The three names never change after construction and may be read without the lock.
    const std::string mount;        // "SOFTWARE", "SYSTEM", a SID, SID + "_Classes"
    const std::string windows_dir;  // folder of the file
    const std::string file_name;    // "NTUSER.DAT"

    std::string windows_path() const { return join_win(windows_dir, file_name); }

    std::mutex mutex;  // guards dir, host_name, handle and stamp
    vd::unique_fd dir;
    std::string host_name;  // the file's name as found in `dir`
    HiveHandle handle;
    FileStamp stamp;
};

// Windows counts name lengths in UTF-16 units.
std::size_t utf16_units(std::string_view s) { return is_ascii(s) ? s.size() : utf8_to_utf16le(s).size() / 2; }

// Splits a key path into components; empty components are malformed.
vd::Result<std::vector<std::string>> split_path(const RegKey& key) {
    // "SOFTWARE\Vendor\App" gives three components; the first names the hive and the others lead
    // down inside it. An empty path gives none and stands for the root itself. A leading, trailing
    // or doubled backslash makes an empty component and is refused.
    std::vector<std::string> out;
    if (key.path.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t sep = key.path.find('\\', start);
        std::string comp = key.path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // hivex reads names as C strings, so one with a NUL inside would be cut short and could
        // match a different key.
        if (comp.empty() || utf16_units(comp) > max_key_name || comp.find('\0') != std::string::npos)
            return vd::fail(vd::ErrorCode::invalid_path, fmt::format("ruta del registro no válida: {}", format_reg_key(key)));
        out.push_back(std::move(comp));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return out;
}

// An empty name passes: it is the key's default value.
vd::Status check_value_name(std::string_view name) {
    if (utf16_units(name) > max_value_name || name.find('\0') != std::string_view::npos)
        return vd::fail(vd::ErrorCode::invalid_path, fmt::format("nombre de valor no válido: {}", name));
    return vd::ok();
}

// ---- node access (the hive's lock is held) --------------------------------

vd::Error damaged(const Hive& hive, int err) {
    // hivex can fail without setting errno; EINVAL then stands in, so the message does not report
    // success.
    return {ErrorCode::bad_hive, fmt::format("el archivo del registro {} está dañado: {}", hive.windows_path(),
                                    os_error_text(err ? err : EINVAL))};
}

std::optional<std::string> node_name(hive_h* h, hive_node_h node) {
    CPtr<char> name(hivex_node_name(h, node));
    if (!name) return std::nullopt;
    return std::string(name.get());
}

// The child named `name`, 0 when there is none.
vd::Result<hive_node_h> find_child(const Hive& hive, hive_h* h, hive_node_h node, const std::string& name) {
    // hivex returns 0 both for a missing child and for a failure, and only errno tells them apart.
    // A value left from an earlier call would turn a missing key into a damaged hive.
    errno = 0;
    const hive_node_h fast = hivex_node_get_child(h, node, name.c_str());
    if (fast) return fast;
    if (errno != 0) return vd::fail(damaged(hive, errno));
    // hivex folds only ASCII letters; other names are compared here.
    if (is_ascii(name)) return hive_node_h{0};
    // The list ends with a zero node, which the loops over children and values rely on.
    CPtr<hive_node_h> children(hivex_node_children(h, node));
    if (!children) return vd::fail(damaged(hive, errno));
    for (hive_node_h* c = children.get(); *c; ++c) {
        const auto n = node_name(h, *c);
        if (n && vd::same_windows_name(*n, name)) return *c;
    }
    return hive_node_h{0};
}

// comps are the components below the hive's root, so an empty span yields the root node. key is
// used only for the error text.
vd::Result<hive_node_h> find_node(const Hive& hive, hive_h* h, std::span<const std::string> comps,
                                  const RegKey& key) {
    hive_node_h node = hivex_root(h);
    if (!node) return vd::fail(damaged(hive, errno));
    for (const std::string& comp : comps) {
        node = VD_TRY(find_child(hive, h, node, comp));
        if (!node) return vd::fail(vd::ErrorCode::not_found, fmt::format("no existe la clave del registro {}", format_reg_key(key)));
    }
    return node;
}

std::optional<RegValue> read_value(hive_h* h, hive_value_h v) {
    CPtr<char> name(hivex_value_key(h, v));
    if (!name) return std::nullopt;
    // Type codes beyond hivex's enumerators are legal in a hive; they are
    // carried as plain numbers so no out-of-range enum value is ever formed.
    std::uint32_t type = 0;
    std::size_t len = 0;
    CPtr<char> data(hivex_value_value(h, v, reinterpret_cast<hive_type*>(&type), &len));
    // Null data with length zero is an empty value; only a null with a length is a failed read.
    if (!data && len != 0) return std::nullopt;
    RegValue out;
    out.name = name.get();
    out.type = static_cast<RegType>(type);
    if (len) out.data.assign(reinterpret_cast<std::uint8_t*>(data.get()), reinterpret_cast<std::uint8_t*>(data.get()) + len);
    return out;
}

// All values of a node. `strict`: any unreadable value fails the call, so a
// rewrite of the value list never drops what it could not read.
vd::Result<std::vector<RegValue>> read_values(const Hive& hive, hive_h* h, hive_node_h node, bool strict) {
    CPtr<hive_value_h> vals(hivex_node_values(h, node));
    if (!vals) return vd::fail(damaged(hive, errno));
    std::vector<RegValue> out;
    for (hive_value_h* v = vals.get(); *v; ++v) {
        auto value = read_value(h, *v);
        if (value) {
            out.push_back(std::move(*value));
        } else if (strict) {
            // Without this, set_value and delete_value would write back a shorter list and lose
            // the value for good.
            return vd::fail(damaged(hive, errno));
        }
    }
    return out;
}

// The values of `node` named in `names`, the first of each name as value()
// finds it: each stored name is converted once and its data read only when
// asked for. A first match that cannot be read leaves its slot empty, as
// value() fails on it.
void pick_values(hive_h* h, hive_node_h node, std::span<const std::string_view> names,
                 std::vector<std::optional<RegValue>>& out) {
    CPtr<hive_value_h> vals(hivex_node_values(h, node));
    if (!vals) return;
    // Kept apart from out, because a first match that failed to read leaves its slot empty and a
    // later duplicate must not fill it.
    std::vector<bool> seen(names.size());
    std::size_t left = names.size();
    for (hive_value_h* v = vals.get(); *v && left > 0; ++v) {
        CPtr<char> stored(hivex_value_key(h, *v));
        if (!stored) continue;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (seen[i] || !vd::same_windows_name(stored.get(), names[i])) continue;
            seen[i] = true;
            --left;
            out[i] = read_value(h, *v);
            // One stored value fills one slot, so a name asked for twice is not served twice by
            // it.
            break;
        }
    }
}

// Whether the tree under `node` stays within the depth bound (iterative).
vd::Result<bool> within_depth(const Hive& hive, hive_h* h, hive_node_h node) {
    // The pending nodes are kept in a vector, so a deep tree grows the heap and not the call
    // stack. The start node counts as depth 1: a chain of 512 keys passes, and one of 513 does
    // not.
    std::vector<std::pair<hive_node_h, std::size_t>> stack{{node, 1}};
    std::size_t visited = 0;
    while (!stack.empty()) {
        // Copied out before pop_back destroys the element.
        const auto [n, depth] = stack.back();
        stack.pop_back();
        if (depth > max_key_depth) return false;
        // Real hives hold far fewer keys; a hostile one may loop back on itself.
        if (++visited > (std::size_t{1} << 24)) return false;
        CPtr<hive_node_h> children(hivex_node_children(h, n));
        if (!children) return vd::fail(damaged(hive, errno));
        for (hive_node_h* c = children.get(); *c; ++c) stack.emplace_back(*c, depth + 1);
    }
    return true;
}

// Public calls on a key split its path, let hive_for pick the hive from the first component, and
// run a body under that hive's mutex: with_hive for reads, change for writes. SOFTWARE and SYSTEM
// are fixed, while user hives come from the profile list inside SOFTWARE. users_mutex_ and a
// hive's mutex are not held together, and the mutexes are not recursive, so a body must not call
// back into a method that locks the same hive.
class HiveRegistry final : public Registry {
public:
    // Only records where the files are; a hive is opened at its first use, so a missing file shows
    // up as an error of that call.
    HiveRegistry(DirOpener open_dir, HiveRegistryOptions options)
        : open_dir_(std::move(open_dir)), options_(std::move(options)) {
        const std::string config = join_win(options_.windows_dir, "System32\\config");
        software_ = std::make_shared<Hive>("SOFTWARE", config, "SOFTWARE");
        system_ = std::make_shared<Hive>("SYSTEM", config, "SYSTEM");
    }

    vd::Result<std::vector<std::string>> subkeys(const RegKey& key) override {
        auto comps = VD_TRY(split_path(key));
        // A bare root has no node of its own; its subkeys are the hives mounted under it.
        if (comps.empty()) return mounts(key.root);
        auto hive = VD_TRY(hive_for(key, comps));
        return with_hive<std::vector<std::string>>(*hive, [&](hive_h* h) -> vd::Result<std::vector<std::string>> {
            // The first component chose the hive and is not a key inside it, so the search starts
            // at the second.
            const hive_node_h node = VD_TRY(find_node(*hive, h, std::span(comps).subspan(1), key));
            CPtr<hive_node_h> children(hivex_node_children(h, node));
            if (!children) return vd::fail(damaged(*hive, errno));
            std::vector<std::string> out;
            for (hive_node_h* c = children.get(); *c; ++c) {
                auto name = node_name(h, *c);
                // A child whose name cannot be read is left out, so one bad key does not hide the
                // others.
                if (name) out.push_back(std::move(*name));
            }
            return out;
        });
    }

    vd::Result<std::vector<RegValue>> values(const RegKey& key) override {
        auto comps = VD_TRY(split_path(key));
        if (comps.empty()) return std::vector<RegValue>{};
        auto hive = VD_TRY(hive_for(key, comps));
        return with_hive<std::vector<RegValue>>(*hive, [&](hive_h* h) -> vd::Result<std::vector<RegValue>> {
            const hive_node_h node = VD_TRY(find_node(*hive, h, std::span(comps).subspan(1), key));
            // Reading tolerates unreadable values and leaves them out; the writers below ask for
            // strict.
            return read_values(*hive, h, node, false);
        });
    }

    vd::Result<RegValue> value(const RegKey& key, std::string_view name) override {
        VD_TRYV(check_value_name(name));
        auto comps = VD_TRY(split_path(key));
        auto missing = [&] {
            return vd::Error{vd::ErrorCode::not_found, fmt::format("no existe el valor {} en {}", name, format_reg_key(key))};
        };
        if (comps.empty()) return vd::fail(missing());
        auto hive = VD_TRY(hive_for(key, comps));
        return with_hive<RegValue>(*hive, [&](hive_h* h) -> vd::Result<RegValue> {
            const hive_node_h node = VD_TRY(find_node(*hive, h, std::span(comps).subspan(1), key));
            const std::string wanted(name);
            // A lookup that returns 0 is told apart from a failure by errno, so it must start
            // clean.
            errno = 0;
            if (const hive_value_h v = hivex_node_get_value(h, node, wanted.c_str())) {
                if (auto value = read_value(h, v)) return std::move(*value);
                return vd::fail(damaged(*hive, errno));
            }
            if (errno != 0) return vd::fail(damaged(*hive, errno));
            // hivex has already compared an ASCII name without regard to case. Only other names
            // need the slower pass over all values, where same_windows_name decides.
            if (is_ascii(wanted)) return vd::fail(missing());
            auto all = VD_TRY(read_values(*hive, h, node, false));
            for (RegValue& v : all)
                if (vd::same_windows_name(v.name, wanted)) return std::move(v);
            return vd::fail(missing());
        });
    }

    vd::Result<std::vector<RegSubkeyValues>> subkey_values(const RegKey& key,
                                                           std::span<const std::string_view> names) override {
        for (std::string_view name : names) VD_TRYV(check_value_name(name));
        auto comps = VD_TRY(split_path(key));
        if (comps.empty()) {
            // The hives themselves have no values at this level.
            auto mounted = VD_TRY(mounts(key.root));
            std::vector<RegSubkeyValues> out;
            // One empty slot per name asked for, so the result has the same shape as for ordinary
            // keys.
            for (std::string& m : mounted) out.push_back({std::move(m), std::vector<std::optional<RegValue>>(names.size())});
            return out;
        }
        auto hive = VD_TRY(hive_for(key, comps));
        return with_hive<std::vector<RegSubkeyValues>>(*hive, [&](hive_h* h) -> vd::Result<std::vector<RegSubkeyValues>> {
            const hive_node_h node = VD_TRY(find_node(*hive, h, std::span(comps).subspan(1), key));
            CPtr<hive_node_h> children(hivex_node_children(h, node));
            if (!children) return vd::fail(damaged(*hive, errno));
            std::vector<RegSubkeyValues> out;
            for (hive_node_h* c = children.get(); *c; ++c) {
                auto name = node_name(h, *c);
                if (!name) continue;
                // Slot i answers names[i]; a value the subkey lacks stays empty instead of failing
                // the call.
                RegSubkeyValues entry{std::move(*name), std::vector<std::optional<RegValue>>(names.size())};
                pick_values(h, *c, names, entry.values);
                out.push_back(std::move(entry));
            }
            return out;
        });
    }

    vd::Result<bool> key_exists(const RegKey& key) override {
        auto comps = VD_TRY(split_path(key));
        if (comps.empty()) return true;
        auto hive = hive_for(key, comps);
        // Only not_found means no. Damage or a refused access stays an error, so a caller does not
        // take an unreadable key for an absent one.
        if (!hive) {
            if (hive.error().code == ErrorCode::not_found) return false;
            return vd::fail(std::move(hive).error());
        }
        auto found = with_hive<bool>(**hive, [&](hive_h* h) -> vd::Result<bool> {
            auto node = find_node(**hive, h, std::span(comps).subspan(1), key);
            if (node) return true;
            if (node.error().code == ErrorCode::not_found) return false;
            return vd::fail(std::move(node).error());
        });
        // Loading the hive can itself report not_found when its file is missing, and that too
        // means the key does not exist.
        if (!found && found.error().code == ErrorCode::not_found) return false;
        return found;
    }

    vd::Status create_key(const RegKey& key) override {
        auto comps = VD_TRY(split_path(key));
        if (comps.empty()) return vd::ok();
        auto hive = VD_TRY(hive_for(key, comps));
        return change(*hive, [&](hive_h* h, bool& changed) -> vd::Status {
            // If every key on the path exists already, changed stays false and change writes no
            // file.
            VD_TRY(open_or_create(*hive, h, std::span(comps).subspan(1), changed));
            return vd::ok();
        });
    }

    vd::Status set_value(const RegKey& key, const RegValue& value, KeyCreate create) override {
        VD_TRYV(check_value_name(value.name));
        auto comps = VD_TRY(split_path(key));
        if (comps.size() < 1)
            return vd::fail(vd::ErrorCode::invalid_path, fmt::format("ruta del registro no válida: {}", format_reg_key(key)));
        auto hive = VD_TRY(hive_for(key, comps));
        return change(*hive, [&](hive_h* h, bool& changed) -> vd::Status {
            const auto below = std::span(comps).subspan(1);
            // Keys created here exist only in memory until the commit. If a later step fails,
            // change drops the copy and they vanish with it.
            const hive_node_h node = create == KeyCreate::create ? VD_TRY(open_or_create(*hive, h, below, changed))
                                                                 : VD_TRY(find_node(*hive, h, below, key));
            // hivex replaces a key's value list as a whole, so all the others must be read first
            // and written back with the new one.
            std::vector<RegValue> all = VD_TRY(read_values(*hive, h, node, true));
            bool replaced = false;
            for (RegValue& v : all) {
                // A value that exists under another case keeps its stored name; only type and data
                // change.
                if (vd::same_windows_name(v.name, value.name)) {
                    v.type = value.type;
                    v.data = value.data;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) all.push_back(value);
            VD_TRYV(write_values(*hive, h, node, all));
            // Set even when type and data equal the old ones, so each successful call rewrites the
            // hive file.
            changed = true;
            return vd::ok();
        });
    }

    vd::Status delete_value(const RegKey& key, std::string_view name) override {
        VD_TRYV(check_value_name(name));
        auto comps = VD_TRY(split_path(key));
        if (comps.empty())
            return vd::fail(vd::ErrorCode::not_found, fmt::format("no existe el valor {} en {}", name, format_reg_key(key)));
        auto hive = VD_TRY(hive_for(key, comps));
        return change(*hive, [&](hive_h* h, bool& changed) -> vd::Status {
            const hive_node_h node = VD_TRY(find_node(*hive, h, std::span(comps).subspan(1), key));
            std::vector<RegValue> all = VD_TRY(read_values(*hive, h, node, true));
            // Removes the first match only, the same one that the reading loops would find.
            const auto it = std::find_if(all.begin(), all.end(), [&](const RegValue& v) { return vd::same_windows_name(v.name, name); });
            if (it == all.end())
                return vd::fail(vd::ErrorCode::not_found, fmt::format("no existe el valor {} en {}", name, format_reg_key(key)));
            all.erase(it);
            VD_TRYV(write_values(*hive, h, node, all));
            changed = true;
            return vd::ok();
        });
    }

    vd::Status delete_tree(const RegKey& key) override {
        auto comps = VD_TRY(split_path(key));
        // The first component is the hive itself, so at least one more is needed to name a key
        // that can be deleted.
        if (comps.size() < 2)
            return vd::fail(vd::ErrorCode::invalid_path,
                            fmt::format("no se puede borrar la raíz de un archivo del registro: {}", format_reg_key(key)));
        auto hive = VD_TRY(hive_for(key, comps));
        return change(*hive, [&](hive_h* h, bool& changed) -> vd::Status {
            const hive_node_h node = VD_TRY(find_node(*hive, h, std::span(comps).subspan(1), key));
            // Must come before the deletion, which hivex does by recursion. ELOOP only supplies
            // the text of the error.
            if (!VD_TRY(within_depth(*hive, h, node))) return vd::fail(damaged(*hive, ELOOP));
            if (hivex_node_delete_child(h, node) != 0) return vd::fail(damaged(*hive, errno));
            changed = true;
            return vd::ok();
        });
    }

    vd::Result<std::vector<UserHive>> users() override {
        // Reads the profile list again on each call, then copies the table under its lock.
        VD_TRYV(refresh_users());
        std::lock_guard lock(users_mutex_);
        return users_;
    }

private:
    // The hives a root holds, as its subkeys.
    vd::Result<std::vector<std::string>> mounts(RegRoot root) {
        std::vector<std::string> out;
        if (root == RegRoot::local_machine) {
            for (const auto& hive : {software_, system_}) {
                std::lock_guard lock(hive->mutex);
                // Loading is the test for presence: a hive that cannot be loaded, for whatever
                // reason, is left out of the list.
                if (load(*hive)) out.push_back(hive->mount);
            }
            return out;
        }
        VD_TRYV(refresh_users());
        std::lock_guard lock(users_mutex_);
        for (const auto& hive : user_hives_) out.push_back(hive->mount);
        return out;
    }

    // The hive the path's first component names; CurrentControlSet is
    // resolved here so every operation sees the same control set.
    vd::Result<std::shared_ptr<Hive>> hive_for(const RegKey& key, std::vector<std::string>& comps) {
        auto none = [&] {
            return vd::Error{vd::ErrorCode::not_found, fmt::format("no existe la clave del registro {}", format_reg_key(key))};
        };
        if (key.root == RegRoot::local_machine) {
            // comps must hold at least one component; the callers deal with an empty path before
            // they come here.
            if (vd::same_windows_name(comps[0], "SOFTWARE")) return software_;
            if (!vd::same_windows_name(comps[0], "SYSTEM")) return vd::fail(none());
            if (comps.size() > 1 && vd::same_windows_name(comps[1], "CurrentControlSet")) {
                // Rewrites the caller's component, so "SYSTEM\CurrentControlSet\Services" is
                // looked up as "SYSTEM\ControlSet001\Services" when Current is 1. This locks the
                // SYSTEM hive for a moment, so it must happen before the caller locks it.
                comps[1] = VD_TRY(current_control_set());
            }
            return system_;
        }
        // The first pass uses the known table and the second a refreshed one, so a new profile is
        // found without a refresh on each access. An unknown name costs one refresh and then
        // fails.
        for (int attempt = 0; attempt < 2; ++attempt) {
            {
                // The shared pointer handed out keeps the hive alive even if a refresh drops it
                // from the table meanwhile.
                std::lock_guard lock(users_mutex_);
                for (const auto& hive : user_hives_)
                    if (vd::same_windows_name(hive->mount, comps[0])) return hive;
            }
            if (attempt == 0) VD_TRYV(refresh_users());
        }
        return vd::fail(none());
    }

    vd::Result<std::string> current_control_set() {
        auto current = with_hive<std::uint32_t>(*system_, [&](hive_h* h) -> vd::Result<std::uint32_t> {
            const std::vector<std::string> select{"Select"};
            const hive_node_h node = VD_TRY(find_node(*system_, h, select, RegKey{RegRoot::local_machine, "SYSTEM\\Select"}));
            errno = 0;
            const hive_value_h v = hivex_node_get_value(h, node, "Current");
            auto value = v ? read_value(h, v) : std::nullopt;
            auto n = value ? value->dword_value() : std::nullopt;
            // Zero names no set, and 999 is the largest number that fits the three digits of the
            // key name.
            if (!n || *n == 0 || *n > 999)
                return vd::fail(vd::ErrorCode::not_found, "no se puede saber el conjunto de control actual (SYSTEM\\Select\\Current)");
            return *n;
        });
        if (!current) return vd::fail(std::move(current).error());
        // Pads to three digits: 1 gives "ControlSet001" and 12 gives "ControlSet012".
        return fmt::format("ControlSet{:03}", *current);
    }

    // Reads the profile list and the user hives that are present.
    vd::Status refresh_users() {
        struct Profile {
            std::string sid, path;
        };
        // Only collects the list under the SOFTWARE lock; the profile folders are looked at after
        // it is released.
        auto profiles = with_hive<std::vector<Profile>>(*software_, [&](hive_h* h) -> vd::Result<std::vector<Profile>> {
            const std::vector<std::string> comps{"Microsoft", "Windows NT", "CurrentVersion", "ProfileList"};
            const RegKey list_key{RegRoot::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"};
            auto list = find_node(*software_, h, comps, list_key);
            if (!list) {
                // No ProfileList key means no users, not a failure. A missing SOFTWARE file is
                // treated the same way below.
                if (list.error().code == ErrorCode::not_found) return std::vector<Profile>{};
                return vd::fail(std::move(list).error());
            }
            CPtr<hive_node_h> children(hivex_node_children(h, *list));
            if (!children) return vd::fail(damaged(*software_, errno));
            std::vector<Profile> out;
            for (hive_node_h* c = children.get(); *c; ++c) {
                auto sid = node_name(h, *c);
                if (!sid) continue;
                errno = 0;
                const hive_value_h v = hivex_node_get_value(h, *c, "ProfileImagePath");
                auto value = v ? read_value(h, v) : std::nullopt;
                auto text = value ? value->text() : std::nullopt;
                // An entry without a usable path cannot lead to a hive and is skipped.
                if (!text || text->empty()) continue;
                out.push_back({std::move(*sid), expand_system_vars(*text)});
            }
            return out;
        });
        std::vector<Profile> list;
        if (profiles) {
            list = std::move(*profiles);
        } else if (profiles.error().code != ErrorCode::not_found) {
            return vd::fail(std::move(profiles).error());
        }

        std::vector<UserHive> users;
        std::vector<std::shared_ptr<Hive>> wanted;
        for (Profile& p : list) {
            // A profile whose NTUSER.DAT is missing yields neither a hive nor a user; a missing
            // UsrClass.dat only clears the classes flag.
            if (!file_present(p.path, "NTUSER.DAT")) continue;
            const std::string classes_dir = join_win(p.path, "AppData\\Local\\Microsoft\\Windows");
            const bool classes = file_present(classes_dir, "UsrClass.dat");
            wanted.push_back(std::make_shared<Hive>(p.sid, p.path, "NTUSER.DAT"));
            if (classes) wanted.push_back(std::make_shared<Hive>(p.sid + "_Classes", classes_dir, "UsrClass.dat"));
            // Comes last because it moves sid and path out of the profile, which the lines above
            // still read.
            users.push_back({std::move(p.sid), std::move(p.path), classes});
        }

        std::lock_guard lock(users_mutex_);
        // Hives already open stay open; only new ones are added.
        for (auto& w : wanted) {
            for (const auto& old : user_hives_) {
                // The old object must be reused, not just for speed: two Hive objects for one file
                // would have separate locks and copies, and one could overwrite the other's
                // change.
                if (old->mount == w->mount && old->windows_dir == w->windows_dir) {
                    w = old;
                    break;
                }
            }
        }
        // Both tables are replaced under one lock, so they describe the same refresh. Profiles
        // that are gone drop out here.
        user_hives_ = std::move(wanted);
        users_ = std::move(users);
        return vd::ok();
    }

    // With windows_dir "C:\Windows", "%SystemDrive%\Users" becomes "C:\Users" and "%windir%\x"
    // becomes "C:\Windows\x". Other variables stay as written.
    std::string expand_system_vars(std::string_view text) const {
        const std::string root = options_.windows_dir;
        const std::string drive = root.substr(0, 2);
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t open = text.find('%', i);
            if (open == std::string_view::npos) break;
            const std::size_t close = text.find('%', open + 1);
            if (close == std::string_view::npos) break;
            const std::string_view name = text.substr(open + 1, close - open - 1);
            out.append(text.substr(i, open - i));
            if (vd::same_windows_name(name, "SystemDrive")) {
                out += drive;
                i = close + 1;
            } else if (vd::same_windows_name(name, "SystemRoot") || vd::same_windows_name(name, "windir")) {
                out += root;
                i = close + 1;
            } else {
                out += '%';
                // Resumes just after the opening sign, so the closing one may open the next name:
                // "%a%SystemRoot%" becomes "%aC:\Windows".
                i = open + 1;
            }
        }
        // Copies the tail, including a percent sign that has no partner.
        out.append(text.substr(i));
        return out;
    }

    bool file_present(const std::string& windows_dir, const std::string& name) {
        auto dir = open_dir_(windows_dir);
        if (!dir) return false;
        auto entry = find_entry(dir->get(), name);
        struct stat st;
        // The entry itself is examined, so a link counts as absent even if it leads to a regular
        // file.
        return entry && ::fstatat(dir->get(), entry->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }

    // Makes the in-memory copy current (the hive's lock is held).
    vd::Status load(Hive& hive) {
        auto missing = [&] {
            return vd::Error{vd::ErrorCode::not_found, fmt::format("no se encuentra el archivo del registro {}", hive.windows_path())};
        };
        struct stat st;
        // Lets the loop run at most twice: if the file is missing in a folder kept from earlier,
        // the folder is opened again, but a miss in a freshly opened one is final.
        bool fresh_dir = false;
        while (true) {
            if (!hive.dir) {
                auto dir = open_dir_(hive.windows_dir);
                if (!dir) {
                    // Drops the copy too, so that a file that has gone away is not served from
                    // memory.
                    hive.handle.reset();
                    return vd::fail(missing());
                }
                hive.dir = std::move(*dir);
                // The cached spelling belongs to the folder just replaced and must be looked up
                // again in the new one.
                hive.host_name.clear();
                fresh_dir = true;
            }
            if (hive.host_name.empty()) {
                auto entry = find_entry(hive.dir.get(), hive.file_name);
                if (entry) hive.host_name = *entry;
            }
            if (!hive.host_name.empty() &&
                ::fstatat(hive.dir.get(), hive.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                break;
            // The folder may have been replaced since it was opened: look once more.
            hive.dir.reset();
            hive.handle.reset();
            if (fresh_dir) return vd::fail(missing());
        }
        if (!S_ISREG(st.st_mode)) {
            hive.handle.reset();
            return vd::fail(damaged(hive, EINVAL));
        }
        // An unchanged file costs only the stat above; the hive is not parsed again.
        if (hive.handle && stamp_of(st) == hive.stamp) return vd::ok();
        hive.handle.reset();

        vd::unique_fd fd(::openat(hive.dir.get(), hive.host_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return vd::fail(missing());
            return vd::fail(os_failure(errno));
        }
        // The name may have come to mean another file between the check and the open. Type, size
        // and stamp must describe the file that is read.
        if (::fstat(fd.get(), &st) != 0) return vd::fail(os_failure(errno));
        if (!S_ISREG(st.st_mode)) return vd::fail(damaged(hive, EINVAL));
        // Checked before hivex reads the whole file into memory.
        if (static_cast<std::uint64_t>(st.st_size) > options_.max_hive_bytes)
            return vd::fail(vd::ErrorCode::bad_hive, fmt::format("el archivo del registro {} es demasiado grande ({} bytes)",
                                                    hive.windows_path(), st.st_size));
        errno = 0;
        HiveHandle handle(hivex_open(proc_fd_path(fd.get()).c_str(), HIVEX_OPEN_WRITE));
        if (!handle) return vd::fail(damaged(hive, errno));
        hive.handle = std::move(handle);
        // Set together with the handle, after the open succeeded; a failed load leaves no handle
        // and the next call tries again.
        hive.stamp = stamp_of(st);
        return vd::ok();
    }

    template <class T, class F>
    vd::Result<T> with_hive(Hive& hive, F&& body) {
        // The lock spans the load and the body. The raw handle and node numbers are valid only
        // inside the body, so results must be copied out of it.
        std::lock_guard lock(hive.mutex);
        VD_TRYV(load(hive));
        return body(hive.handle.get());
    }

    // Runs a change on the hive and commits it; on any failure the in-memory
    // copy is dropped so that it never differs from the file.
    // hivex's writers trust the cells they link and free, so a damaged hive
    // that its reader accepts can still crash them. Every change is rehearsed
    // first in a forked copy of the process (the hive in memory included),
    // commit and all; only a rehearsal that ends normally is done for real.
    // A child forked while another thread held a lock it needs (the
    // allocator's, in a sanitizer build) hangs as a damaged hive does; it
    // hangs at one fork only, so a hang is rehearsed once more before the
    // hive is refused.
    template <class F>
    vd::Status rehearse(Hive& hive, F& body) {
        bool hung = false;
        vd::Status done = rehearse_once(hive, body, hung);
        // Starts by clearing hung and replaces the first result, so a rehearsal that ends normally
        // the second time counts as passed.
        if (hung) done = rehearse_once(hive, body, hung);
        return done;
    }

    template <class F>
    vd::Status rehearse_once(Hive& hive, F& body, bool& hung) {
        hung = false;
        // The child works on its own copy of the memory, so nothing it does to the hive or to the
        // captured variables reaches this process.
        const pid_t child = ::fork();
        if (child < 0) return vd::fail(os_failure(errno));
        if (child == 0) {
            // Any normal end, failed change included, is 0: the real run
            // answers failures; anything else means the library broke down.
            bool changed = false;
            // Commits to /dev/null to run hivex's writing code without touching a file. The child
            // then leaves through _exit, so no exit handlers run and no buffers inherited from the
            // parent are flushed twice.
            if (body(hive.handle.get(), changed) && changed) (void)hivex_commit(hive.handle.get(), "/dev/null", 0);
            ::_exit(0);
        }
        // A rehearsal that hangs is as damaged as one that crashes.
        constexpr int limit_ms = 30'000;
        int status = 0;
        // Polls every 5 ms, so the limit is reached after 6000 waits, about 30 seconds. The hive
        // stays locked meanwhile.
        for (int waited = 0;; waited += 5) {
            const pid_t r = ::waitpid(child, &status, WNOHANG);
            if (r == child) break;
            if (r < 0 && errno != EINTR) return vd::fail(os_failure(errno));
            if (waited >= limit_ms) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                // Set after the child has been killed and reaped, so no process is left behind.
                hung = true;
                break;
            }
            ::usleep(5'000);
        }
        // A child ended by a signal has not exited in this sense, so crashes and the kill above
        // both end as a damaged hive.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return vd::ok();
        return vd::fail(damaged(hive, EINVAL));
    }

    template <class F>
    vd::Status change(Hive& hive, F&& body) {
        // Held from the load to the commit, so other threads see the hive before the change or
        // after it, not in between.
        std::lock_guard lock(hive.mutex);
        VD_TRYV(load(hive));
        VD_TRYV(rehearse(hive, body));
        bool changed = false;
        // The same body runs again on the untouched copy. It must do the same thing each time, or
        // the rehearsal proves nothing about this run.
        vd::Status done = body(hive.handle.get(), changed);
        if (!done) {
            // hivex may have changed the copy before failing.
            hive.handle.reset();
            return done;
        }
        if (!changed) return done;
        vd::Status committed = commit(hive);
        // The copy holds a change that the file may lack, so the next call has to read the file
        // again.
        if (!committed) hive.handle.reset();
        return committed;
    }

    vd::Result<hive_node_h> open_or_create(const Hive& hive, hive_h* h, std::span<const std::string> comps,
                                           bool& changed) {
        // Walks down from the root and adds what is missing. Existing keys keep their stored
        // spelling, while new ones take the caller's.
        hive_node_h node = hivex_root(h);
        if (!node) return vd::fail(damaged(hive, errno));
        for (const std::string& comp : comps) {
            hive_node_h child = VD_TRY(find_child(hive, h, node, comp));
            if (!child) {
                errno = 0;
                child = hivex_node_add_child(h, node, comp.c_str());
                if (!child) return vd::fail(damaged(hive, errno));
                changed = true;
            }
            node = child;
        }
        return node;
    }

    vd::Status write_values(const Hive& hive, hive_h* h, hive_node_h node, std::vector<RegValue>& all) {
        // The entries point into all, which must not change until hivex has returned.
        std::vector<hive_set_value> set(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            set[i].key = all[i].name.data();
            const auto type = static_cast<std::uint32_t>(all[i].type);
            // Copies the bytes, so a type beyond hivex's enumerators is passed on without forming
            // an invalid enum value.
            std::memcpy(&set[i].t, &type, sizeof type);
            set[i].len = all[i].data.size();
            set[i].value = reinterpret_cast<char*>(all[i].data.data());
        }
        errno = 0;
        if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0) {
            // Saved at once, before building the error can change it. EINVAL and ERANGE are
            // reported as invalid_path, anything else as a damaged hive.
            const int err = errno;
            return vd::fail(err == EINVAL || err == ERANGE ? vd::Error{vd::ErrorCode::invalid_path, os_error_text(err)}
                                                           : damaged(hive, err));
        }
        return vd::ok();
    }

    vd::Status commit(Hive& hive) {
        const int dir = hive.dir.get();
        struct stat orig;
        if (::fstatat(dir, hive.host_name.c_str(), &orig, AT_SYMLINK_NOFOLLOW) != 0) return vd::fail(os_failure(errno));
        // Placed in the hive's own folder, because a rename replaces its target in one step only
        // within a file system.
        const std::string tmp = hive.host_name + "." + random_suffix() + ".tmp";
        vd::unique_fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return vd::fail(os_failure(errno));
        // Takes the error by value, so the errno of the failed step is kept even if removing the
        // temporary file sets another.
        auto fail_with = [&](int err) {
            ::unlinkat(dir, tmp.c_str(), 0);
            return vd::fail(os_failure(err));
        };
        // The new file takes the old one's owner and mode; only root can give
        // it away, and a user's own hive is already theirs.
        if (::fchown(fd.get(), orig.st_uid, orig.st_gid) != 0 && errno != EPERM) return fail_with(errno);
        // Follows the change of owner, which may clear the set-id bits of the mode.
        if (::fchmod(fd.get(), orig.st_mode & 07777) != 0) return fail_with(errno);
        errno = 0;
        if (hivex_commit(hive.handle.get(), proc_fd_path(fd.get()).c_str(), 0) != 0) return fail_with(errno ? errno : EIO);
        // The data must be on disk before the rename; otherwise a crash could leave the hive's
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0) return fail_with(errno);
        // The step that makes the change visible. The folder is synced after it so that the new
        // entry survives a crash as well.
        if (::renameat(dir, tmp.c_str(), dir, hive.host_name.c_str()) != 0) return fail_with(errno);
        ::fsync(dir);
        // The new file is what memory already holds. Taking its stamp spares the next load a full
        // read; if fstat fails, the old stamp no longer matches and the file is simply read again.
        struct stat st;
        if (::fstat(fd.get(), &st) == 0) hive.stamp = stamp_of(st);
        return vd::ok();
    }

    const DirOpener open_dir_;
    const HiveRegistryOptions options_;
    std::shared_ptr<Hive> software_;
    std::shared_ptr<Hive> system_;

    std::mutex users_mutex_;  // guards user_hives_ and users_ (the table, not the hives in it)
    std::vector<std::shared_ptr<Hive>> user_hives_;
    std::vector<UserHive> users_;
};

}  // namespace

std::unique_ptr<Registry> make_hive_registry(DirOpener open_dir, HiveRegistryOptions options) {
    return std::make_unique<HiveRegistry>(std::move(open_dir), std::move(options));
}

std::unique_ptr<Registry> make_hive_registry(const DriveMap& drives, HiveRegistryOptions options) {
    // The registry keeps a reference to drives, which must outlive it.
    return make_hive_registry([&drives](std::string_view dir) { return drives.open_dir(dir); }, std::move(options));
}

}  // namespace vd::platform
