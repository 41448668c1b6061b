#pragma once
// One remote-assistance session: started from the server address, session id
// and token of an allowed support request, it shares the screen with the
// technician (push thread) and replays the technician's input while control
// is allowed (poll thread). Failures inside the threads never reach a
// caller: they show in the status.
//
// Control is allowed only while both the user and the server allow it: the
// server's mode header can take control away but never give more than the
// user granted (at the start, or later through remote_set_control).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/remote/devices.hpp"

namespace vd::server {
class Agent;
}

namespace vd::remote {

inline constexpr std::string_view kRemoteUserAgent = "Veldrin-Remote/0.1.0";
inline constexpr std::size_t kChatQueueLimit = 100;  // lines kept each way; the oldest go first

struct RemoteConfig {
    std::string server;      // as the support reply gave it
    std::string session_id;  // 36 hex digits or "-"
    std::string token;       // sent with every request, never logged
    std::uint32_t fps = 8;
    std::uint8_t quality = 65;
    bool control_granted = false;  // what the user allowed with the request
};

// 1000 / fps whole milliseconds, fps brought into 1..20.
std::chrono::milliseconds frame_interval(std::uint32_t fps);
// The quality brought into 10..95.
std::uint8_t tile_quality(std::uint8_t quality);

struct SessionStatus {
    std::string state = "active";  // "active", then "ended" for good
    std::string mode = "view";     // "view" or "control"
    std::optional<std::string> reason;
    std::optional<std::string> error;
    std::uint64_t frames = 0;  // frame messages the server accepted
};

// Pauses and limits of a session; tests shorten them.
struct SessionTiming {
    std::chrono::milliseconds retry_pause{2000};     // after a poll that reached no server
    std::chrono::milliseconds request_limit{40'000};  // each whole request
    std::chrono::milliseconds empty_poll_pause{250};  // after an instant answer with nothing readable
};

struct RemoteSession;

// What a started session gives back. Dropping it sets the session's stop
// flag; the threads end on their own and are never waited for.
class RemoteSessionHandle {
public:
    RemoteSessionHandle(std::string server, std::string session_id, std::string token,
                        std::shared_ptr<RemoteSession> session, std::shared_ptr<const server::Agent> agent);
    ~RemoteSessionHandle();
    RemoteSessionHandle(RemoteSessionHandle&&) noexcept = default;
    RemoteSessionHandle& operator=(RemoteSessionHandle&& other) noexcept;
    RemoteSessionHandle(const RemoteSessionHandle&) = delete;
    RemoteSessionHandle& operator=(const RemoteSessionHandle&) = delete;

    const std::string& server() const { return server_; }
    const std::string& session_id() const { return session_id_; }
    const std::string& token() const { return token_; }
    RemoteSession& session() const { return *session_; }
    const server::Agent& agent() const { return *agent_; }

private:
    std::string server_;  // checked: trimmed, no trailing "/"
    std::string session_id_;
    std::string token_;
    std::shared_ptr<RemoteSession> session_;
    std::shared_ptr<const server::Agent> agent_;
};

// Exactly 36 characters, each a hexadecimal digit or "-".
bool valid_session_id(std::string_view id);

// The address rule's message, "sesión remota no válida" or "token de sesión
// remota no válido"; nothing is created then.
vd::Result<RemoteSessionHandle, std::string> remote_session_start(RemoteConfig config,
                                                                   std::unique_ptr<ScreenCapturer> capturer,
                                                                   std::unique_ptr<InputInjector> injector,
                                                                   SessionTiming timing = {});

// Withdrawing takes effect before the request; granting once it succeeded.
vd::Result<void, std::string> remote_set_control(const RemoteSessionHandle& handle, bool control);
void remote_end_session(const RemoteSessionHandle& handle);
SessionStatus remote_status_snapshot(const RemoteSessionHandle& handle);
// The first 1000 characters of a line that is not blank; never waits for a
// line being sent.
void remote_queue_say(const RemoteSessionHandle& handle, std::string_view text);
// The technician's lines since the last take, oldest first.
std::vector<std::string> remote_take_chat(const RemoteSessionHandle& handle);
// Whether both of the session's threads have left their loops.
bool remote_threads_done(const RemoteSessionHandle& handle);

// "control" or "view" request: success, or the HTTP client's text.
vd::Result<void, std::string> remote_post(const RemoteSessionHandle& handle, std::string_view endpoint,
                                          std::string_view body);

}  // namespace vd::remote
