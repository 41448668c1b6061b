#pragma once
// The technician's end of a remote session, on 127.0.0.1 over plain HTTP: a
// small assistance server that rebuilds the shared screen from the pushed
// tiles, collects the user's chat, control changes and end, and answers the
// agent's polls with what the technician queued (input, keyframe requests,
// chat) under the mode and state headers it is told to send. A poll is held
// until something is queued, the session ends or the hold passes, so a
// session idles without spinning. Every change wakes wait_until.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vd/remote/devices.hpp"
#include "vd/remote/session.hpp"

namespace vd::remote::test {

inline constexpr std::string_view kPeerSessionId = "0f3c2a9e-51b7-4d8e-9a61-7c2b54e0d1aa";
inline constexpr std::string_view kPeerToken = "tk_5e1f0c9d2b7a";

// The technician's picture of the screen: blue, green, red, x per pixel.
struct View {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

struct TileSeen {
    std::uint16_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const TileSeen&, const TileSeen&) = default;
};

struct PeerRequest {
    std::string path;  // with the query
    std::optional<std::string> assist;  // X-VD-Assist
    std::optional<std::string> drop;    // X-VD-Drop
    std::optional<std::string> content_type;
    std::optional<std::string> user_agent;
    std::string body;
    std::chrono::steady_clock::time_point at;  // when it arrived
};

class AssistPeer {
public:
    struct Options {
        std::string session_id{kPeerSessionId};
        std::string token{kPeerToken};
        std::chrono::milliseconds hold{250};  // longest a poll is held
        // A control request switches the mode header to match, as a server would.
        bool follow_control = true;
    };

    AssistPeer();
    explicit AssistPeer(Options options);
    ~AssistPeer();
    AssistPeer(const AssistPeer&) = delete;
    AssistPeer& operator=(const AssistPeer&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A start for this peer: its address, session id and token, 20 frames a
    // second at quality 90 (4:4:4 tiles), control as given.
    RemoteConfig config(bool control_granted = false) const;

    // ---- the technician ----
    void request_keyframe();
    void send_input(const std::vector<InputEvent>& events);
    void send_chat(std::string_view line);
    void send_raw(std::vector<std::uint8_t> message);  // any message, as one record
    void send_raw_body(std::vector<std::uint8_t> body);  // a whole poll body, records and all
    // Every poll from now on answered at once with this body.
    void answer_polls_at_once(std::vector<std::uint8_t> body);
    // Header values of the next replies; nothing leaves the header out.
    void set_mode(std::optional<std::string> mode);
    void set_state(std::optional<std::string> state, std::optional<std::string> reason = std::nullopt);
    // Every poll from now on answered with this status (and reason header).
    void fail_polls(int status, std::optional<std::string> reason = std::nullopt);
    // The next `count` frames answered with this status and not applied.
    void fail_frames(int status, int count);
    // While closed, every push waits before it is looked at.
    void hold_pushes(bool closed);
    std::size_t pushes_waiting() const;

    // ---- what the agent did ----
    View view() const;
    std::size_t frames() const;                          // frames applied
    std::vector<std::vector<TileSeen>> frame_tiles() const;  // per applied frame
    std::vector<std::string> user_chat() const;
    std::vector<bool> control_requests() const;
    bool ended() const;  // an end request came
    std::size_t polls() const;
    std::size_t refused() const;  // requests with a wrong token or session id
    std::vector<PeerRequest> requests() const;

    // Waits until `ready` holds, re-checked at every change; false after `limit`.
    bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void answer_poll(httplib::Response& res);
    void apply_push(const std::string& body, httplib::Response& res);
    void changed();

    Options options_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::vector<std::uint8_t>> outbox_;
    std::optional<std::vector<std::uint8_t>> raw_body_;
    std::optional<std::vector<std::uint8_t>> instant_body_;
    std::optional<std::string> mode_;
    std::optional<std::string> state_;
    std::optional<std::string> reason_;
    int poll_status_ = 0;
    std::optional<std::string> poll_reason_;
    int frame_status_ = 0;
    int frame_failures_ = 0;
    bool pushes_held_ = false;
    std::size_t pushes_waiting_ = 0;
    View view_;
    std::vector<std::vector<TileSeen>> frame_tiles_;
    std::vector<std::string> user_chat_;
    std::vector<bool> control_;
    bool ended_ = false;
    std::size_t polls_ = 0;
    std::size_t refused_ = 0;
    std::vector<PeerRequest> requests_;
};

// How far the view is from a screen of the given size, over the colour
// bytes (the fourth byte ignored); max -1 when the sizes differ.
struct Difference {
    int max = -1;
    double mean = 0;
};
Difference difference(const View& view, std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> pixels);

}  // namespace vd::remote::test
