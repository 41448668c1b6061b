// Removal of what the user ticked among the last search's leftovers. Nothing
// from the list is trusted: each folder or file is located again, component
// by component without following links, and checked where it stands now;
// each registry item must lie in the small part of the registry the
// uninstaller may touch and is exported to a new backup file first.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "vd/base/os_error.hpp"
#include "vd/base/text_case.hpp"
#include "vd/platform/installation.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/walk.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::uninstall {
namespace {

using platform::EntryKind;

// Outcome of one ticked item. A refusal is decided before anything is deleted; a failure means
// that the item was gone or that a step went wrong, perhaps after part of a folder was deleted.
// The caller puts "no se toca" in front of refusals alone.
struct Outcome {
    enum class Kind : std::uint8_t { removed, refused, failed } kind;
    std::uint64_t bytes = 0;
    std::string text;
    static Outcome removed(std::uint64_t b) { return {Kind::removed, b, {}}; }
    static Outcome refused(std::string t) { return {Kind::refused, 0, std::move(t)}; }
    static Outcome failed(std::string t) { return {Kind::failed, 0, std::move(t)}; }
};

constexpr std::string_view outside_text = "está fuera de las carpetas donde Veldrin limpia";

// Permission errors and files in use are reported as access_denied; other errno values, such as
// ENOTEMPTY, become io_error.
vd::Error deletion_error(int err, std::string_view what) {
    const bool denied = err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY;
    return {denied ? ErrorCode::access_denied : ErrorCode::io_error, vd::os_error(err, what)};
}

// Deletes everything below a folder from its descriptor; links inside are
// removed as links, never entered. Keeps the first error.
class DeleteVisitor final : public platform::WalkVisitor {
public:
    // An errno value; 0 means that nothing has failed so far.
    int first_error = 0;
    std::string failed_path;

    bool on_file(const platform::WalkEntry& e) override { return unlink(e, 0); }
    void on_reparse(const platform::WalkEntry& e) override { unlink(e, 0); }
    // ELOOP stands for "too deep" here. The folder stays, so removing its parents fails as well,
    // but those later errors don't replace this one.
    void on_too_deep(const platform::WalkEntry& e) override { note(ELOOP, e.path); }
    void on_open_failed(const platform::WalkEntry& e, int err) override { note(err, e.path); }
    // Folders go on the way out, because AT_REMOVEDIR works on an empty folder only and the
    // contents have to be deleted first.
    bool on_leave(const platform::WalkEntry& e, bool) override { return unlink(e, AT_REMOVEDIR); }

private:
    bool unlink(const platform::WalkEntry& e, int flags) {
        // An entry that is already gone counts as deleted, so another program cleaning the same
        // tree at the same time causes no error.
        if (::unlinkat(e.dir_fd, e.name, flags) == 0 || errno == ENOENT) return true;
        note(errno, e.path);
        return false;
    }
    void note(int err, std::string_view path) {
        if (first_error != 0) return;
        first_error = err;
        failed_path = std::string(path);
    }
};

// Deep enough for any real tree; deeper folders are left and reported.
constexpr unsigned delete_walk_depth = 256;

// The entry is deleted only while it is still the one that was checked.
vd::Status delete_entry(const platform::DriveMap& drives, std::string_view target, const platform::EntryStat& checked) {
    // The target is located afresh, since the checks and the size count in folder() take time and
    // the path may lead elsewhere by now.
    auto where = locate_win_path(drives, target);
    if (!where || !where->parent)
        return vd::fail(ErrorCode::not_found, "ya no existe");
    // Device, inode and kind together identify the entry. A new folder put under the same name has
    // another inode and ends here with nothing deleted.
    if (where->st.dev != checked.dev || where->st.ino != checked.ino || where->st.kind != checked.kind)
        return vd::fail(ErrorCode::invalid_path, "ha cambiado mientras se comprobaba; no se toca");
    if (checked.kind == EntryKind::folder) {
        vd::unique_fd dir;
        if (int err = platform::open_checked_subdir(where->parent.get(), where->name.c_str(), where->st, dir))
            return vd::fail(deletion_error(err, fmt::format("no se pudo abrir {}", target)));
        DeleteVisitor visitor;
        std::string display(target);
        platform::walk_tree(std::move(dir), display, '\\', delete_walk_depth, visitor);
        // After any error the top folder is not tried, as it may still hold what could not be
        // deleted. What the walk did delete is not restored.
        if (visitor.first_error != 0)
            return vd::fail(deletion_error(visitor.first_error, fmt::format("no se pudo borrar {}", visitor.failed_path)));
        // The walk empties the folder; the folder itself is removed here by name, through its
        // parent's descriptor.
        if (::unlinkat(where->parent.get(), where->name.c_str(), AT_REMOVEDIR) != 0)
            return vd::fail(deletion_error(errno, fmt::format("no se pudo borrar {}", target)));
        return vd::ok();
    }
    if (::unlinkat(where->parent.get(), where->name.c_str(), 0) != 0)
        return vd::fail(deletion_error(errno, fmt::format("no se pudo borrar {}", target)));
    return vd::ok();
}

// A root's host folder, for comparing folders by what they are rather than by
// how they are spelt.
std::optional<FileId> folder_id(const platform::DriveMap& drives, std::string_view path) {
    // A path that is missing or isn't a folder gives no id. Callers then skip the comparison, so
    // such a root can never let an item through.
    auto where = locate_win_path(drives, path);
    if (!where || where->st.kind != EntryKind::folder) return std::nullopt;
    return where->id();
}

// The state of one removal run. It keeps references to the shared state and the drive map, so it
// must not outlive the call that made it.
struct Removal {
    UninstallState& state;
    const platform::DriveMap& drives;
    const ProfileContext ctx;
    std::vector<std::string> roots;      // where this application's leftovers may lie
    std::vector<std::string> all_roots;  // every allowed root, none of which is ever removed
    // Installed applications except the searched one; a folder that contains one of theirs is
    // refused.
    std::vector<InstalledApp> others;
    std::filesystem::path backup_dir;

    // Handles files as well as folders. The refusals come first, then the size, then the deletion,
    // so a refused item is left untouched. The publisher's folder is considered last, once the
    // item itself is gone.
    Outcome folder(const LeftoverItem& item) {
        const std::string& t = item.target;
        const auto parsed = platform::CanonicalPath::parse(t);
        if (!parsed || parsed->went_up()) return Outcome::refused("ruta no válida");
        // Tells the two reasons for finding nothing apart: a link on the way is a refusal, a
        // missing entry a failure.
        bool link_on_way = false;
        auto where = locate_win_path(drives, t, &link_on_way);
        if (!where) return link_on_way ? Outcome::refused("es un enlace; no se sigue") : Outcome::failed("ya no existe");
        // Kept by value because `where` is reset before the deletion; delete_entry compares the
        // entry it finds against this copy.
        const platform::EntryStat st = where->st;
        if (st.kind == EntryKind::reparse) return Outcome::refused("es un enlace; no se sigue");
        // By its text and by the folders it was reached through: a second
        // spelling or a second mount of the Windows folder is still it.
        bool in_windows = false;
        // Either test is enough to refuse. If the Windows folder can't be located, the comparison
        // by text still applies.
        if (ctx.windows_dir) {
            in_windows = platform::win_is_within(t, *ctx.windows_dir);
            if (const auto w = folder_id(drives, *ctx.windows_dir))
                in_windows = in_windows || where->id() == *w || where->reached_through(*w);
        }
        if (in_windows) return Outcome::refused("está dentro de la carpeta de Windows");
        // Never one of the folders the uninstaller knows, nor above one.
        if (!is_removable_path(t, ctx)) return Outcome::refused(std::string(outside_text));
        // Strictly inside one of the application's roots, by the host folders
        // on the way; a folder never counts inside a desktop or a Start Menu.
        bool inside = false;
        // The loop doesn't stop at the first root that contains the item, since a later root can
        // still refuse it: by being the item itself, or by being a shortcut root that holds a
        // folder. A file in a shortcut root may pass.
        for (const std::string& r : roots) {
            const auto id = folder_id(drives, r);
            if (!id) continue;
            if (where->id() == *id) return Outcome::refused(std::string(outside_text));
            if (!where->reached_through(*id)) continue;
            // A Start Menu lies inside AppData\Roaming: being in it decides.
            if (st.kind == EntryKind::folder && is_shortcut_root(r)) return Outcome::refused(std::string(outside_text));
            inside = true;
        }
        where.reset();
        if (!inside) return Outcome::refused(std::string(outside_text));
        if (other_app_contains(others, *parsed))
            return Outcome::refused("contiene la carpeta de otra aplicación instalada");
        // Measured before the deletion, as there is nothing left to measure afterwards. The figure
        // is reported only if the whole item goes.
        const std::uint64_t bytes = path_size(drives, t);
        if (auto deleted = delete_entry(drives, t, st); !deleted) {
            if (deleted.error().code == ErrorCode::not_found) return Outcome::failed("ya no existe");
            return Outcome::failed(removal_error_text(deleted.error()));
        }
        // The result isn't reported: the item is already removed, whether or not its publisher's
        // folder can go too.
        if (item.vendor) remove_empty_publisher_folder(t, *item.vendor);
        return Outcome::removed(bytes);
    }

    // With vendor "Foo", removing C:\ProgramData\Foo\Painter makes C:\ProgramData\Foo a candidate.
    // For C:\ProgramData\Painter the parent is named ProgramData, which doesn't match, and nothing
    // more happens.
    void remove_empty_publisher_folder(std::string_view t, std::string_view vendor) {
        const std::string_view parent = platform::win_parent(t);
        if (parent.empty()) return;
        if (name_key(platform::win_file_name(parent)) != name_key(vendor)) return;
        // The parent was not ticked by the user, so it must pass the path rule itself and must not
        // be an allowed root, even if it bears the vendor's name.
        if (!is_removable_path(parent, ctx) || matches_any_canonical(drives, all_roots, parent)) return;
        auto where = locate_win_path(drives, parent);
        if (!where || !where->parent || where->st.kind != EntryKind::folder) return;
        // Fails on a folder that still holds anything, which is what is wanted.
        (void)::unlinkat(where->parent.get(), where->name.c_str(), AT_REMOVEDIR);
    }

    // Accepts a few path shapes and refuses all others. Keys may be Software\X, Software\X\Y or
    // one entry below the Uninstall key; values may lie only directly in the Run key.
    bool protected_area_allows(const LeftoverItem& item, const RegLocation& l) {
        std::vector<std::string_view> comps;
        std::size_t i = 0;
        const std::string_view p = l.path;
        // Empty parts are kept, so a doubled or trailing backslash, as in "Software\Foo\", gives
        // an empty component and the path is refused below. There is at least one component, even
        // for an empty path.
        while (true) {
            const std::size_t j = p.find('\\', i);
            comps.push_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        for (std::string_view c : comps)
            if (c.empty()) return false;
        if (!ascii_iequal(comps[0], "software")) return false;
        // A path in a user's hive counts only while the host lists that user's SID.
        if (l.sid) {
            bool loaded = false;
            for (const std::string& sid : state.host.user_sids())
                if (ascii_iequal(sid, *l.sid)) loaded = true;
            if (!loaded) return false;
        }
        // "Software" alone leaves this list empty, which fits none of the shapes below, so the
        // Software key itself is refused.
        std::vector<std::string_view> r(comps.begin() + 1, comps.end());
        // The 32-bit view of the machine's hive follows the same rules: Software\WOW6432Node\Foo
        // is judged as Software\Foo.
        if (!l.sid && !r.empty() && ascii_iequal(r[0], "wow6432node")) r.erase(r.begin());
        static constexpr std::string_view uninstall[4] = {"Microsoft", "Windows", "CurrentVersion", "Uninstall"};
        static constexpr std::string_view run[4] = {"Microsoft", "Windows", "CurrentVersion", "Run"};
        if (item.kind == LeftoverKind::reg_value) return r.size() == 4 && same_components(r, run);
        // A generic name may belong to many programs, so such a key is refused at either level.
        const auto plain = [](std::string_view c) { return !is_generic_name(name_key(c)); };
        if (r.size() == 1) return plain(r[0]);
        if (r.size() == 2) return plain(r[0]) && plain(r[1]);
        // Four fixed components plus the application's own entry make five. The Uninstall key
        // itself has four and is refused.
        return r.size() == 5 && same_components(r, uninstall);
    }

    // The order matters: permission, existence, backup, deletion. A failure at any step returns at
    // once, so nothing is deleted without an exported copy.
    Outcome registry(const LeftoverItem& item) {
        auto l = parse_reg_location(item.target);
        if (!l) return Outcome::refused("ruta de registro no válida");
        if (!protected_area_allows(item, *l)) return Outcome::refused("esa parte del registro no se toca");
        if (!state.host.reg_key_exists(*l)) return Outcome::failed("ya no existe");
        const std::string value_name = item.value_name.value_or("");
        if (item.kind == LeftoverKind::reg_value) {
            // The value itself must still be there before a backup of its key stands for it.
            auto names = state.host.reg_value_names(*l);
            // If the names can't be read, the value counts as missing and nothing is deleted.
            bool present = false;
            if (names)
                for (const std::string& n : *names)
                    if (vd::same_windows_name(n, value_name)) present = true;
            if (!present) return Outcome::failed("ya no existe");
        }
        std::error_code ec;
        // Made on first need, so a run that removes only files and folders creates no backup
        // folder. One that already exists is no error.
        std::filesystem::create_directories(backup_dir, ec);
        if (ec) return Outcome::failed(fmt::format("no se pudo crear la carpeta de copias: {}", vd::os_error_text(ec.value())));
        // A clock value of 1700 and the id ab give "1700-ab.reg"; the id keeps apart items
        // exported at the same clock value.
        const std::filesystem::path file = backup_dir / fmt::format("{}-{}.reg", state.clock(), item.id);
        // For a single value the whole key is exported as well.
        if (auto exported = state.host.export_reg_key(*l, file); !exported)
            return Outcome::failed(fmt::format("no se pudo guardar la copia del registro: {}", exported.error().message));
        if (item.kind == LeftoverKind::reg_value) {
            if (auto deleted = state.host.delete_reg_value(*l, value_name); !deleted)
                return Outcome::failed(deleted.error().message);
            return Outcome::removed(0);
        }
        if (auto deleted = state.host.delete_reg_key(*l); !deleted) return Outcome::failed(deleted.error().message);
        // For Software\Foo\Bar with vendor "Foo", the parent is Software\Foo and its last
        // component matches. It goes only if it has neither subkeys nor values, so there is no
        // content to export; a value list that can't be read keeps it.
        if (item.vendor) {
            if (auto split = split_key_path(*l)) {
                const RegLocation& q = split->first;
                const auto slash = q.path.rfind('\\');
                const std::string_view n =
                    slash == std::string::npos ? std::string_view(q.path) : std::string_view(q.path).substr(slash + 1);
                if (name_key(n) == name_key(*item.vendor) && state.host.reg_subkeys(q).empty()) {
                    auto values = state.host.reg_value_names(q);
                    if (values && values->empty()) (void)state.host.delete_reg_key(q);
                }
            }
        }
        return Outcome::removed(0);
    }

    // Folds ASCII letters only; other bytes must be equal. That is enough for the fixed key names
    // and SIDs compared here.
    static bool ascii_iequal(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (platform::ascii_lower(a[i]) != platform::ascii_lower(b[i])) return false;
        return true;
    }
};

}  // namespace

// Removes the given items one by one; a refusal or failure is noted in the summary and the rest go
// on. An id listed twice is normally removed once and then reported as gone.
vd::Result<ipc::RemoveSummary> uninstall_remove_task(UninstallState& state, const std::vector<std::string>& ids) {
    // Held to the end, because `search` refers into the state and a new search must not replace it
    // during the run.
    std::lock_guard lock(state.search_mutex);
    if (!state.last_search) return vd::fail(ErrorCode::no_scan, "primero hay que buscar los restos");
    // An empty list or one above max_remove_ids is rejected whole, before any item is touched.
    if (ids.empty() || ids.size() > max_remove_ids) return vd::fail(ErrorCode::bad_request, "no hay nada seleccionado");
    const LastSearch& search = *state.last_search;
    Removal r{state, state.installation->drives(), profile_context(*state.installation), {}, {}, {},
              state.dir / "registry-backups"};
    // An application of one user's hive reaches only that user's folders.
    r.roots = allowed_roots_for(search.app, r.ctx);
    r.all_roots = allowed_leftover_roots(r.ctx);
    // The searched application is left out by id, otherwise its own install folder would block its
    // removal.
    for (InstalledApp& a : state.host.list_installed_apps())
        if (a.id != search.app.id) r.others.push_back(std::move(a));

    ipc::RemoveSummary summary;
    for (const std::string& id : ids) {
        const LeftoverItem* item = nullptr;
        for (const LeftoverItem& i : search.items)
            if (i.id == id) {
                item = &i;
                break;
            }
        if (!item) {
            // An unknown id has no target to show, so that field stays blank.
            summary.failed.push_back({id, "", "no pertenece a la última búsqueda"});
            continue;
        }
        const bool is_registry = item->kind == LeftoverKind::reg_key || item->kind == LeftoverKind::reg_value;
        const Outcome out = is_registry ? r.registry(*item) : r.folder(*item);
        switch (out.kind) {
            case Outcome::Kind::removed:
                summary.removed.push_back(id);
                summary.bytes_freed += out.bytes;
                // Set only once a registry item has really been removed, so the caller isn't
                // pointed to backups for a run that changed no registry item.
                if (is_registry) summary.registry_backup_dir = r.backup_dir.string();
                break;
            case Outcome::Kind::refused:
                summary.failed.push_back({id, item->target, fmt::format("no se toca: {}", out.text)});
                break;
            case Outcome::Kind::failed: summary.failed.push_back({id, item->target, out.text}); break;
        }
    }
    return summary;
}

}  // namespace vd::uninstall
