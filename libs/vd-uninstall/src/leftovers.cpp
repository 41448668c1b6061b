/*
 * Searches disk and registry for what an uninstalled application left behind and returns it as a
 * list; nothing is deleted here. search_leftovers first reduces the application's name, publisher
 * and install folder to normalised keys, then walks the folder roots, the settings keys and the
 * start-up entries and compares each name found with those keys. Candidates go through one
 * Collector, which drops repeats and folders that hold another application. An item is marked for
 * review when the evidence is weak, such as a name that is merely similar. At the end, files and
 * folders inside an already accepted folder are removed and the rest is sorted.
 */
#include "vd/uninstall/leftovers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vd/base/text_case.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::uninstall {
namespace {

// exact means equal keys; similar means the found name is longer and begins with one of the
// application's names. A similar hit is proposed for review or not at all.
enum class NameMatch : std::uint8_t { exact, similar, none };

constexpr std::string_view cat_program = "Carpeta del programa";
constexpr std::string_view cat_data = "Datos y caché";
constexpr std::string_view cat_shortcut = "Acceso directo";

// Compared with a lower-cased word, so an entry with a capital letter here would never match.
constexpr std::array<std::string_view, 16> noise_words = {
    "-",      "x64",   "x86",     "64bit",   "32bit",   "(x64)",    "(x86)",    "es-es",
    "en-us",  "64-bit", "32-bit", "version", "(es-es)", "(en-us)",  "(64-bit)", "(32-bit)",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts "v2.1.0", "2024" and "10b": optional v's, then a digit, then letters, digits, dots,
// hyphens or underscores. "7zip" passes too, which is why strip_noise_words must leave the first
// word of a name alone.
bool looks_like_version(std::string_view w) {
    std::size_t i = 0;
    while (i < w.size() && (w[i] == 'v' || w[i] == 'V')) ++i;
    // A word made of nothing but v's ends here, as does an empty one: without a digit there is no
    // version.
    if (i >= w.size() || !is_ascii_digit(w[i])) return false;
    for (++i; i < w.size(); ++i)
        if (!is_ascii_alnum(w[i]) && w[i] != '.' && w[i] != '-' && w[i] != '_') return false;
    return true;
}

bool is_noise_word(std::string_view w) {
    const std::string l = vd::lower_text(w);
    if (std::find(noise_words.begin(), noise_words.end(), l) != noise_words.end()) return true;
    if (looks_like_version(w)) return true;
    // Any single word in brackets counts as noise, so "(beta)" needs no entry in the table.
    return !w.empty() && w.front() == '(' && w.back() == ')';
}

// variants and keys grow in step: keys[i] is the name_key of variants[i]. Texts that are blank,
// generic or three bytes or shorter once normalised are dropped, because they would match
// unrelated folders.
void add_name_variant(std::vector<std::string>& variants, std::vector<std::string>& keys, std::string_view text) {
    const std::string_view t = platform::trim_white_space(text);
    if (t.empty()) return;
    std::string key = name_key(t);
    if (key.size() <= 3 || is_generic_name(key)) return;
    // Spellings that differ in case, spaces or punctuation share a key: after "Foo Bar", "foo-bar"
    // adds nothing.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    variants.emplace_back(t);
    keys.push_back(std::move(key));
}

// Pieces of a text split at any of the separators, empty ones dropped.
std::string_view first_piece(std::string_view text, std::string_view separators) {
    // With separators " ,", the text ", Acme, Inc." gives "Acme": leading separators are skipped,
    // then the piece runs to the next one. The result is a view into text, so text must outlive
    // it.
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separators.find(text[i]) != std::string_view::npos) ++i;
        const std::size_t start = i;
        while (i < text.size() && separators.find(text[i]) == std::string_view::npos) ++i;
        if (i > start) return text.substr(start, i - start);
    }
    // Reached when the text is empty or holds nothing but separators; callers filter this by
    // testing the size.
    return {};
}

// "Acme Software, Inc." gives the keys "acmesoftwareinc" and "acme", so a vendor folder under
// either name is recognised. Generic words are not filtered here: a publisher match only opens a
// folder or key to look inside and does not propose it.
std::vector<std::string> publisher_keys(std::string_view publisher) {
    std::vector<std::string> texts;
    const std::string_view p = platform::trim_white_space(publisher);
    if (p.empty()) return {};
    texts.emplace_back(p);
    const std::string_view piece = first_piece(p, " ,");
    if (piece.size() >= 3 && piece != p) texts.emplace_back(piece);
    std::vector<std::string> keys;
    for (const std::string& t : texts)
        if (std::string k = name_key(t); k.size() >= 3) keys.push_back(std::move(k));
    return keys;
}

// With the variant key "painter", the name "painter" is exact and "painterpro" is similar. The
// variant "paint" has five bytes, under the limit of six, so "paintshop" is no match for it. A
// name shorter than the variant does not match either.
NameMatch match_name(std::string_view k, const std::vector<std::string>& variant_keys) {
    if (k.empty()) return NameMatch::none;
    const bool generic = is_generic_name(k);
    if (k.size() >= 4 && !generic && std::find(variant_keys.begin(), variant_keys.end(), k) != variant_keys.end())
        return NameMatch::exact;
    if (generic) return NameMatch::none;
    // Runs after equality was tried against the whole list: with variants "painter" and
    // "painterpro", the name "painterpro" must come out exact, not similar.
    for (const std::string& v : variant_keys)
        if (v.size() >= 6 && k.size() > v.size() && k.starts_with(v)) return NameMatch::similar;
    return NameMatch::none;
}

// Only the tail of text is lower-cased, so suffix must be given in lower case already.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && vd::lower_text(text.substr(text.size() - suffix.size())) == suffix;
}

// Cuts at the last dot, so "Painter 2.1.lnk" gives "Painter 2.1". A bare ".lnk" gives an empty
// stem, whose empty key matches nothing.
std::string_view stem(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    return dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
}

// Whether a command line runs something from the folder: the folder's text
// must end there or go on with "\\" or a quote, so Painter is no prefix of
// PainterPro. Both are lower-cased with "/" read as "\\".
bool command_in_folder(std::string_view command, std::string_view folder) {
    // A hit with the wrong character after it does not settle the matter. In
    // "c:\apps\painterpro\run.exe c:\apps\painter\doc" the folder "c:\apps\painter" is first found
    // before "pro", and the search must go on to reach the second place.
    for (std::size_t at = command.find(folder); at != std::string_view::npos; at = command.find(folder, at + 1)) {
        const std::size_t end = at + folder.size();
        if (end == command.size() || command[end] == '\\' || command[end] == '"') return true;
    }
    return false;
}

// Gathers the result in the order of discovery. When the same place is offered twice the first
// offer wins, with its reason and review mark, so stronger evidence has to be added earlier.
struct Collector {
    const platform::DriveMap& drives;
    // Must be complete before the first add_folder, which reads it to spare folders that contain
    // another installed application.
    std::vector<platform::CanonicalPath> other_locations;
    // Holds normalised paths from add_folder and lower-cased "location|value" texts from
    // add_registry.
    std::vector<std::string> seen;
    std::vector<LeftoverItem> items;

    bool was_seen(const std::string& text) const { return std::find(seen.begin(), seen.end(), text) != seen.end(); }

    // Serves files as well as folders, told apart by kind. The path is kept as spelled in target,
    // while the repeat test uses its normalised form.
    void add_folder(std::string_view path, LeftoverKind kind, bool review, std::string_view category,
                    std::string why, std::optional<std::string> vendor = std::nullopt) {
        std::string n = normalize_path(path);
        if (was_seen(n)) return;
        const auto p = platform::CanonicalPath::parse(path);
        if (!p) return;
        // If another application is installed in "C:\Program Files\Acme\Viewer", then "C:\Program
        // Files\Acme" is not proposed, since removing it would take that application along.
        for (const platform::CanonicalPath& l : other_locations)
            if (l.is_within(*p)) return;
        seen.push_back(n);
        LeftoverItem item;
        // The id depends on kind and lower-cased path alone, so a later search that finds the same
        // item gives it the same id, and a difference in case does not change it.
        item.id = fnv1a_hex(vd::lower_text(
            fmt::format("{}|{}", kind == LeftoverKind::folder ? "Folder" : "File", path)));
        item.kind = kind;
        item.target = std::string(path);
        item.vendor = std::move(vendor);
        item.category = std::string(category);
        item.why = std::move(why);
        // Measured after the rejections above, because for a folder this walks the whole tree.
        item.size = path_size(drives, path);
        item.review = review;
        items.push_back(std::move(item));
    }

    // For a key, value_name is passed empty and the item stands for the key itself; for a value,
    // location is the key that holds it. Values reach this method from the Run keys alone, hence
    // their fixed category.
    void add_registry(LeftoverKind kind, const RegLocation& location, std::string_view value_name, bool review,
                      std::string why, std::optional<std::string> vendor = std::nullopt) {
        const std::string rendered = reg_location_text(location);
        // The value name is part of the text, so two start-up values under the same Run key remain
        // two items.
        std::string dedup = vd::lower_text(fmt::format("{}|{}", rendered, value_name));
        if (was_seen(dedup)) return;
        seen.push_back(std::move(dedup));
        LeftoverItem item;
        item.id = fnv1a_hex(vd::lower_text(fmt::format(
            "{}|{}|{}", kind == LeftoverKind::reg_key ? "RegKey" : "RegValue", rendered, value_name)));
        item.kind = kind;
        item.target = rendered;
        if (kind == LeftoverKind::reg_value) item.value_name = std::string(value_name);
        item.vendor = std::move(vendor);
        item.category = kind == LeftoverKind::reg_key ? "Registro" : "Inicio automático";
        item.why = std::move(why);
        item.review = review;
        items.push_back(std::move(item));
    }
};

struct SearchRoot {
    std::string folder;
    // In a Temp folder similar names are not proposed, not even for review; exact ones still are.
    bool is_temp = false;
};

// Used for SIDs, whose letter case may differ between sources. Bytes outside ASCII must be
// identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (platform::ascii_lower(a[i]) != platform::ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::string_view wire_name(LeftoverKind kind) {
    switch (kind) {
        case LeftoverKind::folder: return "folder";
        case LeftoverKind::file: return "file";
        case LeftoverKind::reg_key: return "reg_key";
        case LeftoverKind::reg_value: return "reg_value";
    }
    // Reached only by a number that is none of the enumerators; the switch has no default.
    return "folder";
}

// Works from the end and keeps at least one word: "Painter 2.1 (x64)" becomes "Painter", and
// "2024" stays as it is. A noise word before a meaningful one remains. Runs of white space come
// out as single spaces.
std::string strip_noise_words(std::string_view name) {
    std::vector<std::string_view> words = platform::split_white_space(name);
    while (words.size() >= 2 && is_noise_word(words.back())) words.pop_back();
    std::string out;
    for (std::string_view w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// For "Acme Painter 2.1" by "Acme Inc." the variants are "Acme Painter", "Acme Painter 2.1" and
// "painter"; an install folder ending in "\Painter" then adds nothing, as its key is already
// there. An empty list is possible when each candidate is too short or generic.
std::vector<std::string> name_variants(const InstalledApp& app) {
    std::vector<std::string> variants, keys;
    const std::string stripped = strip_noise_words(app.name);
    add_name_variant(variants, keys, stripped);
    add_name_variant(variants, keys, app.name);
    const std::string_view piece = first_piece(app.publisher, " ,.");
    if (piece.size() >= 3) {
        const std::string lower_stripped = vd::lower_text(stripped);
        // No word boundary is asked for, so "AcmePainter" also yields "painter". Both sides are
        // lower-cased first, which keeps the cut at lower_piece.size() in line with the text being
        // cut.
        const std::string lower_piece = vd::lower_text(piece);
        // Only the name key of a variant is ever compared, so the lower-cased rest serves.
        if (lower_stripped.starts_with(lower_piece))
            add_name_variant(variants, keys, std::string_view(lower_stripped).substr(lower_piece.size()));
    }
    if (app.install_location) {
        const std::string_view loc = trim_trailing_separators(*app.install_location);
        const auto sep = loc.find_last_of("\\/");
        // Without a separator the whole text is offered. A drive root such as "C:\" is trimmed to
        // "C:", whose key is one byte long and gets rejected.
        add_name_variant(variants, keys, sep == std::string_view::npos ? loc : loc.substr(sep + 1));
    }
    return variants;
}

// An application with a sid belongs to one user: its folders and settings keys are sought in that
// user's places alone. Without a sid the shared folders, the machine's registry and every profile
// are covered.
std::vector<LeftoverItem> search_leftovers(const InstalledApp& app, const ProfileContext& ctx,
                                           const UninstallHost& host, const platform::DriveMap& drives,
                                           const std::vector<InstalledApp>& others) {
    // May be empty; match_name then answers none throughout, and what remains are the install
    // folder, the Uninstall entry and start-up entries that run from the install folder.
    std::vector<std::string> variant_keys;
    for (const std::string& v : name_variants(app)) variant_keys.push_back(name_key(v));
    const std::vector<std::string> pub_keys = publisher_keys(app.publisher);
    const auto is_publisher = [&](std::string_view k) {
        return std::find(pub_keys.begin(), pub_keys.end(), k) != pub_keys.end();
    };

    Collector c{drives, {}, {}, {}};
    for (const InstalledApp& o : others) {
        // others may contain the application itself. Its own install folder has to stay out of
        // other_locations, or add_folder would refuse to propose it.
        if (o.id == app.id || !o.install_location) continue;
        if (auto l = platform::CanonicalPath::parse(*o.install_location)) c.other_locations.push_back(std::move(*l));
    }

    std::vector<const UserProfile*> profiles;
    // A profile whose SID is unknown is passed over for a per-user application, as nothing ties it
    // to that user.
    for (const UserProfile& p : ctx.profiles)
        if (!app.sid || (p.sid && ascii_iequal(*p.sid, *app.sid))) profiles.push_back(&p);

    // The install folder.
    std::optional<std::string> install;
    if (app.install_location) install = std::string(trim_trailing_separators(*app.install_location));
    // Where the application says it lives is only its claim: the folder must
    // be one an application may own.
    const bool own_folder = install && may_be_app_folder(app, *install, ctx);
    if (own_folder) {
        auto st = stat_win_path(drives, *install);
        // Added before the scan on purpose of order: if the scan meets the same folder by name,
        // this entry stands and the scan's is dropped as a repeat.
        if (st && st->kind == platform::EntryKind::folder)
            c.add_folder(*install, LeftoverKind::folder, false, cat_program, "Carpeta donde estaba instalada");
    }

    // The folder scan.
    std::vector<SearchRoot> roots;
    const auto add_root = [&](std::string folder) {
        // Must be worked out before the next line moves folder away.
        const bool temp = vd::same_windows_name(platform::win_file_name(folder), "Temp");
        roots.push_back({std::move(folder), temp});
    };
    if (!app.sid) {
        if (ctx.program_data) add_root(*ctx.program_data);
        for (const std::string& pf : ctx.program_files) add_root(pf);
    }
    // The scan reads the direct children of a root, and one level more under a publisher's folder.
    // That is why nested places such as AppData\Local\Programs come as roots of their own.
    for (const UserProfile* p : profiles)
        for (std::string& d : profile_app_data_dirs(p->folder)) add_root(std::move(d));
    for (const UserProfile* p : profiles)
        for (std::string& d : profile_known_dirs(p->folder)) add_root(std::move(d));
    if (!app.sid)
        for (std::string& d : common_shortcut_dirs(ctx)) add_root(std::move(d));

    std::optional<platform::CanonicalPath> windows;
    if (ctx.windows_dir)
        if (auto w = platform::CanonicalPath::parse(*ctx.windows_dir)) windows = std::move(*w);
    for (const SearchRoot& root : roots) {
        // On a desktop or in a Start Menu only shortcut files are an application's;
        // a folder there is the user's, whatever its name.
        const bool shortcut_root = is_shortcut_root(root.folder);
        const std::string_view root_category = shortcut_root ? cat_shortcut : cat_data;
        // The shortcuts inside a folder of a shortcut root, the folder's name kept as
        // vendor so the emptied folder goes too.
        const auto add_shortcuts_in = [&](const FolderEntry& folder) {
            // One level deep and by exact name: "Painter.lnk" is taken, while "Uninstall
            // Painter.lnk" has the key "uninstallpainter" and is left.
            for (const FolderEntry& s : list_folder_entries(drives, folder.path))
                if (!s.is_dir && ends_with_ascii_ci(s.name, ".lnk") &&
                    match_name(name_key(stem(s.name)), variant_keys) == NameMatch::exact)
                    c.add_folder(s.path, LeftoverKind::file, false, cat_shortcut,
                                 "Acceso directo con el nombre de la aplicación", folder.name);
        };
        // A root that does not exist gives an empty list, and links are already left out by
        // list_folder_entries.
        for (const FolderEntry& e : list_folder_entries(drives, root.folder)) {
            if (windows) {
                // When the Windows folder is known, whatever lies in it is skipped whatever its
                // name, and so is an entry whose path cannot be parsed.
                if (const auto p = platform::CanonicalPath::parse(e.path); !p || p->is_within(*windows)) continue;
            }
            if (e.is_dir) {
                const std::string k = name_key(e.name);
                const NameMatch m = match_name(k, variant_keys);
                if (shortcut_root) {
                    // The matching folder is searched for shortcuts and not proposed itself, even
                    // when its name is exact.
                    if (m == NameMatch::exact || is_publisher(k)) add_shortcuts_in(e);
                    continue;
                }
                // Tested before the publisher: if application and publisher share a name, the
                // folder counts as the application's and is proposed whole.
                if (m == NameMatch::exact) {
                    const std::string_view category =
                        normalize_path(e.path).find("program files") != std::string::npos ? cat_program : cat_data;
                    c.add_folder(e.path, LeftoverKind::folder, false, category,
                                 fmt::format("Carpeta «{}» con el nombre de la aplicación", e.name));
                    continue;
                }
                // Under Temp a similar folder is not taken here but falls through to the publisher
                // test below.
                if (m == NameMatch::similar && !root.is_temp) {
                    c.add_folder(e.path, LeftoverKind::folder, true, root_category,
                                 fmt::format("Carpeta «{}» de nombre parecido; revísala antes de borrar", e.name));
                    continue;
                }
                // From here on the folder is the publisher's. It may serve other products, so its
                // subfolders are judged one by one and the folder itself is not proposed.
                if (!is_publisher(k)) continue;
                for (const FolderEntry& s : list_folder_entries(drives, e.path)) {
                    if (!s.is_dir) continue;
                    const NameMatch sm = match_name(name_key(s.name), variant_keys);
                    if (sm == NameMatch::exact) {
                        c.add_folder(s.path, LeftoverKind::folder, false, root_category,
                                     fmt::format("«{}\\{}»: carpeta de la aplicación dentro de la del fabricante",
                                                 e.name, s.name),
                                     e.name);
                    } else if (sm == NameMatch::similar && !root.is_temp) {
                        c.add_folder(s.path, LeftoverKind::folder, true, cat_data,
                                     fmt::format("«{}\\{}»: nombre parecido; revísala", e.name, s.name), e.name);
                    }
                }
            } else if (shortcut_root && (ends_with_ascii_ci(e.name, ".lnk") || ends_with_ascii_ci(e.name, ".url")) &&
                       match_name(name_key(stem(e.name)), variant_keys) == NameMatch::exact) {
                // Loose files are considered on shortcut roots alone, and need an exact name;
                // there is no review case for them.
                c.add_folder(e.path, LeftoverKind::file, false, cat_shortcut,
                             "Acceso directo con el nombre de la aplicación");
            }
        }
    }

    // The Uninstall entry itself.
    if (auto key = parse_reg_location(app.uninstall_key); key && host.reg_key_exists(*key))
        c.add_registry(LeftoverKind::reg_key, *key, "", false,
                       "La entrada de desinstalación sigue en el registro (aparece en «Aplicaciones» aunque ya no "
                       "esté)");

    // Settings keys.
    const std::vector<std::string> sids = host.user_sids();
    std::vector<RegLocation> reg_roots;
    if (!app.sid) {
        reg_roots.push_back({"SOFTWARE", std::nullopt});
        // The 32-bit programs' part of the registry needs its own root: as a child of SOFTWARE its
        // name is on the generic list, so the loop below would not descend into it.
        reg_roots.push_back({"SOFTWARE\\WOW6432Node", std::nullopt});
        for (const std::string& sid : sids) reg_roots.push_back({"Software", sid});
    } else {
        reg_roots.push_back({"Software", app.sid});
    }
    for (const RegLocation& root : reg_roots) {
        // Same three steps as for folders: exact, similar for review, then the subkeys of a
        // publisher's key. The publisher's key itself is not proposed.
        for (const std::string& s : host.reg_subkeys(root)) {
            const RegLocation child{root.path + "\\" + s, root.sid};
            const std::string k = name_key(s);
            const NameMatch m = match_name(k, variant_keys);
            if (m == NameMatch::exact) {
                c.add_registry(LeftoverKind::reg_key, child, "", false, fmt::format("Clave de configuración «{}»", s));
            } else if (m == NameMatch::similar) {
                c.add_registry(LeftoverKind::reg_key, child, "", true,
                               fmt::format("Clave «{}» de nombre parecido; revísala", s));
            } else if (is_publisher(k)) {
                for (const std::string& t : host.reg_subkeys(child)) {
                    const RegLocation grand{child.path + "\\" + t, root.sid};
                    const NameMatch tm = match_name(name_key(t), variant_keys);
                    if (tm == NameMatch::exact)
                        c.add_registry(LeftoverKind::reg_key, grand, "", false, fmt::format("Clave «{}\\{}»", s, t), s);
                    else if (tm == NameMatch::similar)
                        c.add_registry(LeftoverKind::reg_key, grand, "", true,
                                       fmt::format("Clave «{}\\{}» de nombre parecido", s, t), s);
                }
            }
        }
    }

    // Programs started with Windows.
    // Only a folder the application may own says which start-up entries are its own.
    std::optional<std::string> install_n;
    if (own_folder) {
        // own_folder implies that may_be_app_folder has parsed this same text, so the parse result
        // can be dereferenced without a test.
        std::string n = vd::lower_text(platform::CanonicalPath::parse(*install)->text());
        // A very short folder is too weak as evidence: "c:\apps" has seven bytes and leaves
        // install_n empty, so start-up entries are then judged by name alone.
        if (n.size() >= 8) install_n = std::move(n);
    }
    std::vector<RegLocation> run_keys{{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", std::nullopt},
                                      {"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", std::nullopt}};
    for (const std::string& sid : sids) run_keys.push_back({"Software\\Microsoft\\Windows\\CurrentVersion\\Run", sid});
    for (const RegLocation& run : run_keys) {
        for (const auto& [name, data] : host.reg_values(run)) {
            std::string d = vd::lower_text(data);
            // Makes the command comparable with install_n. Switches such as "/tray" are altered
            // too, which does no harm because d is only searched; the item keeps the value's name,
            // not this text.
            std::replace(d.begin(), d.end(), '/', '\\');
            // The path is tried before the name: a command that runs from the application's folder
            // is accepted outright, while a matching name proves less and is marked for review.
            if (install_n && command_in_folder(d, *install_n)) {
                c.add_registry(LeftoverKind::reg_value, run, name, false,
                               "Programa de inicio que apunta a la carpeta de la aplicación");
            } else if (match_name(name_key(name), variant_keys) == NameMatch::exact) {
                c.add_registry(LeftoverKind::reg_value, run, name, true,
                               "Programa de inicio con el nombre de la aplicación");
            }
        }
    }

    // Items inside a folder already proposed as safe go with it.
    std::vector<platform::CanonicalPath> safe_folders;
    for (const LeftoverItem& i : c.items)
        if (i.kind == LeftoverKind::folder && !i.review)
            if (auto f = platform::CanonicalPath::parse(i.target)) safe_folders.push_back(std::move(*f));
    std::vector<LeftoverItem> kept;
    for (LeftoverItem& i : c.items) {
        bool inside = false;
        if (i.kind == LeftoverKind::folder || i.kind == LeftoverKind::file) {
            const auto n = platform::CanonicalPath::parse(i.target);
            for (const platform::CanonicalPath& f : safe_folders)
                if (n && n->is_below(f)) inside = true;
        }
        if (!inside) kept.push_back(std::move(i));
    }
    // Accepted items come before those for review, then categories in byte order, then larger
    // sizes first. Being stable, the sort leaves equal items, such as registry keys of one
    // category, in the order they were found.
    std::stable_sort(kept.begin(), kept.end(), [](const LeftoverItem& a, const LeftoverItem& b) {
        if (a.review != b.review) return !a.review;
        if (a.category != b.category) return a.category < b.category;
        return a.size > b.size;
    });
    return kept;
}

}  // namespace vd::uninstall
