#pragma once
// A shared service state over a generated installation: C: is a private
// folder with one user profile, the data directory another, and calls are
// driven through ServiceState::handle on a real runtime.

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>

#include "state.hpp"
#include "temp_dir.hpp"
#include "vd/async/runtime.hpp"

namespace vd::service::testing {

class ServiceFixture {
public:
    explicit ServiceFixture(bool with_history = true) {
        std::filesystem::create_directories(drive_c());
        auto map = platform::DriveMap::from_list({{'C', drive_c().string(), platform::DriveType::fixed}});
        ServiceState::Parts parts;
        parts.data_dir = data_dir();
        parts.clean_context = std::make_shared<const clean::CleanContext>(
            clean::build_clean_context(std::move(*map), "C:", std::nullopt));
        parts.installation = open_installation(parts.clean_context);
        parts.process_table = std::make_shared<optimize::ProcessTable>(parts.clean_context->drives);
        if (with_history) parts.history = OpHistory::load(data_dir());
        parts.manage = ManageStore{};
        parts.device_name = "equipo";
        state = std::make_shared<ServiceState>(std::move(parts));
        runtime = std::move(*async::Runtime::create());
    }
    ~ServiceFixture() { runtime->shutdown(); }

    std::filesystem::path drive_c() const { return root_ / "c"; }
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path user_temp() const { return drive_c() / "Users" / "ana" / "AppData" / "Local" / "Temp"; }
    std::filesystem::path win_temp() const { return drive_c() / "Windows" / "Temp"; }

    // A file of `size` bytes last written `age_secs` ago.
    std::filesystem::path put_file(const std::filesystem::path& path, std::size_t size, long age_secs = 7200) {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, std::string(size, 'x'));
        struct utimbuf times {};
        times.actime = times.modtime = std::time(nullptr) - age_secs;
        ::utime(path.c_str(), &times);
        return path;
    }

    ipc::Reply call(ipc::Call call, ipc::ClientInfo client = {}) {
        return runtime->block_on(state->handle(ipc::Request{next_id_++, std::move(call)}, client));
    }

    // The same, without waiting for the answer.
    std::future<ipc::Reply> start(ipc::Call call, ipc::ClientInfo client = {}) {
        return std::async(std::launch::async, [this, call = std::move(call), client]() mutable {
            return this->call(std::move(call), client);
        });
    }

    std::shared_ptr<ServiceState> state;
    std::unique_ptr<async::Runtime> runtime;

private:
    TempDir root_;
    uint64_t next_id_ = 1;
};

}  // namespace vd::service::testing
