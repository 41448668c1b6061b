/*
 * Imitates the part of the Windows powercfg tool that lists power schemes, selects the active one
 * and switches hibernation, working on registry values alone. make_powercfg returns a callable
 * that matches the arguments and hands over to one of three commands. Listing and selecting both
 * go through list_schemes, which merges the default and user keys. Failures come back as exit code
 * 1 with text in the error output.
 */
#include "vd/platform/powercfg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vd/base/ascii.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {

const RegKey power_key{RegRoot::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power"};
const RegKey default_schemes_key{RegRoot::local_machine,
                                 "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\Default\\PowerSchemes"};
const RegKey user_schemes_key{RegRoot::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes"};

constexpr std::string_view invalid_parameters = "Parámetros no válidos. Escriba \"/?\" para obtener ayuda.\r\n";

// Names of the schemes Windows ships, for indirect names without a fallback.
std::string builtin_scheme_name(std::string_view guid) {
    if (guid == "381b4222-f694-41f0-9685-ff5bb260df2e") return "Equilibrado";
    if (guid == "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c") return "Alto rendimiento";
    if (guid == "a1841308-3541-4fab-bc81-f71556f20b4a") return "Economizador";
    if (guid == "e9a42b02-d5df-448d-aa00-03f14749eb61") return "Máximo rendimiento";
    return std::string(guid);
}

// FriendlyName is plain text, or "@<dll>,-<id>[,<fallback text>]" pointing
// into a resource the tool would load; without the resource its fallback is
// what remains.
std::string scheme_name(const std::optional<std::string>& friendly, const std::string& guid) {
    // A missing or empty name falls back to the built-in table, which in turn returns the GUID
    // itself for a scheme it does not know.
    if (!friendly || friendly->empty()) return builtin_scheme_name(guid);
    if ((*friendly)[0] != '@') return *friendly;
    const std::size_t first = friendly->find(',');
    const std::size_t second = first == std::string::npos ? first : friendly->find(',', first + 1);
    // Everything after the second comma is the fallback, further commas included:
    // "@x.dll,-15,Balanced" yields "Balanced". With one comma or nothing after the second, the
    // built-in name is used.
    if (second != std::string::npos && second + 1 < friendly->size()) return friendly->substr(second + 1);
    return builtin_scheme_name(guid);
}

RunOutput failed(std::string text) {
    RunOutput out;
    out.exit_code = 1;
    out.err = std::move(text);
    // Completes the line only if the text lacks a line end, so invalid_parameters, which already
    // has one, is not followed by a blank line.
    if (out.err.empty() || out.err.back() != '\n') out.err += "\r\n";
    return out;
}

struct Scheme {
    std::string guid;  // lower case
    std::string name;
};

// Reads the default schemes first and the user's second, so a user entry can rename a default one
// but does not appear twice. An absent key is skipped; other registry errors end the listing.
vd::Result<std::vector<Scheme>> list_schemes(Registry& reg) {
    std::vector<Scheme> out;
    bool any_key = false;
    for (const RegKey* key : {&default_schemes_key, &user_schemes_key}) {
        auto names = reg.subkeys(*key);
        if (!names) {
            if (names.error().code == ErrorCode::not_found) continue;
            return vd::fail(std::move(names).error());
        }
        any_key = true;
        for (const std::string& n : *names) {
            // Subkeys that are not GUIDs are not schemes and are left out.
            if (!vd::is_guid(n)) continue;
            const std::string guid = vd::to_ascii_lower(n);
            // The value is looked up with the subkey's own spelling, while the lower-case form
            // serves for comparing and printing. A failed read of the name is not an error and
            // leads to the fallback name.
            auto friendly = reg.value(subkey(*key, n), "FriendlyName");
            std::optional<std::string> text = friendly ? friendly->text() : std::nullopt;
            auto existing = std::find_if(out.begin(), out.end(), [&](const Scheme& s) { return s.guid == guid; });
            if (existing == out.end()) {
                out.push_back({guid, scheme_name(text, guid)});
            } else if (text && !text->empty()) {
                // A user's copy of a default scheme carries its current name.
                existing->name = scheme_name(text, guid);
            }
        }
    }
    // Only the absence of both keys is an error. A key that exists without schemes gives an empty
    // list.
    if (!any_key) return vd::fail(vd::ErrorCode::not_found, "no hay combinaciones de energía en el registro de este equipo");
    return out;
}

// The user key takes precedence, and set_active writes there, so a selection made by this program
// is what a later listing marks. The result is lower case to match Scheme::guid, and empty when
// neither key holds a readable value, in which case no line gets the star.
std::string active_scheme(Registry& reg) {
    for (const RegKey* key : {&user_schemes_key, &default_schemes_key}) {
        auto v = reg.value(*key, "ActivePowerScheme");
        if (!v) continue;
        if (auto text = v->text()) return vd::to_ascii_lower(*text);
    }
    return {};
}

RunOutput list(Registry& reg) {
    auto schemes = list_schemes(reg);
    if (!schemes) return failed(schemes.error().message);
    const std::string active = active_scheme(reg);
    RunOutput out;
    out.out = "\r\nCombinaciones de energía existentes (* Activo)\r\n-----------------------------------\r\n";
    for (const Scheme& s : *schemes)
        out.out += fmt::format("GUID del plan de energía: {}  ({}){}\r\n", s.guid, s.name, s.guid == active ? " *" : "");
    return out;
}

// The scheme must be one that list_schemes finds; otherwise nothing is written. Lower-casing the
// argument first lets a GUID typed in capitals match and stores it in that form.
RunOutput set_active(Registry& reg, std::string_view guid_arg) {
    auto schemes = list_schemes(reg);
    if (!schemes) return failed(schemes.error().message);
    const std::string guid = vd::to_ascii_lower(guid_arg);
    const bool known = std::any_of(schemes->begin(), schemes->end(), [&](const Scheme& s) { return s.guid == guid; });
    if (!known) return failed("No existe una combinación de energía con el GUID especificado.");
    auto written = reg.set_value(user_schemes_key, RegValue::sz("ActivePowerScheme", guid), KeyCreate::create);
    if (!written) return failed(written.error().message);
    return {};
}

// Any word other than "on" or "off", in whatever case, is rejected before the registry is touched.
RunOutput hibernate(Registry& reg, std::string_view state) {
    const std::string s = vd::to_ascii_lower(state);
    std::uint32_t on = 0;
    if (s == "on") {
        on = 1;
    } else if (s != "off") {
        return failed(std::string(invalid_parameters));
    }
    auto written = reg.set_value(power_key, RegValue::dword("HibernateEnabled", on), KeyCreate::create);
    if (!written) return failed(written.error().message);
    return {};
}

// Accepts "/" or "-" as the prefix and ignores case, so "/L", "-l" and "-List" all select the
// list. The names passed in must be lower case, since only the argument is converted.
bool is_option(std::string_view arg, std::string_view long_name, std::string_view short_name) {
    if (arg.empty() || (arg[0] != '/' && arg[0] != '-')) return false;
    const std::string name = vd::to_ascii_lower(arg.substr(1));
    return name == long_name || name == short_name;
}

}  // namespace

BuiltinProgram make_powercfg(Registry& registry) {
    // The registry is captured by reference and must outlive the returned program. The arguments
    // do not include the program name, and a wrong number of them ends in the same error as an
    // unknown option.
    return [&registry](std::span<const std::string> args) -> RunOutput {
        if (args.size() == 1 && is_option(args[0], "list", "l")) return list(registry);
        if (args.size() == 2 && is_option(args[0], "setactive", "s")) return set_active(registry, args[1]);
        if (args.size() == 2 && is_option(args[0], "hibernate", "h")) return hibernate(registry, args[1]);
        return failed(std::string(invalid_parameters));
    };
}

std::string powercfg_path(std::string_view windows_dir) {
    std::string out(windows_dir);
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += "System32\\powercfg.exe";
    return out;
}

}  // namespace vd::platform
