#pragma once
// The service program in console mode on a private socket and data folder,
// for end-to-end tests: started with a clean environment, reached over its
// real socket, stopped with SIGINT and waited for.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vd/ipc/calls.hpp"
#include "vd/ipc/client.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::test {

class ServiceProcess {
public:
    // `program --console` with its socket `root/veldrin.sock`, its data in
    // `root/data` and the installation's C: at `drive_c`; the caller's
    // NOTIFY_SOCKET and VELDRIN_* settings are left out and `extra_env`
    // ("NAME=value") is added.
    ServiceProcess(const std::string& program, const std::filesystem::path& root, const std::filesystem::path& drive_c,
                   const std::vector<std::string>& extra_env = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Connected once the socket answers; false when the program ended first.
    bool connect();
    // One request on the connection; an unreadable or missing answer comes
    // back as an `internal` error reply.
    ipc::Reply call(ipc::Call what);
    void stop();

private:
    std::string endpoint_;
    pid_t pid_ = -1;
    std::optional<ipc::Client> client_;
    std::uint64_t id_ = 0;
};

}  // namespace vd::test
