/*
 * Turns a registry tree into the text of a .reg file and reads such text back into keys and
 * values. Export walks down from one key, writing a bracketed path and then that key's values;
 * parsing joins continued lines, checks the header and attaches each value line to the key line
 * above it. Both directions depend on the same header, quoting and hex forms, so writer and reader
 * must change together. In memory the text is UTF-8; two small functions convert it to and from
 * the UTF-16LE bytes of the file.
 */
#include "vd/platform/reg_export.hpp"

#include <fmt/format.h>

#include <cctype>

#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {

// Export writes this line first and the parser demands exactly this text after any blank lines.
constexpr std::string_view header = "Windows Registry Editor Version 5.00";
// Counted from the exported key, which has depth 1: a key 511 levels below it is still written,
// one 512 levels below fails the export.
constexpr std::size_t max_depth = 512;
// A backup covers what one application left behind; a tree larger than this
// is a damaged hive whose keys loop back on themselves.
constexpr std::size_t max_keys = std::size_t{1} << 20;
// The registry editor breaks hex lines after about 80 columns.
constexpr std::size_t wrap_column = 76;

// Backslash and double quote get a backslash in front, which read_quoted undoes: C:\a is written
// as "C:\\a". Line breaks pass unchanged, so plain_string has to keep them out of string data.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Whether a REG_SZ / REG_EXPAND_SZ comes back identical from the quoted form.
bool plain_string(const RegValue& v) {
    const auto& d = v.data;
    // The data must be whole UTF-16 units ending in a NUL unit. A string stored without its
    // terminator would gain one on the way back, because RegValue::sz adds it.
    if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return false;
    const std::span<const std::uint8_t> body(d.data(), d.size() - 2);
    const std::string text = utf16le_to_utf8(body);
    // The length 3 is needed because the literal starts with a NUL and would otherwise count as
    // empty.
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
    // Data that the conversion to UTF-8 alters, as it may with an unpaired surrogate, fails this
    // comparison and is written as hex.
    return utf8_to_utf16le(text) == std::vector<std::uint8_t>(body.begin(), body.end());
}

// line already holds the name and type prefix, and those count towards the width. After "A"=hex:
// (8 characters) each byte adds 3, so the line breaks at 77 characters, after 23 bytes; continued
// lines start with two blanks and break after 25. The last byte gets no comma and no break, and
// the caller must add the unfinished line to out.
void append_hex(std::string& line, std::string& out, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        line += fmt::format("{:02x}", data[i]);
        if (i + 1 < data.size()) {
            line += ',';
            if (line.size() >= wrap_column) {
                out += line;
                out += "\\\r\n";
                line = "  ";
            }
        }
    }
}

// Uses the readable form only where it gives back the same type and bytes. A dword whose data is
// not 4 bytes goes out as hex with its type number, and so does an expand_sz, since a quoted
// string reads back as sz. An empty name is the key's default value, written as @.
void append_value(std::string& out, const RegValue& v) {
    std::string line = v.name.empty() ? "@" : quote(v.name);
    line += '=';
    if (v.type == RegType::sz && plain_string(v)) {
        line += quote(*v.text());
    } else if (v.type == RegType::dword && v.data.size() == 4) {
        line += fmt::format("dword:{:08x}", *v.dword_value());
    } else {
        line += v.type == RegType::binary ? std::string("hex:")
                                          : fmt::format("hex({:x}):", static_cast<std::uint32_t>(v.type));
        append_hex(line, out, v.data);
    }
    out += line;
    out += "\r\n";
}

vd::Error bad(std::size_t line, std::string_view what) {
    return {ErrorCode::invalid_format, fmt::format("archivo .reg no válido, línea {}: {}", line, what)};
}

// Reads a quoted name or string starting at s[i] == '"'; i ends after the quote.
std::optional<std::string> read_quoted(std::string_view s, std::size_t& i) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < s.size(); ++i) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[++i];
        } else if (s[i] == '"') {
            ++i;
            return out;
        } else {
            out += s[i];
        }
    }
    return std::nullopt;
}

// Any run of blanks and commas separates bytes, and empty text gives an empty vector, not a
// failure. Each byte needs two digits and then a separator or the end: "0a,ff" gives 10 and 255,
// while "0aff" is refused after the first pair.
std::optional<std::vector<std::uint8_t>> read_hex_bytes(std::string_view s) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    };
    skip();
    while (i < s.size()) {
        if (i + 1 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
        if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') return std::nullopt;
        skip();
    }
    return out;
}

// Chooses the form by its prefix, in lower case only. A string or dword must fill the whole text,
// so even a trailing blank makes it fail.
std::optional<RegValue> read_data(std::string name, std::string_view s) {
    RegValue v;
    v.name = std::move(name);
    if (!s.empty() && s[0] == '"') {
        std::size_t i = 0;
        auto text = read_quoted(s, i);
        if (!text || i != s.size()) return std::nullopt;
        return RegValue::sz(std::move(v.name), *text);
    }
    if (s.starts_with("dword:")) {
        const std::string_view hex = s.substr(6);
        // Exactly eight digits also keep the number within 32 bits, so stoul cannot overflow.
        if (hex.size() != 8) return std::nullopt;
        for (char c : hex)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        return RegValue::dword(std::move(v.name), static_cast<std::uint32_t>(std::stoul(std::string(hex), nullptr, 16)));
    }
    std::string_view rest;
    if (s.starts_with("hex:")) {
        v.type = RegType::binary;
        rest = s.substr(4);
    } else if (s.starts_with("hex(")) {
        const std::size_t close = s.find("):");
        // The type number lies between position 4 and close, so this allows one to eight hex
        // digits; in hex(7): close is 5.
        if (close == std::string_view::npos || close <= 4 || close > 12) return std::nullopt;
        const std::string code(s.substr(4, close - 4));
        for (char c : code)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v.type = static_cast<RegType>(std::stoul(code, nullptr, 16));
        rest = s.substr(close + 2);
    } else {
        return std::nullopt;
    }
    auto bytes = read_hex_bytes(rest);
    if (!bytes) return std::nullopt;
    v.data = std::move(*bytes);
    return v;
}

}  // namespace

// Keeps its own stack instead of recursing, so a deep tree does not use up the call stack. An
// error at any key discards the text gathered so far; the caller gets a whole export or none.
vd::Result<std::string> export_reg_text(Registry& registry, const RegKey& key) {
    std::string out(header);
    out += "\r\n\r\n";
    // Depth first, each key before its subkeys, in stored order.
    std::vector<std::pair<RegKey, std::size_t>> stack{{key, 1}};
    std::size_t keys = 0;
    while (!stack.empty()) {
        if (++keys > max_keys)
            return vd::fail(vd::ErrorCode::bad_hive, fmt::format("demasiadas claves bajo {}", format_reg_key(key)));
        auto [k, depth] = std::move(stack.back());
        stack.pop_back();
        if (depth > max_depth) return vd::fail(vd::ErrorCode::bad_hive, fmt::format("clave demasiado profunda: {}", format_reg_key(k)));
        out += '[';
        out += format_reg_key(k);
        out += "]\r\n";
        const auto values = VD_TRY(registry.values(k));
        for (const RegValue& v : values) append_value(out, v);
        out += "\r\n";
        const auto names = VD_TRY(registry.subkeys(k));
        // Pushed backwards because the stack returns the last entry first: A, B, C go in as C, B,
        // A and come out as A with all its subkeys, then B, then C.
        for (auto it = names.rbegin(); it != names.rend(); ++it) stack.emplace_back(subkey(k, *it), depth + 1);
    }
    return out;
}

std::vector<std::uint8_t> reg_file_bytes(std::string_view text) {
    // FF FE is the UTF-16LE byte order mark, which reg_file_text insists on and strips again.
    std::vector<std::uint8_t> out{0xFF, 0xFE};
    const std::vector<std::uint8_t> body = utf8_to_utf16le(text);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

vd::Result<std::string> reg_file_text(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE)
        return vd::fail(vd::ErrorCode::invalid_format, "el archivo .reg no está en UTF-16LE con marca de orden de bytes");
    return utf16le_to_utf8(bytes.subspan(2));
}

// Gathers logical lines first, each with the number of its first physical line for error messages,
// then reads them in order. Removals are only recorded: [-path] sets remove on the key, and a
// value of "-" puts its name in removed_values. One bad line fails the whole text.
vd::Result<std::vector<RegFileKey>> parse_reg_text(std::string_view text) {
    // Logical lines: CRLF or LF ends; a line of hex data ending in '\' goes on.
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::size_t number = 0;
    std::string pending;
    std::size_t pending_line = 0;
    std::size_t start = 0;
    // With <= an empty text still gives one empty line, so the header check below has a line to
    // report.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number;
        if (pending.empty()) pending_line = number;
        else while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.back() == '\\' && (!pending.empty() || line.find("=hex") != std::string_view::npos)) {
            pending.append(line.substr(0, line.size() - 1));
            start = end + 1;
            continue;
        }
        pending.append(line);
        lines.emplace_back(pending_line, std::move(pending));
        // A moved-from string has no guaranteed content, and the test for a new logical line
        // relies on pending being empty.
        pending.clear();
        start = end + 1;
    }

    std::size_t i = 0;
    while (i < lines.size() && lines[i].second.empty()) ++i;
    if (i == lines.size() || lines[i].second != header) return vd::fail(bad(i < lines.size() ? lines[i].first : 1, "falta la cabecera"));
    std::vector<RegFileKey> keys;
    for (++i; i < lines.size(); ++i) {
        const auto& [at, line] = lines[i];
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3) return vd::fail(bad(at, "clave sin cerrar"));
            RegFileKey key;
            std::string_view path = std::string_view(line).substr(1, line.size() - 2);
            if (path.starts_with('-')) {
                key.remove = true;
                path.remove_prefix(1);
            }
            key.path = std::string(path);
            keys.push_back(std::move(key));
            continue;
        }
        // A value needs a key line above it, and a key marked for removal takes none.
        if (keys.empty() || keys.back().remove) return vd::fail(bad(at, "valor fuera de una clave"));
        std::string name;
        std::size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else {
            auto quoted = read_quoted(line, pos);
            if (!quoted) return vd::fail(bad(at, "nombre de valor mal escrito"));
            name = std::move(*quoted);
        }
        if (pos >= line.size() || line[pos] != '=') return vd::fail(bad(at, "falta '='"));
        const std::string_view data = std::string_view(line).substr(pos + 1);
        // Tested before read_data, which has no form for a bare minus and would refuse it.
        if (data == "-") {
            keys.back().removed_values.push_back(std::move(name));
            continue;
        }
        auto value = read_data(std::move(name), data);
        if (!value) return vd::fail(bad(at, "dato mal escrito"));
        keys.back().values.push_back(std::move(*value));
    }
    return keys;
}

}  // namespace vd::platform
