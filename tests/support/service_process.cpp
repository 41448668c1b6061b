/*
 * Runs the service program in console mode for a test and talks to it over its socket. The
 * constructor starts it with a cleaned environment, connect() waits until it listens, call()
 * exchanges one request and reply, and stop() ends it. pid_ is above 0 only while there is a child
 * to reap, and every method that touches the process relies on that.
 */
#include "vd/test/service_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/error.hpp"

extern char** environ;

namespace vd::test {

ServiceProcess::ServiceProcess(const std::string& program, const std::filesystem::path& root,
                               const std::filesystem::path& drive_c, const std::vector<std::string>& extra_env)
    : endpoint_((root / "veldrin.sock").string()) {
    std::filesystem::create_directories(root / "data");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        // Keeps the service from reporting to the test runner's own service manager and from
        // picking up settings of the developer's shell.
        if (kv.starts_with("NOTIFY_SOCKET=") || kv.starts_with("VELDRIN_")) continue;
        env.emplace_back(kv);
    }
    env.push_back("VELDRIN_ENDPOINT=" + endpoint_);
    env.push_back("VELDRIN_DATA_DIR=" + (root / "data").string());
    env.push_back("VELDRIN_DRIVES=C=" + drive_c.string());
    env.push_back("NO_COLOR=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Holds pointers into env, so nothing may be added to env after this.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program, console = "--console";
    char* argv[] = {path.data(), console.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
}

ServiceProcess::~ServiceProcess() { stop(); }

// Retries until the socket accepts. A child that has ended is reaped here and pid_ set to -1, so
// stop() cannot signal a number the system may have given to another process.
bool ServiceProcess::connect() {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // bounds a hang only
    while (pid_ > 0 && std::chrono::steady_clock::now() < bound) {
        auto client = ipc::Client::connect(endpoint_);
        if (client) {
            client_.emplace(std::move(*client));
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::yield();
    }
    return false;
}

// Failures come back as internal error replies, so a test can compare the result in the same way
// in every case.
ipc::Reply ServiceProcess::call(ipc::Call what) {
    if (!client_) return ipc::error_reply(ErrorCode::internal, "sin conexión");
    std::string body;
    ipc::write_request(ipc::Request{++id_, std::move(what)}, body);
    auto text = client_->call(body);
    if (!text) return ipc::error_reply(ErrorCode::internal, "sin respuesta");
    auto response = ipc::read_response(*text);
    if (!response) return ipc::error_reply(ErrorCode::internal, "respuesta ilegible: " + *text);
    return std::move(response->reply);
}

// The connection is closed before the signal, and the wait has no time limit. Clearing pid_ makes
// a second call, such as the destructor's, do nothing.
void ServiceProcess::stop() {
    client_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace vd::test
