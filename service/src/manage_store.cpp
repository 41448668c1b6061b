#include "manage_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vd/base/unique_fd.hpp"

#include "vd/base/write_all.hpp"
#include "vd/ipc/describe.hpp"
#include "vd/json/json.hpp"
#include "vd/platform/system_info.hpp"

// management.json as the state builder reads it; its nested records are the
// protocol's own descriptions.
template <>
struct vd::json::Describe<vd::service::ManageStore> {
    using T = vd::service::ManageStore;
    static constexpr std::string_view name = "struct ManageStore";
    static constexpr auto fields = vd::json::fields(
        defaulted("settings", &T::settings), field("anchor_at", &T::anchor_at), field("last_auto_at", &T::last_auto_at),
        defaulted("last_auto_freed", &T::last_auto_freed), defaulted("log", &T::log));
    static constexpr bool array_form = false;
};

namespace vd::service {

uint32_t clamp_auto_days(uint32_t days) {
    if (days == 0) return 1;
    return days > 90 ? 90 : days;
}

Result<ManageStore> parse_manage_store_json(std::string_view text) {
    // The top level must be an object; its members may come in any order.
    json::Reader probe(text);
    if (probe.peek_ws() != '{') return fail(ErrorCode::bad_file, "management.json no es un objeto");
    auto store = json::read<ManageStore>(text);
    if (!store) return fail(ErrorCode::bad_file, store.error().text());
    return std::move(*store);
}

ManageStore parse_manage_store(std::string_view text) {
    auto parsed = parse_manage_store_json(text);
    ManageStore store = parsed ? std::move(*parsed) : ManageStore{};
    store.settings.auto_days = clamp_auto_days(store.settings.auto_days);
    return store;
}

ManageStore load_manage_store(const std::filesystem::path& file) {
    // Far larger than 20 log entries could make it; a bigger file is not ours.
    auto text = platform::read_small_file(file.c_str(), 4 << 20);
    if (!text) return parse_manage_store("");
    return parse_manage_store(*text);
}

namespace {

void append_log_entry(std::string& out, const ipc::ManageLog& entry) {
    out += "    {\n      \"at\": ";
    json::write_u64(out, entry.at);
    out += ",\n      \"kind\": ";
    json::write_string(out, entry.kind);
    out += ",\n      \"ok\": ";
    json::write_bool(out, entry.ok);
    out += ",\n      \"detail\": ";
    json::write_string(out, entry.detail);
    out += "\n    }";
}

Status write_all(int fd, std::string_view data) {
    if (const int err = vd::write_all(fd, data); err != 0) return fail(ErrorCode::io, std::strerror(err));
    return ok();
}

}  // namespace

std::string manage_store_text(const ManageStore& store) {
    std::string out = "{\n  \"settings\": {\n    \"remote_enabled\": ";
    json::write_bool(out, store.settings.remote_enabled);
    out += ",\n    \"auto_clean\": ";
    json::write_bool(out, store.settings.auto_clean);
    out += ",\n    \"auto_days\": ";
    json::write_u64(out, store.settings.auto_days);
    out += "\n  },\n  \"anchor_at\": ";
    json::write_u64(out, store.anchor_at.value_or(0));
    out += ",\n  \"last_auto_at\": ";
    if (store.last_auto_at) json::write_u64(out, *store.last_auto_at);
    else json::write_null(out);
    out += ",\n  \"last_auto_freed\": ";
    json::write_u64(out, store.last_auto_freed);
    out += ",\n  \"log\": ";
    if (store.log.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < store.log.size(); ++i) {
            append_log_entry(out, store.log[i]);
            out += i + 1 < store.log.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

Status write_manage_store(const std::filesystem::path& file, std::string_view text) {
    auto failed = [](const std::filesystem::path& at, std::string_view why) {
        return fail(ErrorCode::io, fmt::format("{}: {}", at.string(), why));
    };
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return failed(file.parent_path(), ec.message());
    auto tmp = file;
    tmp.replace_extension("tmp");
    // A temporary file left by an earlier failure is removed and made anew,
    // so a link planted in its place is never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(tmp, std::strerror(errno));
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failed(tmp, std::strerror(errno));
    if (auto written = write_all(fd.get(), text); !written) return failed(tmp, written.error().message);
    if (::fsync(fd.get()) != 0) return failed(tmp, std::strerror(errno));
    fd.reset();
    if (::rename(tmp.c_str(), file.c_str()) != 0) return failed(file, std::strerror(errno));
    return ok();
}

}  // namespace vd::service
