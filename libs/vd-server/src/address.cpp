/*
 * Finds the server address, brings it to one normal form and stores it. The environment variable
 * is asked first and the file in the data folder only when the variable gives nothing. Both come
 * back trimmed but otherwise unchecked, so an address has to pass validate_server_url before it is
 * used or written. Nothing is remembered between calls: variable and file are read afresh each
 * time.
 */
#include "vd/server/address.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fcntl.h>

#include "files.hpp"
#include "vd/base/replace_file.hpp"
#include "vd/json/json.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::server {

namespace {

std::string_view strip_boms(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The loop also takes off repeated marks, so a text with two of them in front still reads.
    return text;
}

// C0 and C1 controls, DEL and every Unicode blank; broken UTF-8 counts too,
// since the agent would pass its bytes on unchanged.
bool has_bad_text(std::string_view text) {
    // Must come first: the byte tests below rely on valid UTF-8, where 0xC2 can only begin a
    // two-byte character.
    if (!platform::is_valid_utf8(text)) return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are the bytes C2 80 to C2 9F. C2 A0, the no-break space, is left to the
        // blank test below.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
        if (platform::white_space_at(text, i) != 0) return true;
    }
    return false;
}

bool is_port(std::string_view text) {
    // Five digits at most keep the value under 100000, so it cannot overflow before the range
    // test. "65536" fails only at the end, and "localhost:" fails here with an empty port.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// The authority of a plain-http address must name this machine and nothing
// else: a user part, a second host after "@", a query or fragment glued to
// the host all fail here.
bool is_local_authority(std::string_view authority) {
    for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                  std::string_view("[::1]")}) {
        if (!authority.starts_with(host)) continue;
        std::string_view rest = authority.substr(host.size());
        if (rest.empty()) return true;
        // "localhost:8080" passes. "localhost.example" leaves ".example", and "localhost:80@host"
        // leaves "80@host" as the port, so both are refused.
        if (rest.front() == ':' && is_port(rest.substr(1))) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> server_env() {
    const char* value = std::getenv(std::string(kServerEnv).c_str());
    // A value with broken UTF-8 counts as not set, so the file is used instead.
    if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
    std::string_view trimmed = platform::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> read_server_file(std::string_view text) {
    auto value = json::parse(platform::trim_white_space(strip_boms(text)));
    if (!value || !value->is_object()) return std::nullopt;
    const std::string* url = nullptr;
    // The scan goes on after a match so that a second "url" is noticed; members with other names
    // are ignored.
    for (const auto& member : value->as_object()) {
        if (member.key != "url") continue;
        if (url != nullptr || !member.value.is_string()) return std::nullopt;  // repeated, or not a text
        url = &member.value.as_string();
    }
    if (url == nullptr) return std::nullopt;
    std::string_view trimmed = platform::trim_white_space(*url);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> server_url_from_config(const std::filesystem::path& data_dir) {
    if (auto env = server_env()) return env;
    auto text = files::read_regular(data_dir / kServerFile, kServerFileLimit);
    // A file that cannot be read gives the same result as a missing one: no address.
    if (!text) return std::nullopt;
    return read_server_file(*text);
}

std::string_view server_source(const std::filesystem::path& data_dir) {
    if (server_env()) return "env";
    // lstat does not follow links, so a symbolic link counts as "none". The content is not looked
    // at: a file without a usable address is still "file".
    struct stat st {};
    if (::lstat((data_dir / kServerFile).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return "file";
    return "none";
}

ServerResult<std::string> validate_server_url(std::string_view address) {
    std::string_view t = platform::trim_white_space(address);
    if (t.empty()) return fault(Fault::url_scheme);
    if (has_bad_text(t)) return fault(Fault::url_bad_text);
    // The scheme is looked for before trailing slashes go, so "https:///"
    // is an address without a host rather than one without a scheme.
    auto host_part = [&](std::string_view scheme) {
        std::string_view rest = t.substr(scheme.size());
        while (rest.ends_with('/')) rest.remove_suffix(1);
        return rest;
    };
    constexpr std::string_view https = "https://";
    constexpr std::string_view http = "http://";
    if (t.starts_with(https)) {
        std::string_view rest = host_part(https);
        if (rest.empty()) return fault(Fault::url_no_host);
        return std::string(https) + std::string(rest);
    }
    if (t.starts_with(http)) {
        std::string_view rest = host_part(http);
        if (rest.empty()) return fault(Fault::url_no_host);
        // The authority ends at the first slash, or is the whole rest when there is none:
        // "localhost:80/api" is tested as "localhost:80".
        if (!is_local_authority(rest.substr(0, rest.find('/')))) return fault(Fault::url_insecure);
        return std::string(http) + std::string(rest);
    }
    return fault(Fault::url_scheme);
}

std::string server_file_text(std::string_view normalized) {
    std::string out = "{\"url\":";
    // Written as a JSON string because an accepted address may contain a quote or a backslash.
    json::write_string(out, normalized);
    out += '}';
    return out;
}

ServerResult<void> write_server_file(const std::filesystem::path& data_dir, std::string_view normalized) {
    // Both steps report an errno value through one result, so a single fault row covers them. The
    // folder has to exist before the file can be put in it.
    auto saved = [&]() -> files::FileResult<void> {
        if (auto made = files::make_folder(data_dir); !made) return made;
        if (const int err = vd::replace_file(AT_FDCWD, (data_dir / kServerFile).string(), server_file_text(normalized),
                                             0644, vd::Replace::yes);
            err != 0)
            return vd::fail(err);
        return {};
    }();
    if (!saved) return fault(Fault::save_address, vd::os_error_text(saved.error()));
    return {};
}

}  // namespace vd::server
