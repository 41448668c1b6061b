/*
 * Runs a remote-assistance session on two detached threads that share one RemoteSession and one
 * HTTP agent. The poll loop asks the server for the technician's messages and turns them into
 * keyframe requests, replayed input and inbox lines; the push loop sends queued chat lines, then
 * the changed tiles of each capture. Callers act through a handle: they set flags and fill or
 * empty queues under the session's mutexes, and some calls also post a request of their own.
 * Whichever side ends the session goes through remote_finish, which records the reason and asks
 * both loops to stop.
 */
#include <fmt/format.h>

#include <thread>
#include <utility>

#include "session_state.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/remote/protocol.hpp"
#include "vd/remote/session.hpp"
#include "vd/remote/tiles.hpp"
#include "vd/server/address.hpp"
#include "vd/server/agent.hpp"

namespace vd::remote {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using AgentPtr = std::shared_ptr<const server::Agent>;

// An empty value takes out the form content type curl would add to a
// binary body.
const std::pair<std::string, std::string> kNoContentType{"Content-Type", ""};

// The counter is compared before it is raised: the 12th failure in a row finds it at 11 and ends
// the session, after 11 pauses, 22 s with the default pause of 2 s.
constexpr int kPollFailuresBeforeEnd = 11;  // the 12th failure in a row ends the session
// Counted in a row, since a successful capture sets the counter back to 0. At 8 frames per second,
// 20 quick failures take about 2.4 s.
constexpr int kCaptureFailuresToEnd = 20;
constexpr std::size_t kSayLimit = 1000;  // characters of a user's line

// The token goes into a request header: a control character would end it
// early or start another header.
bool valid_token(std::string_view token) {
    if (token.empty()) return false;
    // Read as unsigned char so that bytes from 0x80 up pass; where char is signed they would be
    // negative and fall below 0x20.
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// The transport's text in the connection's Spanish words.
std::string transport_failure(const std::string& address, std::string_view text) {
    return server::classify_connection_error(address, text).error.message;
}

// The caller holds the mutex that guards the queue. With 100 lines waiting, the 101st pushes out
// the oldest.
template <class T>
void push_bounded(std::deque<T>& queue, T value) {
    queue.push_back(std::move(value));
    while (queue.size() > kChatQueueLimit) queue.pop_front();
}

// Counts a thread out however its loop ends.
struct LeaveGuard {
    RemoteSession& session;
    ~LeaveGuard() {
        {
            // The count changes under the mutex of the condition variable, so a waiter that checks
            // it under the same mutex cannot miss the change between its check and its sleep.
            std::lock_guard lock(session.wake_mutex);
            session.threads_left.fetch_add(1);
        }
        session.wake.notify_all();
    }
};

// Takes its strings and pointers by value because the thread is detached and may outlive the
// handle that started it.
void poll_loop(std::string address, std::string url, std::string token, std::shared_ptr<RemoteSession> s,
               AgentPtr agent, SessionTiming timing) {
    // Declared first, so every return below counts the thread out; the session it refers to is
    // kept alive by the parameter `s`.
    LeaveGuard leave{*s};
    const Headers headers{{"X-VD-Assist", token}, kNoContentType};
    int failures = 0;
    while (!s->stop) {
        const auto asked = std::chrono::steady_clock::now();
        auto answer = agent->post(url, headers, {});
        if (!answer) {
            s->set_error("sin conexión: " + transport_failure(address, answer.error()));
            if (failures >= kPollFailuresBeforeEnd) return remote_finish(*s, "connection_lost");
            s->pause_until(std::chrono::steady_clock::now() + timing.retry_pause);
            ++failures;
            continue;
        }
        // An answer from 400 up ends the session at once; only requests that got no answer are
        // tried again.
        if (answer->status >= 400) {
            auto reason = answer->header("x-vd-reason");
            s->set_error(fmt::format("el servidor respondió {}", answer->status));
            return remote_finish(*s, reason ? *reason : "server_rejected");
        }
        // A missing mode header counts as "view", so control needs an explicit word from the
        // server; a missing state keeps the session going.
        const std::string mode = answer->header("x-vd-mode").value_or("view");
        const std::string state = answer->header("x-vd-state").value_or("active");
        const auto reason = answer->header("x-vd-reason");
        // The server may take control away, never give more than the user did.
        bool replay = false, had_control = false;
        {
            // Reading the user's choice and storing the result form one step under this mutex.
            // Otherwise a withdrawal falling between the two would be overwritten with the older
            // permission.
            std::lock_guard control(s->control_mutex);
            const bool user = s->user_allows_control.load();
            replay = mode == "control" && state == "active" && user;
            had_control = s->control_allowed.exchange(replay);
            std::lock_guard lock(s->status_mutex);
            s->status.mode = mode == "control" && !user ? "view" : mode;
        }
        // Only the change from allowed to not allowed releases keys here. After withdraw_control
        // the flag is already false, and that function does the release itself.
        if (had_control && !replay) {
            std::lock_guard lock(s->injector_mutex);
            s->injector->release_held();
        }
        if (state == "ended") {
            // remote_end_session sets this flag before it posts, so the server's "ended" reply to
            // a poll is reported as the user's own doing.
            if (s->user_ending) return remote_finish(*s, "ended_by_user");
            {
                // Stored before remote_finish, which fills in a reason only where none is set;
                // "ended" therefore shows only when the server sent no reason.
                std::lock_guard lock(s->status_mutex);
                s->status.reason = reason;
            }
            return remote_finish(*s, "ended");
        }
        bool readable = false;
        for (auto record : split_poll_records(as_bytes(answer->body))) {
            auto message = decode_assist_message(record);
            if (!message) continue;
            readable = true;
            if (std::holds_alternative<KeyframeRequest>(*message)) {
                s->keyframe_requested.exchange(true);
            } else if (auto* batch = std::get_if<InputBatch>(&*message)) {
                // Input that arrives without permission is dropped, not kept for a later grant.
                if (!replay) continue;
                // Held for the whole batch: withdraw_control needs the same mutex for its release,
                // so no event of this batch can press a key after that release.
                std::lock_guard lock(s->injector_mutex);
                for (const auto& event : batch->events) {
                    // A withdrawal in the middle of a batch stops it there.
                    if (!s->control_allowed.load()) break;
                    s->injector->inject(event);
                }
            } else if (auto* chat = std::get_if<ChatLine>(&*message)) {
                std::lock_guard lock(s->inbox_mutex);
                push_bounded(s->inbox, std::move(chat->text));
            }
        }
        failures = 0;
        // A server that answers at once with nothing readable would
        // otherwise be asked again at once, without end.
        const auto now = std::chrono::steady_clock::now();
        // With the default of 250 ms, an empty answer after 10 ms is followed by a 250 ms pause,
        // while one that took 250 ms or longer is followed by the next poll at once.
        if (!readable && now - asked < timing.empty_poll_pause) s->pause_until(now + timing.empty_poll_pause);
    }
}

// Each cycle sends all waiting chat lines first, then at most one frame message. The capturer
// belongs to this thread alone.
void push_loop(std::string url, std::string token, std::shared_ptr<RemoteSession> s, AgentPtr agent,
               std::unique_ptr<ScreenCapturer> capturer, std::chrono::milliseconds interval, std::uint8_t quality) {
    LeaveGuard leave{*s};
    const Headers chat_headers{{"X-VD-Assist", token}, {"X-VD-Drop", "0"}, kNoContentType};
    const Headers frame_headers{{"X-VD-Assist", token}, {"X-VD-Drop", "1"}, kNoContentType};
    TileDiffer differ(quality);
    Frame frame;  // with the differ's previous frame, the two buffers every cycle reuses
    std::vector<std::uint8_t> message;
    int capture_failures = 0;
    while (!s->stop) {
        // Taken before the work, so sending and capturing count towards the interval: at 125 ms, a
        // cycle that took 40 ms pauses for 85 ms, and one that took longer has its deadline
        // already behind it.
        const auto cycle = std::chrono::steady_clock::now();
        // Each line leaves the queue before it is sent, so queuing never waits.
        while (!s->stop) {
            std::string line;
            {
                std::lock_guard lock(s->say_mutex);
                if (s->say_queue.empty()) break;
                line = std::move(s->say_queue.front());
                s->say_queue.pop_front();
            }
            // The lock is gone by now, so a slow request holds up no caller. The result is
            // ignored: a line that fails to go out is not queued again.
            auto body = user_chat_message(line);
            (void)agent->post(url, chat_headers,
                              std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        }
        const ScreenSize size = capturer->size();
        auto captured = capturer->capture_into(frame);
        if (!captured) {
            s->set_error(std::move(captured).error());
            if (++capture_failures >= kCaptureFailuresToEnd) return remote_finish(*s, "capture_failed");
        } else {
            // Cleared only after a successful capture and before the comparison: a failed capture
            // leaves the request standing, and one that arrives while this frame is being sent
            // applies to the next.
            const bool force = s->keyframe_requested.exchange(false);
            // From here on `frame.pixels` holds an older frame's buffer, good only for capturing
            // into; the tiles carry their own JPEG bytes.
            auto tiles = differ.diff_swap(frame.pixels, size.width, size.height, force);
            if (!tiles.empty()) {
                encode_frame_message(size.width, size.height, tiles, message);
                auto answer = agent->post(
                    url, frame_headers,
                    std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
                // The differ already takes this frame as the previous one, so later comparisons
                // would leave out the tiles that did not arrive. Status 429 is handled like a lost
                // request and does not end the session.
                if (!answer || answer->status == 429) {
                    s->keyframe_requested.exchange(true);  // the view behind it is lost: send it whole
                } else if (answer->status >= 400) {
                    return remote_finish(*s, "server_rejected");
                } else {
                    std::lock_guard lock(s->status_mutex);
                    ++s->status.frames;
                }
            }
            capture_failures = 0;
        }
        s->pause_until(cycle + interval);
    }
}

// The endpoint goes in as it stands, query included. The server address must have no trailing "/",
// or the path would start with two.
std::string assist_url(const std::string& server, const std::string& id, std::string_view endpoint) {
    return fmt::format("{}/v1/assist/{}/{}", server, id, endpoint);
}

}  // namespace

// 8 gives 125 ms, 15 gives 66 ms and 60 counts as 20, so 50 ms; 0 counts as 1, which also keeps
// the division valid.
std::chrono::milliseconds frame_interval(std::uint32_t fps) {
    const std::uint32_t f = fps == 0 ? 1 : (fps > 20 ? 20 : fps);
    return std::chrono::milliseconds(1000 / f);
}

std::uint8_t tile_quality(std::uint8_t quality) {
    if (quality < 10) return 10;
    if (quality > 95) return 95;
    return quality;
}

void withdraw_control(RemoteSession& session) {
    {
        // Both flags fall together, so a poll reply handled afterwards computes "not allowed" even
        // if the server still says "control".
        std::lock_guard lock(session.control_mutex);
        session.user_allows_control = false;
        session.control_allowed.exchange(false);
    }
    // Taken after the flag: a batch being replayed stops at its next event first.
    std::lock_guard lock(session.injector_mutex);
    if (session.injector) session.injector->release_held();
}

void remote_finish(RemoteSession& session, std::string_view reason) {
    {
        std::lock_guard lock(session.status_mutex);
        session.status.state = "ended";
        // The first reason stays: both threads and a caller may each get here, and later calls
        // leave it alone.
        if (!session.status.reason) session.status.reason = std::string(reason);
        session.control_allowed = false;
    }
    session.request_stop();
}

RemoteSessionHandle::RemoteSessionHandle(std::string server, std::string session_id, std::string token,
                                         std::shared_ptr<RemoteSession> session, AgentPtr agent)
    : server_(std::move(server)),
      session_id_(std::move(session_id)),
      token_(std::move(token)),
      session_(std::move(session)),
      agent_(std::move(agent)) {}

RemoteSessionHandle::~RemoteSessionHandle() {
    // A handle that was moved from has no session left to stop.
    if (session_) session_->request_stop();
}

RemoteSessionHandle& RemoteSessionHandle::operator=(RemoteSessionHandle&& other) noexcept {
    if (this != &other) {
        // Must come before the pointer is replaced: the threads hold their own references, so the
        // old session would otherwise run on with no handle to stop it.
        if (session_) session_->request_stop();
        server_ = std::move(other.server_);
        session_id_ = std::move(other.session_id_);
        token_ = std::move(other.token_);
        session_ = std::move(other.session_);
        agent_ = std::move(other.agent_);
    }
    return *this;
}

// The id becomes part of the URL path; these characters cannot add a segment or start a query.
bool valid_session_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// All checks come before the session and its threads are made, so a refused start leaves nothing
// running.
vd::Result<RemoteSessionHandle, std::string> remote_session_start(RemoteConfig config,
                                                                   std::unique_ptr<ScreenCapturer> capturer,
                                                                   std::unique_ptr<InputInjector> injector,
                                                                   SessionTiming timing) {
    auto address = server::validate_server_url(config.server);
    if (!address) return vd::fail(std::move(address).error().error.message);
    if (!valid_session_id(config.session_id)) return vd::fail(std::string("sesión remota no válida"));
    if (!valid_token(config.token)) return vd::fail(std::string("token de sesión remota no válido"));
    if (!capturer || !injector)
        return vd::fail(std::string("la asistencia remota no está disponible en este equipo"));

    auto settings = server::AgentSettings::from_env();
    settings.user_agent = std::string(kRemoteUserAgent);
    settings.request_limit = timing.request_limit;
    // Connecting is part of the request, so its limit is kept from exceeding the limit of the
    // whole.
    settings.connect_limit = std::min(settings.connect_limit, timing.request_limit);
    settings.body_limit = kPollBodyLimit;
    settings.keep_body_prefix = true;
    auto made = server::Agent::make(*address, std::move(settings));
    if (!made) return vd::fail(std::move(made).error().error.message);
    auto agent = std::make_shared<const server::Agent>(std::move(*made));

    auto session = std::make_shared<RemoteSession>();
    // Set before the threads start, as the first poll reply already reads it. It is only the
    // user's half of the permission; replay waits for a reply with mode "control".
    session->user_allows_control = config.control_granted;
    session->injector = std::move(injector);

    RemoteSessionHandle handle(*address, config.session_id, config.token, session, agent);
    // Threads that never started cannot count themselves out, so the handler adds them: 2 if the
    // first thread failed, 1 if the second did. The total still reaches 2.
    int started = 0;
    try {
        std::thread(poll_loop, *address, assist_url(*address, config.session_id, "poll?wait=20&st=active"),
                    config.token, session, agent, timing)
            .detach();
        ++started;
        std::thread(push_loop, assist_url(*address, config.session_id, "push"), config.token, session, agent,
                    std::move(capturer), frame_interval(config.fps), tile_quality(config.quality))
            .detach();
    } catch (const std::system_error& e) {
        // A session needs both threads; one alone is told to stop at once.
        session->threads_left.fetch_add(2 - started);
        remote_finish(*session, "internal");
        return vd::fail(fmt::format("no se pudo iniciar la sesión remota: {}", e.what()));
    }
    return handle;
}

// Blocks the calling thread until the server answers or the agent's request limit runs out.
vd::Result<void, std::string> remote_post(const RemoteSessionHandle& handle, std::string_view endpoint,
                                          std::string_view body) {
    const Headers headers{{"X-VD-Assist", handle.token()}, {"Content-Type", "application/json"}};
    auto answer = handle.agent().post(assist_url(handle.server(), handle.session_id(), endpoint), headers, body);
    if (!answer) return vd::fail(transport_failure(handle.server(), answer.error()));
    if (answer->status >= 400) return vd::fail(fmt::format("el servidor respondió {}", answer->status));
    return {};
}

vd::Result<void, std::string> remote_set_control(const RemoteSessionHandle& handle, bool control) {
    RemoteSession& s = handle.session();
    if (!control) {
        // Input stops now, whatever the server answers or later reports.
        withdraw_control(s);
        std::lock_guard lock(s.status_mutex);
        s.status.mode = "view";
    }
    // On failure a grant changes nothing here, while a withdrawal made above stays in force.
    VD_TRY(remote_post(handle, "control", control ? R"({"control":true})" : R"({"control":false})"));
    if (control) {
        {
            // Same mutex as the poll loop's decision, so the two flags are never seen half set.
            // The next poll reply may take control_allowed away again if its mode is not
            // "control".
            std::lock_guard lock(s.control_mutex);
            s.user_allows_control = true;
            s.control_allowed.exchange(true);
        }
        std::lock_guard lock(s.status_mutex);
        s.status.mode = "control";
    }
    return {};
}

void remote_end_session(const RemoteSessionHandle& handle) {
    RemoteSession& s = handle.session();
    // Set before the request, because the poll thread may see the session ended before this call
    // gets its own answer.
    s.user_ending = true;
    withdraw_control(s);
    (void)remote_post(handle, "end", "{}");
    {
        std::lock_guard lock(s.status_mutex);
        if (!s.status.reason) s.status.reason = "ended_by_user";
    }
    // Reached whatever became of the request, so the session ends on this side even when the
    // server cannot be reached.
    remote_finish(s, "ended_by_user");
}

SessionStatus remote_status_snapshot(const RemoteSessionHandle& handle) {
    RemoteSession& s = handle.session();
    std::lock_guard lock(s.status_mutex);
    return s.status;
}

void remote_queue_say(const RemoteSessionHandle& handle, std::string_view text) {
    std::size_t end = 0;
    // Counts decoded characters but advances by their byte lengths, so the cut never splits one:
    // 1200 times "é" is 2400 bytes and is cut at byte 2000.
    for (std::size_t kept = 0; end < text.size() && kept < kSayLimit; ++kept) end += decode_utf8(text, end).length;
    std::string_view line = text.substr(0, end);
    // Tests the shortened text, so a line whose first 1000 characters are blank is dropped.
    // Trimming serves only this test; the line is queued with its spaces.
    if (platform::trim_white_space(line).empty()) return;
    RemoteSession& s = handle.session();
    std::lock_guard lock(s.say_mutex);
    push_bounded(s.say_queue, std::string(line));
}

std::vector<std::string> remote_take_chat(const RemoteSessionHandle& handle) {
    RemoteSession& s = handle.session();
    std::deque<std::string> taken;
    {
        std::lock_guard lock(s.inbox_mutex);
        // Swapping keeps the lock short; the strings are moved into the result after the poll
        // thread can add lines again.
        taken.swap(s.inbox);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// Despite its name, `threads_left` counts the threads that have gone, rising from 0 to 2.
bool remote_threads_done(const RemoteSessionHandle& handle) { return handle.session().threads_left.load() >= 2; }

}  // namespace vd::remote
