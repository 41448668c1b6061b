/*
 * Answers the uninstaller's calls by reading the registry, splitting uninstall commands and
 * searching for leftovers, then shapes the results as reply records. The calls work from a fresh
 * list taken through refresh_known_apps, which also remembers each application, so one that has
 * since been uninstalled can still be found by its id. Both leftover calls end in
 * find_leftovers_for_app, which replaces last_search with the newest result. The two mutexes are
 * taken one at a time and released before any registry or disk work starts.
 */
#include <fmt/format.h>

#include <chrono>

#include "vd/base/text_case.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/installation.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::uninstall {
namespace {

constexpr std::string_view bad_command_text = "no se pudo interpretar la orden de desinstalación";

// The default clock. A system time before 1970 would give a negative count, which as an unsigned
// number would be huge, so it becomes 0.
std::uint64_t unix_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The command texts themselves stay behind; the client only learns whether they exist and asks for
// one through uninstall_command_task. The scope follows from sid alone: set means a user's hive,
// unset the machine.
ipc::AppDto app_dto(const InstalledApp& a) {
    ipc::AppDto d;
    d.id = a.id;
    d.name = a.name;
    d.publisher = a.publisher;
    d.version = a.version;
    d.install_location = a.install_location;
    d.size_kb = a.size_kb;
    d.install_date = a.install_date;
    d.scope = a.sid ? "user" : "machine";
    d.has_uninstaller = a.uninstall_string.has_value();
    d.has_quiet = a.quiet_uninstall_string.has_value();
    return d;
}

ipc::LeftoverDto leftover_dto(const LeftoverItem& i) {
    ipc::LeftoverDto d;
    d.id = i.id;
    d.kind = std::string(wire_name(i.kind));
    d.target = i.target;
    d.value_name = i.value_name;
    d.confidence = i.review ? "review" : "safe";
    d.size = i.size;
    d.category = i.category;
    d.why = i.why;
    return d;
}

// `fresh` is the list just read, against which the search checks for other applications. `app` is
// taken by value because callers pass an element of that same list, and the copy is later moved
// into last_search.
ipc::LeftoversDto find_leftovers_for_app(UninstallState& state, InstalledApp app,
                                         const std::vector<InstalledApp>& fresh, bool still_installed) {
    const ProfileContext ctx = profile_context(*state.installation);
    std::vector<LeftoverItem> items = search_leftovers(app, ctx, state.host, state.installation->drives(), fresh);
    ipc::LeftoversDto out;
    out.app_name = app.name;
    out.still_installed = still_installed;
    out.items.reserve(items.size());
    for (const LeftoverItem& i : items) out.items.push_back(leftover_dto(i));
    // Locked only now, so the slow search does not hold up other users of last_search. The reply
    // is already built, which is why app and items can be moved from; moving them earlier would
    // leave it with empty texts.
    std::lock_guard lock(state.search_mutex);
    state.last_search = LastSearch{std::move(app), std::move(items)};
    return out;
}

// Tests for ".exe" at offset `at`, not at the end of the text; the caller checks what follows.
// Only the text's side is lowered, so the constant must stay lower-case.
bool ascii_ends_exe(std::string_view text, std::size_t at) {
    static constexpr std::string_view exe = ".exe";
    if (at + exe.size() > text.size()) return false;
    for (std::size_t i = 0; i < exe.size(); ++i)
        if (platform::ascii_lower(text[at + i]) != exe[i]) return false;
    return true;
}

// Whether a program path of the command names something on the
// installation; a relative one is taken from the service's folder, System32.
bool program_exists(const platform::Installation& inst, std::string_view candidate) {
    std::string path(candidate);
    // A candidate that does not parse as a canonical path counts as relative: "MsiExec.exe"
    // becomes "C:\Windows\System32\MsiExec.exe" when Windows is in C:\Windows.
    if (!platform::CanonicalPath::parse(path)) {
        const std::string windows = inst.windows_dir().value_or("C:\\Windows");
        path = platform::win_join(platform::win_join(windows, "System32"), candidate);
    }
    return stat_win_path(inst.drives(), path).has_value();
}

}  // namespace

UninstallState::UninstallState(std::filesystem::path dir_, UninstallHost host_,
                               std::shared_ptr<const platform::Installation> installation_)
    : dir(std::move(dir_)), host(std::move(host_)), installation(std::move(installation_)), clock(&unix_seconds) {}

// Entries are overwritten by id but not erased here, which is what lets leftovers_task find an
// application after its uninstall. Takes known_mutex itself, so a caller must not already hold it.
// The registry is read before locking.
std::vector<InstalledApp> refresh_known_apps(UninstallState& state) {
    std::vector<InstalledApp> apps = state.host.list_installed_apps();
    std::lock_guard lock(state.known_mutex);
    for (const InstalledApp& a : apps) state.known_apps.insert_or_assign(a.id, a);
    return apps;
}

vd::Result<ipc::UninstallReply::Apps> uninstall_list_task(UninstallState& state) {
    ipc::UninstallReply::Apps out;
    for (const InstalledApp& a : refresh_known_apps(state)) out.items.push_back(app_dto(a));
    return out;
}

// A quoted program ends at its closing quote and is not checked on disk. An unquoted one may
// contain spaces, so each ".exe" followed by a space or the end of the text is a possible end, and
// `exists` decides between them. Empty text, an unclosed or empty pair of quotes, and unquoted
// text without such an ".exe" give bad_command.
vd::Result<SplitCommand> split_uninstall_command(std::string_view raw,
                                                 const std::function<bool(std::string_view)>& exists) {
    const std::string_view text = platform::trim_white_space(raw);
    if (text.empty()) return vd::fail(ErrorCode::bad_command, std::string(bad_command_text));
    if (text.front() == '"') {
        const auto close = text.find('"', 1);
        if (close == std::string_view::npos || close == 1)
            return vd::fail(ErrorCode::bad_command, std::string(bad_command_text));
        return SplitCommand{std::string(text.substr(1, close - 1)),
                            std::string(platform::trim_white_space(text.substr(close + 1)))};
    }
    std::vector<std::size_t> ends;  // one past each candidate's ".exe"
    for (std::size_t i = 0; i + 4 <= text.size(); ++i)
        if (ascii_ends_exe(text, i) && (i + 4 == text.size() || text[i + 4] == ' ')) ends.push_back(i + 4);
    if (ends.empty()) return vd::fail(ErrorCode::bad_command, std::string(bad_command_text));
    // The shortest candidate that exists wins. When none does, the shortest of all is kept, so a
    // command whose program is gone still splits instead of failing.
    std::size_t chosen = ends.front();
    for (std::size_t end : ends) {
        if (exists(text.substr(0, end))) {
            chosen = end;
            break;
        }
    }
    return SplitCommand{std::string(text.substr(0, chosen)),
                        std::string(platform::trim_white_space(text.substr(chosen)))};
}

vd::Result<ipc::CommandDto> uninstall_command_task(UninstallState& state, std::string_view id, bool quiet) {
    const std::vector<InstalledApp> apps = refresh_known_apps(state);
    // Points into `apps`, which must therefore stay alive and unchanged until the reply is built.
    const InstalledApp* app = nullptr;
    for (const InstalledApp& a : apps)
        if (a.id == id) {
            app = &a;
            break;
        }
    if (!app) return vd::fail(ErrorCode::not_found, "esa aplicación ya no está instalada");
    // A quiet request falls back to the ordinary command when no quiet one is registered. Both
    // branches are members of *app, so the reference binds to one of them without a copy.
    const std::optional<std::string>& command =
        quiet && app->quiet_uninstall_string ? app->quiet_uninstall_string : app->uninstall_string;
    if (!command)
        return vd::fail(ErrorCode::no_uninstaller,
                        "esta aplicación no tiene desinstalador registrado; puedes limpiar sus restos directamente");
    const auto& inst = *state.installation;
    auto split = split_uninstall_command(*command, [&](std::string_view p) { return program_exists(inst, p); });
    if (!split) return vd::fail(std::move(split).error());
    return ipc::CommandDto{app->name, std::move(split->program), std::move(split->args)};
}

// An id in the fresh list is searched as still installed. Otherwise the entry remembered from an
// earlier listing is used, the usual case right after an uninstall; an id not listed since the
// service started gives not_found.
vd::Result<ipc::LeftoversDto> leftovers_task(UninstallState& state, std::string_view id) {
    const std::vector<InstalledApp> apps = refresh_known_apps(state);
    for (const InstalledApp& a : apps)
        if (a.id == id) return find_leftovers_for_app(state, a, apps, true);
    // Copied out so that known_mutex is released before the search.
    std::optional<InstalledApp> known;
    {
        std::lock_guard lock(state.known_mutex);
        if (auto it = state.known_apps.find(std::string(id)); it != state.known_apps.end()) known = it->second;
    }
    if (!known) return vd::fail(ErrorCode::not_found, "no conozco esa aplicación; búscala por su nombre");
    return find_leftovers_for_app(state, std::move(*known), apps, false);
}

vd::Result<ipc::LeftoversDto> leftovers_by_name_task(UninstallState& state, std::string_view raw) {
    const std::string_view name = platform::trim_white_space(raw);
    const std::string key = name_key(name);
    // Counts code points rather than bytes, so accented names get the same limit of 80 as plain
    // ones.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++chars) i += vd::decode_utf8(name, i).length;
    if (is_generic_name(key) || chars > 80)
        return vd::fail(ErrorCode::bad_request,
                        "escribe el nombre completo de la aplicación (un nombre tan corto o genérico podría "
                        "coincidir con carpetas del sistema)");
    const std::vector<InstalledApp> apps = refresh_known_apps(state);
    // Names are compared by key, so case, spaces and punctuation do not matter: "foo-bar" finds
    // "Foo Bar". A match brings its real entry, with publisher and install location, into the
    // search.
    for (const InstalledApp& a : apps)
        if (name_key(a.name) == key) return find_leftovers_for_app(state, a, apps, true);
    InstalledApp by_name;
    by_name.id = fnv1a_hex(vd::lower_text(fmt::format("nombre:{}", key)));
    by_name.name = std::string(name);
    return find_leftovers_for_app(state, std::move(by_name), apps, false);
}

}  // namespace vd::uninstall
