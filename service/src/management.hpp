#pragma once
// Remote management: the persisted settings and log, the maintenance run,
// one poll cycle with the server and the commands it brings. The loop that
// drives them is management_loop (state.hpp); the `manage` call reuses them.
//
// Locks: the store's mutex and the poll state's mutexes are held only for a
// copy or an update of a few fields (and, for the store, its save), never
// across a job or the network. Every maintenance run waits for the service's
// maintenance lock without a time limit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.hpp"
#include "vd/async/task.hpp"
#include "vd/base/result.hpp"
#include "vd/clean/clean.hpp"
#include "vd/ipc/status_records.hpp"

namespace vd::service {

inline constexpr std::uint64_t kSecondsPerDay = 86'400;
inline constexpr std::size_t kManageLogLimit = kManageLogEntries;
// Commands taken from one poll answer; the rest wait for the next poll (the
// server sends what it has not had a result for again).
inline constexpr std::size_t kCommandsPerPoll = 16;
// Every known kind has 11 characters; a longer one is unknown whatever it holds.
inline constexpr std::size_t kLongestKind = 11;
// Posted error texts are cut to this many characters (not bytes).
inline constexpr std::size_t kResultErrorLimit = 280;

// ---- the store ------------------------------------------------------------------

// anchor + days × 86400, saturating; none while automatic cleaning is off.
std::optional<std::uint64_t> next_auto_at(const ManageStore& store);

// Writes the store (the caller holds manage_mutex). A failure is logged as a
// warning and returned ("No se pudo guardar la configuración de gestión: …").
Status save_manage_state(ServiceState& state);

// The entry (bounded_log_entry) goes first; the oldest beyond 20 are
// dropped; then saved. A failed save is logged: no caller waits on it.
void push_manage_log(ServiceState& state, std::uint64_t at, std::string kind, bool ok, std::string detail);

// Days clamped to 1..90; switching automatic cleaning on or changing its
// period while on starts a new interval at `now`. Saved; when the save fails
// the settings stay as they were and the failure is returned.
Status set_manage_settings(ServiceState& state, bool remote_enabled, bool auto_clean, std::uint32_t auto_days,
                           std::uint64_t now);

// Settings, next automatic run and log, each copied under the mutex alone.
ipc::ManageState manage_status(ServiceState& state);

// ---- maintenance ----------------------------------------------------------------

// The categories of every maintenance run, in their order.
inline constexpr std::string_view kMaintenanceCategories[] = {"user_temp", "win_temp", "thumbnails"};

// A blocking job: cleans the three categories, the bytes freed added up;
// "categoría desconocida: {}" for a category the catalogue lacks; the
// stopped-cleaning text when `stop` cut it short.
Result<std::uint64_t, std::string> maintenance_clean_blocking(std::shared_ptr<const platform::Installation> inst,
                                                              clean::StopFlag stop = nullptr);

// Waits for the maintenance lock, runs the cleaning as a blocking job that
// the service's stop ends between files, and releases the lock; a job that
// ended abnormally gives the runtime's text.
async::Task<Result<std::uint64_t, std::string>> run_maintenance(std::shared_ptr<ServiceState> state);

// The automatic run when it is due at tick time `now`, its outcome recorded
// in the store and the log with that time.
async::Task<void> run_auto_maintenance_if_due(std::shared_ptr<ServiceState> state, std::uint64_t now);

// ---- the server's commands --------------------------------------------------------

struct RemoteCommand {
    std::string id;
    std::string kind;
    friend bool operator==(const RemoteCommand&, const RemoteCommand&) = default;
};

// {"enabled":…,"auto_clean":…,"auto_days":…,"last_auto_at":…,"last_auto_freed":…};
// a last run at 0 is sent as null.
std::string poll_body(const ipc::ManageSettings& settings, std::optional<std::uint64_t> last_auto_at,
                      std::uint64_t last_auto_freed);

// The accepted commands of a poll answer, in order, at most kCommandsPerPoll:
// `id` and `kind` both texts and the id 36 hexadecimal digits or hyphens; a
// kind longer than any known one is kept cut (clip_text), it fails as unknown
// all the same. Anything unreadable gives none.
std::vector<RemoteCommand> read_poll_commands(std::string_view body);

// {"ok":…,"data":…,"error":…}; `data` is JSON text (null when failed), the
// error cut to 280 characters.
std::string command_result_body(const Result<std::string, std::string>& outcome);

// The command's data as JSON text, or its error text. Never fails otherwise.
async::Task<Result<std::string, std::string>> run_management_command(std::shared_ptr<ServiceState> state,
                                                                     std::string kind);

// One poll with the server and its commands, one after another, each result
// posted before the next starts. Nothing is sent while remote management is
// off and the server was told so. With CommandRun::apart the commands run in
// a task of their own and the poll ends when the server has answered: a call
// of the interface never waits behind the server's list.
enum class CommandRun : bool { in_turn, apart };
async::Task<void> manage_poll_once(std::shared_ptr<ServiceState> state, CommandRun run = CommandRun::in_turn);

// One tick of the loop: the automatic maintenance when due, then a poll.
async::Task<void> management_tick(std::shared_ptr<ServiceState> state);

}  // namespace vd::service
