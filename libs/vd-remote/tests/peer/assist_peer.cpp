#include "assist_peer.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "vd/remote/protocol.hpp"

namespace vd::remote::test {

namespace {

// Reads n bytes, high byte first; n may be 4 at most, as the result has 32 bits.
std::uint32_t be(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Keeps a header that is absent apart from one that is present but empty.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
}

}  // namespace

AssistPeer::AssistPeer() : AssistPeer(Options{}) {}

AssistPeer::AssistPeer(Options options) : options_(std::move(options)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Post(R"(/v1/assist/.*)", route);
    // GET requests are routed too, so that handle can record them before it refuses them.
    server_.Get(R"(/.*)", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server whose loop runs; until then it is lost.
    while (!server_.is_running()) std::this_thread::yield();
}

AssistPeer::~AssistPeer() {
    {
        std::lock_guard lock(mutex_);
        // Set before the server stops: a held push would otherwise keep its handler waiting
        // without end, and a held poll for up to options_.hold.
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

// Carries the session id and token that handle checks for, so a client using this configuration is
// accepted.
RemoteConfig AssistPeer::config(bool control_granted) const {
    RemoteConfig c;
    c.server = address();
    c.session_id = options_.session_id;
    c.token = options_.token;
    c.fps = 20;
    c.quality = 90;
    c.control_granted = control_granted;
    return c;
}

void AssistPeer::changed() { changed_.notify_all(); }

void AssistPeer::request_keyframe() { send_raw({kMsgKeyframeRequest}); }

void AssistPeer::send_input(const std::vector<InputEvent>& events) { send_raw(encode_input_message(events)); }

void AssistPeer::send_chat(std::string_view line) {
    std::vector<std::uint8_t> m{kMsgChat};
    m.insert(m.end(), line.begin(), line.end());
    send_raw(std::move(m));
}

// Queues one message. The next successful poll delivers what is queued, one length-prefixed record
// for each message.
void AssistPeer::send_raw(std::vector<std::uint8_t> message) {
    {
        std::lock_guard lock(mutex_);
        outbox_.push_back(std::move(message));
    }
    changed();
}

// Sends these bytes as a poll's whole body without adding record lengths, so a test can deliver a
// malformed one. It serves one poll and takes the place of the queued messages, which that poll
// drops.
void AssistPeer::send_raw_body(std::vector<std::uint8_t> body) {
    {
        std::lock_guard lock(mutex_);
        raw_body_ = std::move(body);
    }
    changed();
}

// Unlike send_raw_body, the body stays set: later polls get it as well, without being held.
void AssistPeer::answer_polls_at_once(std::vector<std::uint8_t> body) {
    {
        std::lock_guard lock(mutex_);
        instant_body_ = std::move(body);
    }
    changed();
}

// The mode goes out with each poll answer from now on, but setting it doesn't end a poll already
// held.
void AssistPeer::set_mode(std::optional<std::string> mode) {
    {
        std::lock_guard lock(mutex_);
        mode_ = std::move(mode);
    }
    changed();
}

// The state "ended" releases a held poll; another state or a reason waits for the poll's answer.
void AssistPeer::set_state(std::optional<std::string> state, std::optional<std::string> reason) {
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
        reason_ = std::move(reason);
    }
    changed();
}

// A status other than 0 ends held polls and answers later ones too, until it is set back to 0.
void AssistPeer::fail_polls(int status, std::optional<std::string> reason) {
    {
        std::lock_guard lock(mutex_);
        poll_status_ = status;
        poll_reason_ = std::move(reason);
    }
    changed();
}

// The next `count` frame pushes get this status. Nothing sleeps on these fields, so no wake-up is
// needed.
void AssistPeer::fail_frames(int status, int count) {
    std::lock_guard lock(mutex_);
    frame_status_ = status;
    frame_failures_ = count;
}

void AssistPeer::hold_pushes(bool closed) {
    {
        std::lock_guard lock(mutex_);
        pushes_held_ = closed;
    }
    changed();
}

std::size_t AssistPeer::pushes_waiting() const {
    std::lock_guard lock(mutex_);
    return pushes_waiting_;
}

void AssistPeer::handle(const httplib::Request& req, httplib::Response& res) {
    PeerRequest seen{req.target, header(req, "X-VD-Assist"), header(req, "X-VD-Drop"),
                     header(req, "Content-Type"), header(req, "User-Agent"), req.body,
                     std::chrono::steady_clock::now()};
    const std::string prefix = "/v1/assist/" + options_.session_id + "/";
    std::unique_lock lock(mutex_);
    // Recorded before the checks, so requests() shows refused requests as well.
    requests_.push_back(seen);
    if (req.method != "POST" || !req.path.starts_with(prefix) || seen.assist != options_.token) {
        ++refused_;
        lock.unlock();
        changed();
        res.status = 403;
        res.set_header("x-vd-reason", "denied");
        return;
    }
    const std::string endpoint = req.path.substr(prefix.size());
    // answer_poll and apply_push lock mutex_ themselves, and it can't be locked twice by one
    // thread.
    lock.unlock();
    if (endpoint == "poll") return answer_poll(res);
    if (endpoint == "push") return apply_push(req.body, res);
    lock.lock();
    if (endpoint == "control") {
        // Compared as exact text: any other body, even the same JSON with a space added, counts as
        // a request to turn control off.
        const bool on = req.body == R"({"control":true})";
        control_.push_back(on);
        if (options_.follow_control) mode_ = on ? "control" : "view";
    } else if (endpoint == "end") {
        ended_ = true;
        // Also releases a poll that is being held, which then carries the final state.
        state_ = "ended";
    } else {
        res.status = 404;
    }
    lock.unlock();
    changed();
}

void AssistPeer::answer_poll(httplib::Response& res) {
    std::unique_lock lock(mutex_);
    ++polls_;
    // Announced before the wait, so a test can see that a poll has arrived while it is still held.
    changed();
    // When the time runs out with nothing queued, the poll is answered normally with an empty
    // body.
    changed_.wait_for(lock, options_.hold, [&] {
        return stopping_ || !outbox_.empty() || raw_body_ || instant_body_ || poll_status_ != 0 || state_ == "ended";
    });
    // Returns before the outbox is touched: queued messages stay for a later poll that succeeds.
    if (poll_status_ != 0) {
        res.status = poll_status_;
        if (poll_reason_) res.set_header("x-vd-reason", *poll_reason_);
        if (mode_) res.set_header("x-vd-mode", *mode_);
        return;
    }
    if (mode_) res.set_header("x-vd-mode", *mode_);
    if (state_) res.set_header("x-vd-state", *state_);
    if (reason_) res.set_header("x-vd-reason", *reason_);
    // The standing body wins over the one-time body, and that over the queue. The first is copied
    // because it serves again, the second moved out.
    std::vector<std::uint8_t> body = instant_body_ ? *instant_body_
                                     : raw_body_   ? std::move(*raw_body_)
                                                   : encode_poll_body(outbox_);
    raw_body_.reset();
    outbox_.clear();
    res.set_content(std::string(body.begin(), body.end()), "application/octet-stream");
}

void AssistPeer::apply_push(const std::string& body, httplib::Response& res) {
    {
        std::unique_lock lock(mutex_);
        if (pushes_held_) {
            ++pushes_waiting_;
            changed();
            // The wait gives up mutex_, so the test can read pushes_waiting() and open the gate
            // meanwhile.
            changed_.wait(lock, [&] { return !pushes_held_ || stopping_; });
            --pushes_waiting_;
        }
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
    if (body.empty()) {
        res.status = 400;
        return;
    }
    if (b[0] == kMsgUserChat) {
        {
            std::lock_guard lock(mutex_);
            user_chat_.push_back(body.substr(1));
        }
        changed();
        return;
    }
    // 7 bytes is the fixed header that encode_frame_message writes: type, width, height and tile
    // count.
    if (b[0] != kMsgFrame || body.size() < 7) {
        res.status = 400;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Counted down before the tiles are read, so a refused frame leaves the view unchanged.
        if (frame_failures_ > 0) {
            --frame_failures_;
            res.status = frame_status_;
            return;
        }
    }
    const std::uint32_t width = be(b + 1, 2), height = be(b + 3, 2), count = be(b + 5, 2);
    View view;
    {
        std::lock_guard lock(mutex_);
        // Tiles are decoded into a copy without holding the lock. A bad tile halfway through then
        // discards the copy, and view_ still shows the last good frame.
        view = view_;
    }
    if (view.width != width || view.height != height) {
        view.width = width;
        view.height = height;
        // A new screen size starts from zeroed pixels; tiles of the old size have no place in it.
        view.pixels.assign(std::size_t{width} * height * 4, 0);
    }
    std::vector<TileSeen> tiles;
    tjhandle tj = tjInitDecompress();
    std::size_t at = 7;
    bool bad = tj == nullptr;
    for (std::uint32_t i = 0; i < count && !bad; ++i) {
        // `at` doesn't pass the body's end, so this difference can't wrap.
        if (body.size() - at < 12) {
            bad = true;
            break;
        }
        TileSeen t{static_cast<std::uint16_t>(be(b + at, 2)), static_cast<std::uint16_t>(be(b + at + 2, 2)),
                   static_cast<std::uint16_t>(be(b + at + 4, 2)), static_cast<std::uint16_t>(be(b + at + 6, 2))};
        const std::uint32_t len = be(b + at + 8, 4);
        at += 12;
        // Added in 32 bits: x 65535 and width 1 give 65536, not 0, and the tile is refused.
        if (body.size() - at < len || std::uint32_t{t.x} + t.w > width || std::uint32_t{t.y} + t.h > height) {
            bad = true;
            break;
        }
        int jw = 0, jh = 0, sub = 0, space = 0;
        auto* jpeg = const_cast<unsigned char*>(b + at);
        // The JPEG's own size must match the tile's before decoding. In a view 200 wide, a tile at
        // x 64, y 10 starts at byte (10 * 200 + 64) * 4 = 8256.
        if (tjDecompressHeader3(tj, jpeg, len, &jw, &jh, &sub, &space) != 0 || jw != t.w || jh != t.h ||
            tjDecompress2(tj, jpeg, len, view.pixels.data() + (std::size_t{t.y} * width + t.x) * 4, t.w,
                          static_cast<int>(width * 4), t.h, TJPF_BGRX, 0) != 0) {
            bad = true;
            break;
        }
        tiles.push_back(t);
        at += len;
    }
    if (tj != nullptr) tjDestroy(tj);
    // Bytes left over after the last tile make the frame bad too.
    if (bad || at != body.size()) {
        res.status = 400;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        view_ = std::move(view);
        // One entry for each accepted frame, even one without tiles, which is what frames()
        // counts.
        frame_tiles_.push_back(std::move(tiles));
    }
    changed();
}

// Like the getters below, returns a copy made under the lock, so the test can look at it while
// handlers go on.
View AssistPeer::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}
std::size_t AssistPeer::frames() const {
    std::lock_guard lock(mutex_);
    return frame_tiles_.size();
}
std::vector<std::vector<TileSeen>> AssistPeer::frame_tiles() const {
    std::lock_guard lock(mutex_);
    return frame_tiles_;
}
std::vector<std::string> AssistPeer::user_chat() const {
    std::lock_guard lock(mutex_);
    return user_chat_;
}
std::vector<bool> AssistPeer::control_requests() const {
    std::lock_guard lock(mutex_);
    return control_;
}
bool AssistPeer::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}
std::size_t AssistPeer::polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}
std::size_t AssistPeer::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}
std::vector<PeerRequest> AssistPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool AssistPeer::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
        // Released while `ready` runs, since it may call getters that lock mutex_. The condition
        // is tested before the deadline, so it is asked at least once even with a limit of 0.
        lock.unlock();
        if (ready()) return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by every change of the peer; the short slice also re-checks
        // states that live outside it (the agent's own status).
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Compares a view with expected pixels by colour channel. If the sizes differ or `pixels` is too
// short, the result keeps its default values.
Difference difference(const View& view, std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> pixels) {
    Difference out;
    if (view.width != width || view.height != height || pixels.size() < view.pixels.size()) return out;
    out.max = 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < view.pixels.size(); ++i) {
        // The fourth byte of a BGRX pixel carries no colour. For one pixel with differences 3, 0
        // and 6 the maximum is 6 and the mean 9 / 3 = 3.
        if (i % 4 == 3) continue;
        const int d = std::abs(int{view.pixels[i]} - int{pixels[i]});
        out.max = std::max(out.max, d);
        sum += d;
        ++n;
    }
    out.mean = n == 0 ? 0 : sum / static_cast<double>(n);
    return out;
}

}  // namespace vd::remote::test
