#pragma once
// Where the management server is: VELDRIN_SERVER, else server.json in the
// data folder (a stable file: `{"url": "..."}`), and the outcome of the last
// contact.

#include <filesystem>
#include <optional>
#include <string>

#include "status_about.hpp"

namespace vd::service {

// The server address in force: VELDRIN_SERVER when set and not blank, else
// the `url` of server.json in the data folder.
std::optional<std::string> server_url(const std::filesystem::path& data_dir);
ServerContact server_contact_state();

}  // namespace vd::service
