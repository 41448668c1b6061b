#pragma once
// The uninstaller's share of the service state and the bodies of its calls.
// Each body blocks on the registry and the file system: the service runs it
// on the blocking pool.
//
// Errors: `not_found`, `no_uninstaller`, `bad_command` (command),
// `not_found` (leftovers), `bad_request` (leftovers by name, removal),
// `no_scan` (removal before any search).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/uninstall_records.hpp"
#include "vd/uninstall/host.hpp"
#include "vd/uninstall/leftovers.hpp"

namespace vd::platform {
class Installation;
}

namespace vd::uninstall {

struct LastSearch {
    InstalledApp app;
    std::vector<LeftoverItem> items;
};

class UninstallState {
public:
    // `dir` is the data directory's "uninstall" folder; nothing is created here.
    UninstallState(std::filesystem::path dir, UninstallHost host,
                   std::shared_ptr<const platform::Installation> installation);

    const std::filesystem::path dir;
    const UninstallHost host;
    const std::shared_ptr<const platform::Installation> installation;
    // Seconds since 1970 for backup names; tests may fix it.
    std::function<std::uint64_t()> clock;

    // Guards `known_apps`: every application listed since start, by id.
    std::mutex known_mutex;
    std::map<std::string, InstalledApp> known_apps;

    // Guards `last_search`; held across a whole removal, so removals never
    // overlap and a search that ends meanwhile stores its result afterwards.
    std::mutex search_mutex;
    std::optional<LastSearch> last_search;
};

std::vector<InstalledApp> refresh_known_apps(UninstallState& state);

vd::Result<ipc::UninstallReply::Apps> uninstall_list_task(UninstallState& state);
vd::Result<ipc::CommandDto> uninstall_command_task(UninstallState& state, std::string_view id, bool quiet);
vd::Result<ipc::LeftoversDto> leftovers_task(UninstallState& state, std::string_view id);
vd::Result<ipc::LeftoversDto> leftovers_by_name_task(UninstallState& state, std::string_view name);
vd::Result<ipc::RemoveSummary> uninstall_remove_task(UninstallState& state, const std::vector<std::string>& ids);

// Most ids one removal takes.
inline constexpr std::size_t max_remove_ids = 10'000;

// An uninstall string split into the program and its arguments. `exists`
// tells whether a candidate program path names something on disk.
struct SplitCommand {
    std::string program;
    std::string args;
    friend bool operator==(const SplitCommand&, const SplitCommand&) = default;
};
vd::Result<SplitCommand> split_uninstall_command(std::string_view text,
                                                 const std::function<bool(std::string_view)>& exists);

}  // namespace vd::uninstall
