/*
 * Turns the security settings into JSON text and back, keeps them in one file of the security
 * folder, and tests paths against the excluded folders. Reading goes through load_settings_detail,
 * which hands back the starting settings when the file is absent or cannot be used. Saving, adding
 * and removing each pass a small edit to change_security_settings. Exclusions are stored as text
 * but compared as parsed CanonicalPath values, so two spellings of one folder count as the same
 * entry.
 */
#include "vd/security/settings.hpp"

#include <cerrno>

#include "files.hpp"
#include "vd/base/log.hpp"
#include "vd/json/describe.hpp"
#include "vd/json/writer.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/errors.hpp"

template <>
struct vd::json::Describe<vd::security::Settings> {
    using Self = vd::security::Settings;
    static constexpr std::string_view name = "struct Settings";
    static constexpr auto fields = vd::json::fields(vd::json::defaulted("realtime", &Self::realtime),
                                                    vd::json::defaulted("exclusions", &Self::exclusions));
};

namespace vd::security {

namespace {

constexpr const char* settings_name = "settings.json";
// Far above any real list of exclusions; a larger file is not settings.
constexpr std::size_t settings_limit = 16u << 20;

}  // namespace

// Laid out by hand, so the two keys here must stay the same as those in Describe above, or a saved
// file would not read back. With realtime on and no exclusions the lines are `{`, `"realtime":
// true,`, `"exclusions": []` and `}`, with no newline after the last brace.
std::string render_security_settings(const Settings& settings) {
    std::string out = "{\n  \"realtime\": ";
    vd::json::write_bool(out, settings.realtime);
    out += ",\n  \"exclusions\": ";
    if (settings.exclusions.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < settings.exclusions.size(); ++i) {
            out += "    ";
            vd::json::write_string(out, settings.exclusions[i]);
            // JSON allows no comma after the last element: with two entries, i = 0 tests 1 < 2 and
            // writes one, i = 1 tests 2 < 2 and does not.
            out += i + 1 < settings.exclusions.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

// The reader's own error is dropped; callers learn only that the bytes are not valid settings.
std::optional<Settings> parse_security_settings(std::string_view bytes) {
    auto read = vd::json::read<Settings>(bytes);
    if (!read) return std::nullopt;
    return std::move(*read);
}

namespace detail {

// Tells three cases apart: no file (`exists` not set), a file that was read and parsed (`exists`
// and `valid` both set), and a file that is there but could not be read or parsed (only `exists`
// set).
LoadedSettings load_settings_detail(SecurityFolder& folder) {
    LoadedSettings out;
    auto file = files::read_file(folder.fd.get(), settings_name, settings_limit);
    // Must be tested before `exists` is set, since any other error still means that something is
    // there under that name.
    if (file.err == ENOENT) return out;
    out.exists = true;
    if (file.err != 0) return out;
    if (auto parsed = parse_security_settings(file.bytes)) {
        out.settings = std::move(*parsed);
        out.valid = true;
    }
    return out;
}

// Renames the file instead of deleting it, so its contents can still be recovered by hand. When
// the rename fails the caller gets settings_not_saved and nothing is logged.
vd::Status keep_damaged_settings(SecurityFolder& folder) {
    auto kept = files::move_aside(folder.fd.get(), settings_name, ".damaged");
    if (!kept) return security_fail(Fault::settings_not_saved, kept.error().message);
    vd::log::warn("vd_security", "settings.json no era válido; se conserva como {} y se parte de los valores por defecto",
                  *kept);
    return vd::ok();
}

vd::Status write_settings_file(SecurityFolder& folder, const Settings& settings) {
    auto st = files::replace_file(folder.fd.get(), settings_name, render_security_settings(settings));
    if (!st) return security_fail(Fault::settings_not_saved, st.error().message);
    return vd::ok();
}

}  // namespace detail

// Callers cannot tell a missing file from a damaged one here; those who need to know use
// load_settings_detail.
Settings load_security_settings(SecurityFolder& folder) { return detail::load_settings_detail(folder).settings; }

// The edit ignores the settings it is given and overwrites them whole, so changes made since the
// caller loaded its copy are lost.
vd::Status save_security_settings(SecurityFolder& folder, const Settings& settings) {
    return change_security_settings(folder, [&](Settings& s) { s = settings; });
}

namespace {

// The same exclusion: the same folder to Windows, however it is spelt.
bool same_exclusion(std::string_view stored, const vd::platform::CanonicalPath& wanted) {
    // A stored entry that does not parse equals nothing, not even the same text.
    const auto s = vd::platform::CanonicalPath::parse(stored);
    return s && same_path(*s, wanted);
}

}  // namespace

// Parses every root again on each call; to test many paths, build one ExclusionKeys and ask it
// each time.
bool path_is_excluded(const std::vector<std::string>& roots, std::string_view path) {
    return ExclusionKeys(roots).excludes(path);
}

// Roots that do not parse are skipped, so they exclude nothing and keys_ may end up shorter than
// `roots`.
ExclusionKeys::ExclusionKeys(const std::vector<std::string>& roots) {
    keys_.reserve(roots.size());
    for (const auto& root : roots)
        if (auto key = vd::platform::CanonicalPath::parse(root)) keys_.push_back(std::move(*key));
}

// A path that does not parse counts as not excluded.
bool ExclusionKeys::excludes(std::string_view path) const {
    if (keys_.empty()) return false;
    const auto key = vd::platform::CanonicalPath::parse(path);
    if (!key) return false;
    for (const auto& root_key : keys_)
        if (key->is_within(root_key)) return true;
    return false;
}

std::vector<std::string> list_exclusions(SecurityFolder& folder) {
    return load_security_settings(folder).exclusions;
}

std::vector<std::string> exclusion_roots(SecurityFolder& folder) { return list_exclusions(folder); }

bool read_realtime_flag(SecurityFolder& folder) { return load_security_settings(folder).realtime; }

// Both refusals come before change_security_settings, so a rejected path never reaches the
// settings. An entry already present under another spelling leaves the list as it was and is not
// an error.
vd::Status add_exclusion(SecurityFolder& folder, std::string_view text) {
    const std::string_view trimmed = vd::platform::trim_white_space(text);
    const auto key = vd::platform::CanonicalPath::parse(trimmed);
    if (!key) return security_fail(Fault::exclusion_not_specific);
    // Depth 0 means there is no folder below the root, and such an entry would exclude the whole
    // drive.
    if (key->depth() == 0) return security_fail(Fault::exclusion_whole_drive);
    return change_security_settings(folder, [&](Settings& s) {
        for (const auto& stored : s.exclusions)
            if (same_exclusion(stored, *key)) return;
        // Stores the caller's spelling, not the parsed key, so the list shows what was typed.
        s.exclusions.emplace_back(trimmed);
    });
}

// Unlike add_exclusion, text that does not parse is no error: the edit then leaves the list alone.
// Otherwise every stored spelling of the folder goes, not just the first.
vd::Status remove_exclusion(SecurityFolder& folder, std::string_view text) {
    const auto key = vd::platform::CanonicalPath::parse(vd::platform::trim_white_space(text));
    return change_security_settings(folder, [&](Settings& s) {
        if (key) std::erase_if(s.exclusions, [&](const std::string& stored) { return same_exclusion(stored, *key); });
    });
}

}  // namespace vd::security
