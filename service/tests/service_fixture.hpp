#pragma once
// A shared service state over a generated installation, built by the same
// start-up code as the program's: C: is a private folder, the data directory
// another, the clock one the test moves, and calls are driven through
// ServiceState::handle on a real runtime.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "calls/policy.hpp"
#include "state.hpp"
#include "vd/async/runtime.hpp"
#include "vd/test/fake_authority.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::service::testing {

using vd::test::read_file;
using vd::test::TempDir;
using vd::test::write_file;

class ServiceFixture {
public:
    // `ca_file`: extra authorities the server connection trusts (a test's own CA).
    explicit ServiceFixture(bool with_history = true, std::optional<std::filesystem::path> ca_file = std::nullopt)
        : ServiceFixture([&ca_file](ServiceSetup& setup) { setup.server_agent.ca_file = ca_file; }, with_history) {}

    // `before_start` prepares the data directory before the state is built.
    ServiceFixture(bool with_history, const std::function<void(const std::filesystem::path&)>& before_start)
        : ServiceFixture(
              [&before_start](ServiceSetup& setup) {
                  std::filesystem::create_directories(setup.data_dir);
                  before_start(setup.data_dir);
              },
              with_history) {}

    // The same start-up after the test's own changes to the setup.
    explicit ServiceFixture(const std::function<void(ServiceSetup&)>& adjust, bool with_history = true) {
        std::filesystem::create_directories(drive_c());
        ServiceSetup setup;
        setup.data_dir = data_dir();
        setup.drives = "C=" + drive_c().string();
        setup.system_drive = "C:";
        setup.windows_env = platform::WindowsEnv::service_defaults();
        setup.device_name = "equipo";
        setup.history = with_history ? ServiceSetup::History::own : ServiceSetup::History::none;
        setup.clock = [this] { return SteadyTime(std::chrono::seconds(clock_secs_.load())); };
        // A peer that is not root acts as the active session's user who has
        // typed no administrator's password: every feature, no admin call.
        authority->answer(std::string(feature_action(Feature::admin)->id), platform::AuthorityVerdict::challenge);
        setup.authority = authority;
        adjust(setup);
        state = build_service_state(std::move(setup));
        runtime = std::move(*async::Runtime::create());
    }
    ~ServiceFixture() { runtime->shutdown(); }

    std::filesystem::path drive_c() const { return root_ / "c"; }
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path user_temp() const { return drive_c() / "Users" / "ana" / "AppData" / "Local" / "Temp"; }
    std::filesystem::path win_temp() const { return drive_c() / "Windows" / "Temp"; }

    // A file of `size` bytes last written `age_secs` ago.
    std::filesystem::path put_file(const std::filesystem::path& path, std::size_t size, long age_secs = 7200) {
        vd::test::write_dated_file(path, size, age_secs);
        return path;
    }

    // Moves the clock the summary cache ages by.
    void advance_clock(std::chrono::seconds by) { clock_secs_ += by.count(); }

    ipc::Reply call(ipc::Call call, ipc::ClientInfo client = {}) {
        return runtime->block_on(state->handle(ipc::Request{next_id_++, std::move(call)}, client));
    }

    // The same, without waiting for the answer.
    std::future<ipc::Reply> start(ipc::Call call, ipc::ClientInfo client = {}) {
        return std::async(std::launch::async, [this, call = std::move(call), client]() mutable {
            return this->call(std::move(call), client);
        });
    }

    // Before `state`: the state's own share is the same object.
    std::shared_ptr<vd::test::FakeAuthority> authority = std::make_shared<vd::test::FakeAuthority>();
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<async::Runtime> runtime;

private:
    TempDir root_{"vd-service"};
    std::atomic<long long> clock_secs_{1'000'000};
    uint64_t next_id_ = 1;
};

}  // namespace vd::service::testing
