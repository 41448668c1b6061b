/*
 * Holds what the running security service shares: its folder, the scan engine in use and the flag
 * that cancels a scan. It starts on the built-in engine, and load_saved_pack then swaps in the one
 * built from the stored token if that token still verifies. install_security_pack verifies,
 * compares versions, builds, stores and only then swaps. The engine and the cancel flag each have
 * their own lock, held just long enough to copy or exchange a pointer, so a reader keeps what it
 * took while a new one is put in place.
 */
#include "vd/security/state.hpp"
#include "vd/security/quarantine.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "files.hpp"
#include "vd/base/log.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/errors.hpp"
#include "vd/security/history.hpp"
#include "vd/security/settings.hpp"

namespace vd::security {

namespace {

constexpr const char* token_name = "pack.token";
// A stored token far above any real pack is not read at all.
constexpr std::size_t token_limit = 256u << 20;

constexpr std::string_view already_latest = "Ya tienes la última versión.";

// The engine for a verified token's payload.
vd::Result<std::pair<Pack, EnginePtr>> engine_for_token(const SecurityState& state, std::string_view token) {
    // The signature is checked first, so the parser is given only a payload that passed
    // verification.
    auto payload = VD_TRY(verify_signed_token(token, state.keys()));
    auto pack = VD_TRY(parse_security_pack(payload));
    auto engine = VD_TRY(build_scan_engine(pack));
    return std::pair{std::move(pack), std::move(engine)};
}

}  // namespace

SecurityState::SecurityState(std::unique_ptr<SecurityFolder> folder, std::string engines_dir,
                             std::span<const SigningKey> keys, EnginePtr engine, uid_t owner,
                             std::optional<std::string> clamscan)
    : folder_(std::move(folder)),
      engines_dir_(std::move(engines_dir)),
      keys_(keys),
      owner_(owner),
      clamscan_(std::move(clamscan)),
      engine_(std::move(engine)) {}

// The caller gets its own share of the flag and keeps seeing that same flag after
// renew_cancel_flag has put another in its place.
CancelFlag SecurityState::cancel_flag() const {
    std::lock_guard lock(cancel_lock_);
    return cancel_flag_;
}

// Makes a new flag instead of clearing the old one: a scan that was cancelled but has not yet
// noticed still holds the old flag and stays cancelled.
CancelFlag SecurityState::renew_cancel_flag() {
    auto fresh = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(cancel_lock_);
    cancel_flag_ = fresh;
    return fresh;
}

// Reaches only holders of the current flag; whoever renews it afterwards starts uncancelled.
void SecurityState::cancel_scan() {
    std::lock_guard lock(cancel_lock_);
    cancel_flag_->store(true);
}

// Returns a copy of the pointer, so a caller that needs several figures from one engine should
// call this once and keep the result.
EnginePtr SecurityState::engine() const {
    std::lock_guard lock(engine_lock_);
    return engine_;
}

void SecurityState::replace_engine(EnginePtr engine) {
    EnginePtr old;
    {
        std::lock_guard lock(engine_lock_);
        old = std::exchange(engine_, std::move(engine));
    }
    // `old` is released here, outside the lock: a large rule set takes a while to free.
}

// Fails only when the folder cannot be opened. The state comes back with the built-in engine;
// loading the saved pack is a separate step.
vd::Result<std::shared_ptr<SecurityState>> build_security_state(const SecurityConfig& config) {
    auto folder = VD_TRY(open_security_folder(config.data_dir, config.owner));
    // Nothing runs yet: what an interrupted put left behind is no item.
    sweep_quarantine(*folder);
    const std::string engines = (std::filesystem::path(config.data_dir) / "engines").string();
    return std::make_shared<SecurityState>(std::move(folder), engines, config.keys, builtin_scan_engine(), config.owner,
                                           config.clamscan);
}

// Null means the state could not be built. A bad saved pack does not stop the start, as
// load_saved_pack reports nothing back and leaves the built-in engine in place.
std::shared_ptr<SecurityState> start_security(const SecurityConfig& config) {
    auto state = build_security_state(config);
    if (!state) {
        vd::log::error("vd_service", "{}", state.error().message);
        return nullptr;
    }
    load_saved_pack(**state);
    return std::move(*state);
}

// On every path but success the engine stays as it was. A missing file, another read error and
// bytes that are not UTF-8 return without a word; a file over the limit and a token that fails to
// verify, parse or build are logged with the reason.
void load_saved_pack(SecurityState& state) {
    auto file = files::read_file(state.folder().fd.get(), token_name, token_limit);
    if (file.err == ENOENT) return;
    if (file.err != 0 && file.err != EFBIG) return;
    std::string reason;
    if (file.err == EFBIG) {
        reason = "el archivo es demasiado grande";
    } else if (!vd::platform::is_valid_utf8(file.bytes)) {
        return;
    } else {
        // White space around the token is dropped first, so a newline at the end of the file does
        // not spoil the check.
        auto built = engine_for_token(state, vd::platform::trim_white_space(file.bytes));
        if (built) {
            state.replace_engine(std::move(built->second));
            return;
        }
        reason = built.error().message;
    }
    vd::log::warn("vd_service::security", "el paquete de firmas guardado no es válido y se ignora: {}", reason);
}

// Empty when the engine in use carries no pack version, and install_security_pack then accepts any
// version.
std::optional<std::uint64_t> current_pack_version(const SecurityState& state) {
    return state.engine()->pack_version();
}

vd::Result<vd::ipc::UpdateResult> install_security_pack(SecurityState& state, std::string_view token) {
    // Held to the end, so two installs cannot both compare against the same old version and leave
    // the lower one in place.
    std::lock_guard lock(state.install_lock);
    auto payload = VD_TRY(verify_signed_token(token, state.keys()));
    auto pack = VD_TRY(parse_security_pack(payload));
    const auto installed = current_pack_version(state);
    // With version 7 installed, packs 7 and 5 are answered as already up to date and 8 goes on.
    // This is a normal result, not an error.
    if (installed && pack.v <= *installed)
        return vd::ipc::UpdateResult{false, installed, std::string(already_latest)};
    // Built before the token is stored, so a pack that cannot become an engine never replaces the
    // saved one.
    auto engine = VD_TRY(build_scan_engine(pack));
    // Stored before the swap: if writing fails, the old engine keeps running and no pack is in use
    // that a restart would not find.
    if (auto st = files::replace_file(state.folder().fd.get(), token_name, token); !st)
        return security_fail(Fault::pack_not_stored, st.error().message);
    // Read now because the next line moves `engine` away.
    const std::uint32_t rules = engine->rules_loaded(), hashes = engine->hashes_loaded();
    state.replace_engine(std::move(engine));
    return vd::ipc::UpdateResult{
        true, pack.v, fmt::format("Firmas actualizadas a la versión {} ({} reglas, {} huellas).", pack.v, rules, hashes)};
}

vd::ipc::SecurityReply::Exclusions op_exclusion_list(SecurityState& state) {
    return {list_exclusions(state.folder())};
}

// Answers with the list read back after the change, so the caller sees what is stored and not what
// it asked for.
vd::Result<vd::ipc::SecurityReply::Exclusions> op_exclusion_add(SecurityState& state, std::string_view path) {
    VD_TRYV(add_exclusion(state.folder(), path));
    return op_exclusion_list(state);
}

vd::Result<vd::ipc::SecurityReply::Exclusions> op_exclusion_remove(SecurityState& state, std::string_view path) {
    VD_TRYV(remove_exclusion(state.folder(), path));
    return op_exclusion_list(state);
}

vd::ipc::SecurityReply::History op_history(SecurityState& state) { return {read_security_history(state.folder())}; }

// Sends the version in use with the request; an empty answer means there is nothing newer. The
// version is compared again during the install, since another install may have finished while this
// one was fetching.
vd::Result<vd::ipc::UpdateResult> op_update(SecurityState& state, const PackFetcher& fetch) {
    const auto have = current_pack_version(state);
    auto fetched = VD_TRY(fetch(PackRequest{have}));
    if (!fetched) return vd::ipc::UpdateResult{false, have, std::string(already_latest)};
    auto installed = install_security_pack(state, *fetched);
    if (!installed && installed.error().code == fault_row(Fault::pack_not_installed).code)
        return security_fail(Fault::pack_not_installed, installed.error().message);
    return installed;
}

}  // namespace vd::security
