#include "server_config.hpp"

#include <cstdlib>

#include "vd/json/json.hpp"
#include "vd/platform/system_info.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::service {

std::optional<std::string> server_url(const std::filesystem::path& data_dir) {
    if (const char* env = std::getenv("VELDRIN_SERVER")) {
        std::string_view trimmed = platform::trim_white_space(env);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // server.json: one JSON value (byte-order marks before it skipped) whose
    // `url` is a text that is not blank; anything else configures nothing.
    auto text = platform::read_small_file((data_dir / "server.json").c_str(), 64 * 1024);
    if (!text) return std::nullopt;
    std::string_view body = *text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    const std::string* url = nullptr;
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

ServerContact server_contact_state() { return ServerContact::not_contacted; }

}  // namespace vd::service
