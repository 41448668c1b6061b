/*
 * Reads and writes the persisted management state. Loading goes from file to text to
 * parse_manage_store, which falls back to defaults when the text does not read and then applies
 * the limits on days and log. Saving is two separate steps: manage_store_text lays out the whole
 * store by hand, and write_manage_store replaces the file with that text. The keys written by hand
 * must match those in the Describe table, or saved values would not be read back.
 */
#include "manage_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>


#include "record_text.hpp"
#include "vd/base/make_folders.hpp"
#include "vd/base/replace_file.hpp"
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

ipc::ManageLog bounded_log_entry(ipc::ManageLog entry) {
    entry.kind = clip_text(entry.kind);
    entry.detail = clip_text(entry.detail);
    return entry;
}

// A period of 0 days would make the next run fall on the anchor itself, so cleaning would be due
// at every tick; 0 gives 1, 45 stays 45 and 200 gives 90.
uint32_t clamp_auto_days(uint32_t days) {
    if (days == 0) return 1;
    return days > 90 ? 90 : days;
}

Result<ManageStore> parse_manage_store_json(std::string_view text) {
    // The top level must be an object; its members may come in any order.
    json::Reader probe(text);
    // The probe is a reader of its own, so the full read below still starts at the first
    // character.
    if (probe.peek_ws() != '{') return fail(ErrorCode::bad_file, "management.json no es un objeto");
    auto store = json::read<ManageStore>(text);
    if (!store) return fail(ErrorCode::bad_file, store.error().text());
    return std::move(*store);
}

ManageStore parse_manage_store(std::string_view text) {
    auto parsed = parse_manage_store_json(text);
    ManageStore store = parsed ? std::move(*parsed) : ManageStore{};
    // Runs for the defaults too, so callers receive a period from 1 to 90 whichever way the store
    // was obtained.
    store.settings.auto_days = clamp_auto_days(store.settings.auto_days);
    // A file written before entries were bounded.
    if (store.log.size() > kManageLogEntries) store.log.resize(kManageLogEntries);
    for (auto& entry : store.log) entry = bounded_log_entry(std::move(entry));
    return store;
}

ManageStore load_manage_store(const std::filesystem::path& file) {
    // Far larger than 20 log entries could make it; a bigger file is not ours.
    auto text = platform::read_small_file(file.c_str(), 4 << 20);
    // The empty text fails the object check, so a missing file takes the same path to the defaults
    // as a damaged one.
    if (!text) return parse_manage_store("");
    return parse_manage_store(*text);
}

namespace {

// Writes no comma or line feed after the closing brace; manage_store_text adds them because only
// it knows which entry is last.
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

}  // namespace

std::string manage_store_text(const ManageStore& store) {
    std::string out = "{\n  \"settings\": {\n    \"remote_enabled\": ";
    json::write_bool(out, store.settings.remote_enabled);
    out += ",\n    \"auto_clean\": ";
    json::write_bool(out, store.settings.auto_clean);
    out += ",\n    \"auto_days\": ";
    json::write_u64(out, store.settings.auto_days);
    out += "\n  },\n  \"anchor_at\": ";
    // The 0 reads back as a set anchor rather than a missing one, which next_auto_at treats alike.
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
    // A bare file name has no parent and skips this step; a folder that cannot be made ends the
    // call here, before the file is touched.
    if (file.has_parent_path()) VD_TRYV(vd::make_folders(file.parent_path()));
    // A relative path is resolved against the working directory, and mode 0600 leaves the file to
    // its owner alone. The result is an errno value, with 0 for success.
    if (const int err = vd::replace_file(AT_FDCWD, file.string(), text, 0600, vd::Replace::yes); err != 0)
        return fail(ErrorCode::io, fmt::format("{}: {}", file.string(), std::strerror(err)));
    return ok();
}

}  // namespace vd::service
