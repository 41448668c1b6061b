/*
 * Runs whole sessions against an AssistPeer over loopback HTTP and checks both ends: what the peer
 * received and what the session reports or injects. The fixture's start() paints the screen and
 * opens the session, the test then changes the screen, the peer or the session and waits for a
 * visible effect, and TearDown ends the session and waits for its threads. Tests that need several
 * peers or a different configuration start their sessions themselves. What a test sets on the peer
 * before starting applies from the first request on.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assist_peer.hpp"
#include "fakes.hpp"
#include "session_state.hpp"
#include "vd/remote/session.hpp"

namespace vd::remote::test {
namespace {

using namespace std::chrono_literals;

// JPEG rings at hard edges; a misplaced or missing tile is far off.
::testing::AssertionResult looks_alike(const View& view, const std::vector<std::uint8_t>& screen) {
    // 300 × 200 is the size start() paints by default.
    const auto d = difference(view, 300, 200, screen);
    if (d.max <= 48 && d.mean <= 2.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "max " << d.max << ", mean " << d.mean;
}

// A session against the peer, with a painted screen and a recording injector.
struct Session : ::testing::Test {
    AssistPeer peer;
    std::shared_ptr<ScreenState> screen = std::make_shared<ScreenState>();
    std::shared_ptr<InputLog> input = std::make_shared<InputLog>();
    // Declared after the peer, so it is destroyed first, while the peer is still there. Empty
    // until a start succeeds, in which case TearDown has a session to end.
    std::optional<RemoteSessionHandle> handle;

    void start(bool control_granted = false, std::uint32_t w = 300, std::uint32_t h = 200) {
        screen->paint(w, h);
        auto started = remote_session_start(peer.config(control_granted), std::make_unique<MemoryScreen>(screen),
                                            std::make_unique<RecordingInjector>(input), timing());
        ASSERT_TRUE(started) << started.error();
        handle.emplace(std::move(*started));
    }
    virtual SessionTiming timing() { return SessionTiming{50ms, 10s}; }
    SessionStatus status() { return remote_status_snapshot(*handle); }
    // Gives up after the 20 seconds that wait_until uses by default.
    bool wait(const std::function<bool()>& ready) { return peer.wait_until(ready); }
    void TearDown() override {
        if (!handle) return;
        // Also runs after tests whose session is already over, so ending a session a second time
        // has to be harmless.
        remote_end_session(*handle);
        // The threads leave once their requests in flight have come back.
        EXPECT_TRUE(wait([&] { return remote_threads_done(*handle); }));
    }
};

TEST_F(Session, TheTechniciansViewIsRebuiltFromTheTiles) {
    start();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1; }));
    EXPECT_TRUE(looks_alike(peer.view(), screen->copy()));
    // 300 × 200 is three columns of 128, 128, 44 and two rows of 128, 72.
    auto first = peer.frame_tiles().at(0);
    // Tiles come row by row, so index 2 closes the top row and index 5 is the bottom right corner.
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[2], (TileSeen{256, 0, 44, 128}));
    EXPECT_EQ(first[5], (TileSeen{256, 128, 44, 72}));
    // The peer counts a frame when it applies it, before the session has read the reply, so the
    // session's own count may lag and needs a wait.
    ASSERT_TRUE(wait([&] { return status().frames >= 1; }));
}

TEST_F(Session, OnePixelChangedSendsOneTile) {
    start();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1; }));
    // Column 140 / 128 = 1 and row 150 / 128 = 1 put the pixel in the tile at (128, 128), which is
    // 128 wide and 200 - 128 = 72 high.
    screen->set_pixel(140, 150, 255, 255, 255);
    ASSERT_TRUE(wait([&] { return peer.frames() >= 2; }));
    auto tiles = peer.frame_tiles();
    EXPECT_THAT(tiles[1], ::testing::ElementsAre(TileSeen{128, 128, 128, 72}));
    EXPECT_TRUE(looks_alike(peer.view(), screen->copy()));
}

TEST_F(Session, AKeyframeRequestSendsEveryTile) {
    start();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1; }));
    peer.request_keyframe();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 2; }));
    // The screen has not changed since the first frame, so all six tiles are due to the request.
    EXPECT_EQ(peer.frame_tiles()[1].size(), 6u);
}

TEST_F(Session, InputIsReplayedOnlyWhileBothSidesAllowControl) {
    start(/*control_granted=*/true);
    peer.set_mode("control");
    // Queued after the mode is set, so the reply that carries these events also carries the
    // control header they need.
    peer.send_input({Move{256, 512}, Button{0, true}});
    ASSERT_TRUE(wait([&] { return input->taken().size() == 2; }));
    EXPECT_EQ(input->taken()[0], InputEvent(Move{256, 512}));
    ASSERT_TRUE(wait([&] { return status().mode == "control"; }));

    // "Quitar control": the withdrawal holds even while the server still says control.
    peer.set_mode("control");
    // The peer follows this request and lowers its own mode header, which is why the test has to
    // raise it again below before it sends the key.
    ASSERT_TRUE(remote_set_control(*handle, false));
    EXPECT_EQ(status().mode, "view");
    EXPECT_FALSE(handle->session().control_allowed.load());
    peer.set_mode("control");  // a server that does not follow the withdrawal
    const auto polls = peer.polls();
    peer.send_input({Key{0x41, true}});
    // Showing that nothing was injected needs a later event to wait for. If the count read was 7,
    // the key leaves with the reply to poll 7 or 8, and poll 9 is sent only after that reply has
    // been handled. Waiting for a single new poll could check too early.
    ASSERT_TRUE(wait([&] { return peer.polls() > polls + 1; }));
    EXPECT_EQ(input->taken().size(), 2u);
    EXPECT_EQ(status().mode, "view");
}

TEST_F(Session, TheModeHeaderCanLowerControlButNeverRaiseIt) {
    start(/*control_granted=*/false);
    peer.set_mode("control");  // the server claims control the user never gave
    peer.send_input({Move{1, 1}});
    // The input goes out with one of the first replies, so by the third poll it has been handled
    // and dropped.
    ASSERT_TRUE(wait([&] { return peer.polls() >= 3; }));
    EXPECT_TRUE(input->taken().empty());
    EXPECT_EQ(status().mode, "view");

    // Granted by the user; then the server lowers it to view.
    ASSERT_TRUE(remote_set_control(*handle, true));
    // No wait is needed: the request has been answered by the time remote_set_control returns
    // success.
    EXPECT_THAT(peer.control_requests(), ::testing::ElementsAre(true));
    peer.send_input({Move{2, 2}});
    // A count of exactly one also shows that Move{1, 1} was dropped for good and not kept until
    // control was granted.
    ASSERT_TRUE(wait([&] { return input->taken().size() == 1; }));
    peer.set_mode("view");
    ASSERT_TRUE(wait([&] { return status().mode == "view"; }));
    const auto polls = peer.polls();
    peer.send_input({Move{3, 3}});
    ASSERT_TRUE(wait([&] { return peer.polls() > polls + 1; }));
    EXPECT_EQ(input->taken().size(), 1u);
}

TEST_F(Session, OnlyTheExactControlWordInAnActiveSessionAllowsInput) {
    struct Case {
        std::optional<std::string> mode, state;
        bool replayed;
    };
    // An absent state header does not block input, but an absent mode header does, and the word is
    // compared with its case: "Control" allows nothing.
    const Case cases[] = {
        {"control", "active", true},
        {"control", std::nullopt, true},
        {"Control", "active", false},
        {"control", "paused", false},
        {std::nullopt, std::nullopt, false},
    };
    // Each case has its own peer, log and session. The fixture's handle stays empty, so TearDown
    // does nothing and the loop has to end each session itself.
    for (const auto& c : cases) {
        AssistPeer p;
        auto log = std::make_shared<InputLog>();
        p.set_mode(c.mode);
        p.set_state(c.state);
        p.send_input({Move{5, 5}});
        p.send_chat("marca");  // in the same reply, after the input
        auto started = remote_session_start(p.config(/*control_granted=*/true), std::make_unique<MemoryScreen>(screen),
                                            std::make_unique<RecordingInjector>(log), timing());
        ASSERT_TRUE(started);
        std::vector<std::string> chat;
        // Taking chat empties the inbox, so lines found by one check are kept in the outer vector
        // for the next.
        ASSERT_TRUE(p.wait_until([&] {
            auto more = remote_take_chat(*started);
            chat.insert(chat.end(), more.begin(), more.end());
            return !chat.empty();
        }));
        // Once the marker line has arrived, the input ahead of it has been dealt with, so a count
        // of 0 is final.
        EXPECT_EQ(log->taken().size(), c.replayed ? 1u : 0u) << c.mode.value_or("-") << " " << c.state.value_or("-");
        remote_end_session(*started);
        EXPECT_TRUE(p.wait_until([&] { return remote_threads_done(*started); }));
    }
}

TEST_F(Session, ChatTravelsBothWaysWithinItsBounds) {
    // 120 lines in the first reply: the inbox keeps the latest 100.
    for (int i = 0; i < 120; ++i) peer.send_chat("línea " + std::to_string(i));
    peer.send_chat(std::string(3000, 'a'));
    start();
    // The second poll is sent after the first reply has been handled, so by now the whole batch is
    // in the inbox.
    ASSERT_TRUE(wait([&] { return peer.polls() >= 2; }));
    auto got = remote_take_chat(*handle);
    // 120 lines and the long one make 121. Dropping the oldest 21 leaves "línea 21" in front,
    // "línea 119" at index 98 and the long line last, cut from 3000 to 2000 bytes.
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), "línea 21");
    EXPECT_EQ(got[98], "línea 119");
    EXPECT_EQ(got.back(), std::string(2000, 'a'));
    EXPECT_TRUE(remote_take_chat(*handle).empty());

    remote_queue_say(*handle, "  hola técnico  ");
    // A line of nothing but white space is not sent, so two of these three reach the peer. The
    // first one keeps its outer spaces.
    remote_queue_say(*handle, " \n\t ");
    remote_queue_say(*handle, std::string(1500, 'x'));
    ASSERT_TRUE(wait([&] { return peer.user_chat().size() == 2; }));
    EXPECT_EQ(peer.user_chat()[0], "  hola técnico  ");
    // Outgoing lines are cut at 1000, half the limit for incoming ones.
    EXPECT_EQ(peer.user_chat()[1], std::string(1000, 'x'));
}

TEST_F(Session, QueuingALineNeverWaitsAndTheQueueKeepsTheLatest100) {
    // Closed before the start, so the very first push gets stuck and the lines below have to pile
    // up in the session's queue.
    peer.hold_pushes(true);
    start();
    ASSERT_TRUE(wait([&] { return peer.pushes_waiting() == 1; }));  // the first frame, held
    // The peer answers no push during this loop, so a call that waited for delivery would block
    // here, before the pushes are released.
    for (int i = 0; i < 150; ++i) remote_queue_say(*handle, "línea " + std::to_string(i));
    peer.hold_pushes(false);
    // The newest line is the one to wait for: it is never the one dropped, and once it arrives the
    // lines queued ahead of it have arrived too.
    ASSERT_TRUE(wait([&] {
        auto lines = peer.user_chat();
        return !lines.empty() && lines.back() == "línea 149";
    }));
    auto lines = peer.user_chat();
    ASSERT_EQ(lines.size(), 100u);
    // 150 lines less the newest 100 leaves out 0 to 49.
    EXPECT_EQ(lines.front(), "línea 50");
}

TEST_F(Session, TheUserEndsTheSession) {
    start();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1; }));
    remote_end_session(*handle);
    // Checked without a wait, so remote_end_session may return only after the end request has
    // reached the peer.
    EXPECT_TRUE(peer.ended());
    auto s = status();
    EXPECT_EQ(s.state, "ended");
    EXPECT_EQ(s.reason, "ended_by_user");
    EXPECT_TRUE(wait([&] { return remote_threads_done(*handle); }));
}

TEST_F(Session, TheTechnicianEndsTheSession) {
    start();
    // The session learns of this from the headers of a poll reply and takes its reason from there.
    peer.set_state("ended", "ended_by_tech");
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_EQ(status().reason, "ended_by_tech");
    EXPECT_TRUE(wait([&] { return remote_threads_done(*handle); }));
}

TEST_F(Session, RequestsCarryTheTokenAndTheAgentsName) {
    start();
    remote_queue_say(*handle, "hola");
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1 && peer.user_chat().size() == 1; }));
    ASSERT_TRUE(remote_set_control(*handle, false));
    EXPECT_EQ(peer.refused(), 0u);
    // The session is still open here, so only polls, pushes and the control request can be in the
    // list; the end request comes in TearDown.
    for (const auto& r : peer.requests()) {
        EXPECT_EQ(r.assist, std::string(kPeerToken));
        EXPECT_EQ(r.user_agent, "Veldrin-Remote/0.1.0");
        if (r.path.ends_with("/poll?wait=20&st=active")) {
            EXPECT_TRUE(r.body.empty());
        } else if (r.path.ends_with("/push")) {
            // A push whose body starts with 0x01, a frame, carries "1" in X-VD-Drop; other pushes,
            // such as the chat line, carry "0".
            EXPECT_EQ(r.drop, r.body[0] == 0x01 ? "1" : "0");
        } else {
            // Whatever is neither a poll with exactly this query nor a push must be the control
            // request, so a changed poll query fails here as well.
            EXPECT_TRUE(r.path.ends_with("/control")) << r.path;
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, R"({"control":false})");
        }
    }
}

TEST(SessionStart, RefusesBeforeCreatingAnything) {
    const std::string id(kPeerSessionId);
    struct Case {
        std::string server, id, token, error;
    };
    // The first two cases also have a bad id yet expect the address error, which fixes the order
    // of the checks. The ids after them are one character short, one too long, and of the right
    // length with a letter that is not hexadecimal. A line break in the token would end its header
    // line and begin another. The token with a nul needs its explicit length, or the string would
    // stop at "t".
    const std::vector<Case> cases = {
        {"ftp://x", "bad", "t", "la dirección del servidor debe empezar por https://"},
        {"http://soporte.example", "bad", "t",
         "por seguridad solo se admite HTTP en localhost; usa https:// para un servidor remoto"},
        {"https://", id, "t", "falta el nombre del servidor"},
        {"https://s.example", id.substr(1), "t", "sesión remota no válida"},
        {"https://s.example", id + "a", "t", "sesión remota no válida"},
        {"https://s.example", "g" + id.substr(1), "t", "sesión remota no válida"},
        {"https://s.example", id, "tok\r\nX-Other: 1", "token de sesión remota no válido"},
        {"https://s.example", id, std::string("t\0k", 3), "token de sesión remota no válido"},
        {"https://s.example", id, "", "token de sesión remota no válido"},
    };
    for (const auto& c : cases) {
        auto started = remote_session_start(RemoteConfig{c.server, c.id, c.token},
                                            std::make_unique<MemoryScreen>(std::make_shared<ScreenState>()),
                                            std::make_unique<RecordingInjector>(std::make_shared<InputLog>()));
        ASSERT_FALSE(started) << c.server << " " << c.id;
        EXPECT_EQ(started.error(), c.error) << c.server << " " << c.id;
    }
}

TEST_F(Session, AnIdOfDashesIsAcceptedAndTheServerDecides) {
    auto config = peer.config();
    // Only the length and the characters are checked at the start, not where the dashes stand.
    config.session_id = std::string(36, '-');
    // The trailing slash is removed by the session, as the comparison with peer.address() below
    // requires.
    config.server += "/";
    screen->paint(10, 10);
    auto started = remote_session_start(config, std::make_unique<MemoryScreen>(screen),
                                        std::make_unique<RecordingInjector>(input), timing());
    ASSERT_TRUE(started) << started.error();
    handle.emplace(std::move(*started));
    EXPECT_EQ(handle->server(), peer.address());
    // The peer knows another session and refuses it; the poll or the push,
    // whichever hears it first, ends the session.
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_THAT(status().reason, ::testing::AnyOf("denied", "server_rejected"));
}

TEST_F(Session, AnErrorStatusOnAPollEndsTheSession) {
    struct Case {
        int status;
        std::optional<std::string> reason;
        std::string ended_with;
    };
    // The reason header becomes the session's reason when the reply has one; without it the reason
    // is "server_rejected".
    for (const auto& c : {Case{403, "denied", "denied"}, Case{500, std::nullopt, "server_rejected"}}) {
        AssistPeer p;
        p.set_mode("control");  // the mode of an error answer is not used
        p.fail_polls(c.status, c.reason);
        auto started = remote_session_start(p.config(true), std::make_unique<MemoryScreen>(screen),
                                            std::make_unique<RecordingInjector>(input), timing());
        ASSERT_TRUE(started);
        ASSERT_TRUE(p.wait_until([&] { return remote_status_snapshot(*started).state == "ended"; }));
        auto s = remote_status_snapshot(*started);
        EXPECT_EQ(s.reason, c.ended_with);
        EXPECT_EQ(s.error, fmt::format("el servidor respondió {}", c.status));
        EXPECT_EQ(s.mode, "view");
        EXPECT_TRUE(p.wait_until([&] { return remote_threads_done(*started); }));
    }
}

TEST_F(Session, TheServerEndingWithoutAReasonEndsWithEnded) {
    // Chat and end state are both in place before the start, so the first poll reply carries the
    // two together.
    peer.send_chat("no llega");
    peer.set_state("ended");
    start();
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_EQ(status().reason, "ended");
    EXPECT_TRUE(remote_take_chat(*handle).empty()) << "records of an ending reply are not applied";
}

TEST_F(Session, ALostOrThrottledFrameIsFollowedByAKeyframe) {
    start();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1; }));
    peer.fail_frames(429, 1);
    screen->set_pixel(0, 0, 1, 2, 3);
    ASSERT_TRUE(wait([&] { return peer.frames() >= 2; }));
    // The refused frame held the one changed tile and was not applied, so index 1 is the frame
    // sent after it. Sending only later changes would leave the peer without that tile for good,
    // hence all six.
    EXPECT_EQ(peer.frame_tiles()[1].size(), 6u);
    EXPECT_EQ(status().state, "active");
}

TEST_F(Session, AFrameRefusedOtherwiseEndsTheSession) {
    // Set before the start so that the first frame meets it. A 500 is final, where the 429 above
    // only costs a keyframe.
    peer.fail_frames(500, 1);
    start();
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_EQ(status().reason, "server_rejected");
}

TEST_F(Session, CaptureFailuresEndTheSessionAtTheTwentiethInARow) {
    // One failure short of the limit of twenty. No lock is needed, as no session is using the
    // screen yet.
    screen->failures_left = 19;
    start();
    ASSERT_TRUE(wait([&] { return peer.frames() >= 1; }));
    EXPECT_EQ(status().state, "active");
    // The text of the last failure stays in the status although capturing has recovered and the
    // session is active.
    EXPECT_EQ(status().error, "no hay pantalla que capturar");

    {
        // The session's thread is capturing by now, so the flag must be set under the lock.
        std::lock_guard lock(screen->mutex);
        screen->always_fail = true;
    }
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_EQ(status().reason, "capture_failed");
}

TEST_F(Session, AServerGoneForGoodEndsWithConnectionLost) {
    std::string address;
    {
        // Lives only to obtain an address: its destructor runs at the end of this block, before
        // the session tries to connect.
        AssistPeer gone;
        address = gone.address();
    }
    auto config = peer.config();
    config.server = address;
    screen->paint(10, 10);
    auto started = remote_session_start(config, std::make_unique<MemoryScreen>(screen),
                                        std::make_unique<RecordingInjector>(input), SessionTiming{5ms, 5s});
    ASSERT_TRUE(started);
    handle.emplace(std::move(*started));
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_EQ(status().reason, "connection_lost");
    // Only the prefix is fixed; what follows depends on the HTTP client.
    EXPECT_TRUE(status().error->starts_with("sin conexión: ")) << *status().error;
    // A control change reports the client's text; a withdrawal holds anyway.
    auto control = remote_set_control(*handle, false);
    EXPECT_FALSE(control);
    EXPECT_EQ(status().mode, "view");
}

TEST_F(Session, AnInstantAnswerWithNothingReadableIsAskedAgainOnlyAfterAPause) {
    // 8 MiB that hold no record: the first four bytes read as a length of 0xA5A5A5A5, about 2.8
    // billion, far more than the body has.
    const std::vector<std::uint8_t> garbage(8 << 20, 0xA5);
    for (const auto& body : {std::vector<std::uint8_t>{}, garbage}) {
        SCOPED_TRACE(body.size());
        AssistPeer p;
        p.answer_polls_at_once(body);
        screen->paint(10, 10);
        auto started = remote_session_start(p.config(), std::make_unique<MemoryScreen>(screen),
                                            std::make_unique<RecordingInjector>(input), timing());
        ASSERT_TRUE(started);
        ASSERT_TRUE(p.wait_until([&] { return p.polls() >= 5; }));
        std::vector<std::chrono::steady_clock::time_point> polls;
        // Pushes are recorded in the same list and would split the gaps, so only poll arrivals are
        // kept. Five polls give at least four gaps to check.
        for (const auto& r : p.requests())
            if (r.path.find("/poll") != std::string::npos) polls.push_back(r.at);
        for (std::size_t i = 1; i < polls.size(); ++i)
            EXPECT_GE(polls[i] - polls[i - 1], timing().empty_poll_pause) << "poll " << i + 1;
        // Unreadable replies slow the polling down but do not end the session.
        EXPECT_EQ(remote_status_snapshot(*started).state, "active");
        remote_end_session(*started);
        EXPECT_TRUE(p.wait_until([&] { return remote_threads_done(*started); }));
    }
}

TEST_F(Session, AWrongTokenIsRefusedByTheServer) {
    auto config = peer.config();
    config.token = "otro";
    screen->paint(10, 10);
    auto started = remote_session_start(config, std::make_unique<MemoryScreen>(screen),
                                        std::make_unique<RecordingInjector>(input), timing());
    ASSERT_TRUE(started);
    handle.emplace(std::move(*started));
    ASSERT_TRUE(wait([&] { return status().state == "ended"; }));
    EXPECT_THAT(status().reason, ::testing::AnyOf("denied", "server_rejected"));
    // The session ended because of a refused request, so the peer has already counted at least
    // one.
    EXPECT_GE(peer.refused(), 1u);
}

}  // namespace
}  // namespace vd::remote::test
