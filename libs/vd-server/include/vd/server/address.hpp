#pragma once
// Which server the service talks to, and the rule an address must pass.
//
// The address comes from VELDRIN_SERVER when it is set (valid UTF-8, not
// blank), otherwise from `url` in server.json in the data folder. Only
// https:// passes, and http:// only when the authority is exactly localhost,
// 127.0.0.1 or [::1] with an optional numeric port: "http://localhost:1@x"
// names the host x and is refused. An address holding blanks, control
// characters or broken UTF-8 is refused whatever its scheme, so nothing but
// a plain http(s) URL ever reaches the HTTP agent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vd/server/errors.hpp"

namespace vd::server {

inline constexpr std::string_view kServerEnv = "VELDRIN_SERVER";
inline constexpr std::string_view kServerFile = "server.json";
// server.json is a one-line object; anything bigger is not one.
inline constexpr std::size_t kServerFileLimit = 64 * 1024;

// VELDRIN_SERVER, trimmed, when it is set: valid UTF-8 and not blank.
std::optional<std::string> server_env();

// The `url` of a server.json text: byte-order marks skipped, one JSON object
// (only whitespace after it) whose single `url` is a string, trimmed and not
// blank; anything else is no address.
std::optional<std::string> read_server_file(std::string_view text);

// server_env(), else the file's address; never fails.
std::optional<std::string> server_url_from_config(const std::filesystem::path& data_dir);

// "env", "file" (server.json is a regular file, whatever it holds) or "none".
std::string_view server_source(const std::filesystem::path& data_dir);

// Trimmed and without trailing slashes, or `bad_server_url` /
// `insecure_server_url` with the rule's text.
ServerResult<std::string> validate_server_url(std::string_view address);

// The bytes of server.json for a normalized address: {"url":"…"}.
std::string server_file_text(std::string_view normalized);

// Creates the data folder when missing and writes server.json through
// server.tmp and a rename; `io` "No se pudo guardar la dirección del servidor: …".
ServerResult<void> write_server_file(const std::filesystem::path& data_dir, std::string_view normalized);

}  // namespace vd::server
