// Remote management through the service: management.json, the loop on a
// clock the test moves, the commands a loopback HTTPS peer hands out, the
// automatic maintenance and the manage call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include "management.hpp"
#include "record_text.hpp"
#include "peer_world.hpp"
#include "service_fixture.hpp"
#include "signing.hpp"
#include "vd/json/json.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::Call;
using ipc::Reply;
using server::test::SeenRequest;
using testing::ServiceFixture;
using vd::test::read_file;

// Wall time in seconds at which the test clock starts. Expected times are built from it by adding
// the delays of the waits that have ended: a first wait of 5 seconds gives kStart + 5, a second of
// 60 gives kStart + 65.
constexpr std::uint64_t kStart = 1'700'000'000;
constexpr std::uint64_t kWeek = 7 * kSecondsPerDay;

// Waits for a state; the bound only ends a hang.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The condition is tested before the deadline, so one that already holds returns true without
    // a sleep. False means that 120 seconds passed without it holding.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The loop's clock: a wait ends only when the test allows it, and then moves
// the wall clock on by the delay asked for.
class TestClock {
public:
    // Both callbacks keep a pointer to this object, so the TestClock has to outlive the service
    // that was given the ManageClock.
    ManageClock clock() {
        return ManageClock{[this] { return now_.load(); },
                           [this](std::chrono::seconds delay, async::ShutdownReceiver shutdown) {
                               return wait(delay, std::move(shutdown));
                           }};
    }
    // Permits add up and are kept until a wait takes them. One granted before the loop reaches its
    // wait is not lost; that wait then ends at its first check.
    void allow(int waits) {
        std::lock_guard lock(mutex_);
        permits_ += waits;
    }
    std::vector<std::chrono::seconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    std::uint64_t now() const { return now_.load(); }

private:
    // Returns false when the delay counts as elapsed and true when shutdown ended the wait.
    async::Task<bool> wait(std::chrono::seconds delay, async::ShutdownReceiver shutdown) {
        {
            // The delay is recorded before a permit is looked for, so the length of delays_ counts
            // the waits begun. World::tick relies on this: one more entry means that the loop
            // finished its cycle and is waiting again.
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
        }
        for (;;) {
            {
                // The lock is dropped at the end of this block, before the co_await below. Held
                // across the suspension, it would block allow() and delays() on the test's thread,
                // and the coroutine might resume on a thread that does not own it.
                std::lock_guard lock(mutex_);
                if (permits_ > 0) {
                    --permits_;
                    // Time moves before the wait returns, so the cycle that follows already sees
                    // the new time. No real time needs to pass for a 60 second delay.
                    now_ += static_cast<std::uint64_t>(delay.count());
                    co_return false;
                }
            }
            // This is both the pause between two looks at the permits and the way out at shutdown,
            // which works with no permit granted.
            if (co_await shutdown.wait_for(2ms)) co_return true;
        }
    }

    // Atomic because the clock callback and now() read it without taking mutex_.
    std::atomic<std::uint64_t> now_{kStart};
    mutable std::mutex mutex_;  // guards permits_ and delays_
    int permits_ = 0;
    std::vector<std::chrono::seconds> delays_;
};

// The management server: poll answers handed out in turn (then the standing
// one, until a result arrives), results accepted, one pack on offer.
class Remote {
public:
    // The handlers are registered before the peer starts. They run on the peer's threads while the
    // test changes the answers, so each one takes mutex_ before it reads or writes that state.
    Remote() {
        peer.post("/v1/mgmt/poll", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // A failing poll returns before the queue is touched, so a queued answer stays for the
            // next poll that succeeds. The peer still records the request, which lets a test count
            // failed polls through seen().
            if (failing_) {
                res.status = 503;
                return;
            }
            std::string body = standing_;
            // The front is copied out before it is popped. The standing body is used only when the
            // queue is empty, and it is not used up by being sent.
            if (!answers_.empty()) body = answers_.front(), answers_.pop_front();
            res.set_content(body, "application/json");
        });
        peer.post(R"(/v1/mgmt/[^/]+/result)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // A result for any id withdraws the standing answer, so later polls get an empty
            // object once the queue is empty too.
            standing_ = "{}";
            res.set_content("{}", "application/json");
        });
        peer.post("/v1/security/pack", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // The same pack goes out whatever version the request says it has. Finding that there
            // is nothing new to install is thus left to the service.
            res.set_content(pack_, "application/json");
        });
        peer.start();
    }
    void answer(std::string body) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(body));
    }
    void stand(std::string body) {
        std::lock_guard lock(mutex_);
        standing_ = std::move(body);
    }
    void fail_polls(bool failing) {
        std::lock_guard lock(mutex_);
        failing_ = failing;
    }
    void offer_pack(std::string body) {
        std::lock_guard lock(mutex_);
        pack_ = std::move(body);
    }
    std::vector<SeenRequest> seen() const { return peer.seen(); }
    // Paths in the order in which the peer recorded the requests, so comparing the whole list
    // checks order and count together, and an extra request fails the test.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : peer.seen()) out.push_back(r.path);
        return out;
    }

    // Declared before peer, whose initialiser takes the certificate from it.
    server::test::World world;
    server::test::HttpsPeer peer{world.server_cert()};

private:
    std::mutex mutex_;  // guards answers_, standing_, failing_ and pack_
    bool failing_ = false;
    std::deque<std::string> answers_;
    std::string standing_ = "{}";
    std::string pack_ = "{}";
};

// A service with the test's clock, pointed at the peer, with `management`
// as its management.json (none when empty).
struct World {
    // Members are destroyed in reverse order, so the service in f goes before the peer it talks to
    // and before the clock its callbacks point to. Keep clock and remote above f.
    TestClock clock;
    Remote remote;
    std::optional<ServiceFixture> f;
    async::ShutdownSignal signal;

    explicit World(const std::string& management = "") {
        // The callback fills in the setup before the service starts from it, so the settings in
        // management.json are in force from the start, without a settings change that would itself
        // poll the server.
        f.emplace([&](ServiceSetup& setup) {
            setup.server_agent.ca_file = remote.world.ca_file;
            setup.manage_clock = clock.clock();
            if (!management.empty()) {
                // The folder has to exist before the file can be written, and at this point the
                // service has not started yet.
                fs::create_directories(setup.data_dir);
                vd::test::write_file(setup.data_dir / "management.json", management);
            }
        });
        // EXPECT and not ASSERT, because a failed ASSERT returns from the function, which
        // GoogleTest does not support in a constructor.
        EXPECT_TRUE(f->state->server->set_server_url(remote.peer.address()));
    }
    // Runs before the members are destroyed. A loop sitting in TestClock::wait then returns true
    // from it and does not wait for a permit that nobody would grant.
    ~World() { signal.raise(); }

    // Returns once the first wait is recorded, so tick() starts from a known count. Nothing has
    // been polled by then, because the loop waits before its first cycle.
    void start_loop() {
        f->runtime->spawn(management_loop(f->state, signal.subscribe()));
        ASSERT_TRUE(eventually([&] { return clock.delays().size() == 1; }));
    }
    // Lets one tick run and waits until the loop waits again.
    void tick() {
        // The count is taken before the permit is given. Taken afterwards, it might already
        // include the new wait, and the check below would then look for one more that does not
        // come.
        const auto before = clock.delays().size();
        clock.allow(1);
        ASSERT_TRUE(eventually([&] { return clock.delays().size() == before + 1; }));
    }
    // Returns a copy made under the lock, so a test can compare several fields of one state while
    // the loop goes on.
    ManageStore store() {
        std::lock_guard lock(f->state->manage_mutex);
        return f->state->manage;
    }
    std::string file() const { return vd::test::read_file(f->data_dir() / "management.json"); }
};

// Writes just the settings and the anchor. The last run and the log are left out and read back as
// no run, 0 bytes and an empty log. An anchor of 0 is kept as a present 0, not as an absent value.
std::string on_settings(bool remote, bool auto_clean, std::uint32_t days, std::uint64_t anchor) {
    return fmt::format(R"({{"settings":{{"remote_enabled":{},"auto_clean":{},"auto_days":{}}},"anchor_at":{}}})",
                       remote, auto_clean, days, anchor);
}

const char* const kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kIdB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Upper case on purpose: ids have to be accepted in either case and come back unchanged in the
// result path.
const char* const kIdC = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// The id and the kind go in without JSON escaping, so callers must not pass quotes, backslashes or
// control characters.
std::string command(std::string_view id, std::string_view kind) {
    return fmt::format(R"({{"id":"{}","kind":"{}"}})", id, kind);
}

// ---- management.json ------------------------------------------------------------

TEST(ManageStoreFile, IsWrittenByteExactAndReadsBack) {
    ManageStore full;
    full.settings = {true, true, 14};
    full.anchor_at = 1000;
    full.last_auto_at = 2000;
    full.last_auto_freed = 4096;
    // The newest entry comes first, as in the running log. The quotes inside the first detail
    // check the escaping, and the accented letter checks that UTF-8 text is written as it is.
    full.log = {{3000, "maintenance", false, "falló \"todo\""}, {2000, "auto_clean", true, "4096 bytes liberados"}};
    struct Case {
        const char* name;
        ManageStore store;
        std::string text;
    };
    const Case cases[] = {
        {"defaults", ManageStore{},
         "{\n  \"settings\": {\n    \"remote_enabled\": false,\n    \"auto_clean\": false,\n    \"auto_days\": 7\n  },\n"
         "  \"anchor_at\": 0,\n  \"last_auto_at\": null,\n  \"last_auto_freed\": 0,\n  \"log\": []\n}"},
        {"everything", full,
         "{\n  \"settings\": {\n    \"remote_enabled\": true,\n    \"auto_clean\": true,\n    \"auto_days\": 14\n  },\n"
         "  \"anchor_at\": 1000,\n  \"last_auto_at\": 2000,\n  \"last_auto_freed\": 4096,\n  \"log\": [\n"
         "    {\n      \"at\": 3000,\n      \"kind\": \"maintenance\",\n      \"ok\": false,\n"
         "      \"detail\": \"falló \\\"todo\\\"\"\n    },\n"
         "    {\n      \"at\": 2000,\n      \"kind\": \"auto_clean\",\n      \"ok\": true,\n"
         "      \"detail\": \"4096 bytes liberados\"\n    }\n  ]\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manage_store_text(c.store), c.text) << c.name;
        auto back = parse_manage_store(c.text);
        // An absent anchor is written as 0 and reads back as a present 0, so 0 is folded to absent
        // before the comparison. last_auto_at needs no such step, since its absence is written as
        // null.
        back.anchor_at = back.anchor_at.value_or(0) == 0 ? std::nullopt : back.anchor_at;
        EXPECT_EQ(back, c.store) << c.name;
    }
}

TEST(ManageStoreFile, SettingsClampAndTheAnchorMovesOnlyWhenTheScheduleChanges) {
    ServiceFixture f;
    const auto file = f.data_dir() / "management.json";
    auto get = [&] { return std::get<ipc::ManageState>(f.call({ipc::ManageCall{ipc::ManageCall::Get{}}}).value); };
    // A first start: defaults, and nothing written until a change.
    EXPECT_EQ(get(), (ipc::ManageState{{false, false, 7}, std::nullopt, {}}));
    EXPECT_FALSE(fs::exists(file));

    struct Step {
        bool remote, auto_clean;
        std::uint32_t days;
        std::uint64_t now;
        std::uint32_t stored_days;
        std::optional<std::uint64_t> next_auto;
    };
    // The steps build on each other, so their order matters. The next run is the anchor plus the
    // stored days: step one stores 0 days as 1 and anchors at 1000, and step four stores 365 as 90
    // and moves the anchor to 4000.
    const Step steps[] = {
        {false, true, 0, 1000, 1, 1000 + kSecondsPerDay},       // switched on, 0 days stored as 1
        {false, true, 1, 2000, 1, 1000 + kSecondsPerDay},       // the same again: the anchor stays
        {true, true, 1, 3000, 1, 1000 + kSecondsPerDay},        // only remote changed: stays
        {true, true, 365, 4000, 90, 4000 + 90 * kSecondsPerDay},  // a new period moves it
        {true, false, 90, 5000, 90, std::nullopt},              // off: no next run
        {true, true, 90, 6000, 90, 6000 + 90 * kSecondsPerDay},   // on again: a new interval
    };
    for (const auto& s : steps) {
        // Called directly and not through the Set call, so that the table can supply the time of
        // each change.
        set_manage_settings(*f.state, s.remote, s.auto_clean, s.days, s.now);
        auto status = get();
        EXPECT_EQ(status.settings, (ipc::ManageSettings{s.remote, s.auto_clean, s.stored_days})) << s.now;
        EXPECT_EQ(status.next_auto, s.next_auto) << s.now;
        // Reading the file after each step shows that a change is on disk by the time the function
        // returns, not just in memory.
        EXPECT_EQ(parse_manage_store(read_file(file)).settings, status.settings) << s.now;
    }
    EXPECT_FALSE(fs::exists(f.data_dir() / "management.tmp"));
    {
        std::lock_guard lock(f.state->manage_mutex);
        EXPECT_EQ(f.state->manage.anchor_at, 6000u);
        // The next run never wraps around.
        f.state->manage.anchor_at = std::numeric_limits<std::uint64_t>::max() - 10;
    }
    // With 90 days stored, the plain sum would pass the top of the 64-bit range and come out near
    // 7.8 million, a time long past that would look due at once. It stops at the maximum instead.
    EXPECT_EQ(get().next_auto, std::numeric_limits<std::uint64_t>::max());
}

TEST(ManageStoreFile, TheTwentyFirstLogEntryPushesOutTheOldest) {
    ServiceFixture f;
    // Entries go in at the front and the list is held to 20. After 21 pushes the entry made at 1
    // has gone, the one made at 2 is last and the one made at 21 is first.
    for (std::uint64_t at = 1; at <= 21; ++at) push_manage_log(*f.state, at, "diagnostics", true, "hecho");
    auto log = manage_status(*f.state).log;
    ASSERT_EQ(log.size(), 20u);
    EXPECT_EQ(log.front().at, 21u);
    EXPECT_EQ(log.back().at, 2u);
    EXPECT_EQ(parse_manage_store(read_file(f.data_dir() / "management.json")).log, log);
}

// ---- what goes to the server and what comes back ----------------------------------

TEST(ManagePoll, BodiesFollowTheirRules) {
    EXPECT_EQ(poll_body({true, false, 7}, std::nullopt, 0),
              R"({"enabled":true,"auto_clean":false,"auto_days":7,"last_auto_at":null,"last_auto_freed":0})");
    // A last run at time 0 is sent as null, just like an absent one.
    EXPECT_EQ(poll_body({false, true, 90}, 0, 5),
              R"({"enabled":false,"auto_clean":true,"auto_days":90,"last_auto_at":null,"last_auto_freed":5})");
    EXPECT_EQ(poll_body({true, true, 1}, 42, 5),
              R"({"enabled":true,"auto_clean":true,"auto_days":1,"last_auto_at":42,"last_auto_freed":5})");

    // On success the text is placed in the body as JSON, not as a quoted string, so a command has
    // to return valid JSON.
    EXPECT_EQ(command_result_body(std::string(R"({"freed_bytes":3})")),
              R"({"ok":true,"data":{"freed_bytes":3},"error":""})");
    // 300 characters, multi-byte ones among them: 280 are posted.
    std::string long_error;
    // Each round adds two characters but three bytes, giving 300 characters in 450 bytes. The
    // limit counts characters: 140 rounds, or 280 characters in 420 bytes, remain. No ellipsis is
    // added here, unlike the clipped kinds and log details.
    for (int i = 0; i < 150; ++i) long_error += "añ";
    std::string cut;
    for (int i = 0; i < 140; ++i) cut += "añ";
    EXPECT_EQ(command_result_body(Result<std::string, std::string>(fail(long_error))),
              R"({"ok":false,"data":null,"error":")" + cut + "\"}");
}

TEST(ManagePoll, OnlyWellFormedCommandsAreAccepted) {
    // One character below and one above the 36 that an id must have.
    const std::string id35(35, 'a'), id37(37, 'a');
    struct Case {
        const char* name;
        std::string body;
        std::vector<RemoteCommand> commands;
    };
    // A body that does not parse as one whole JSON object, or has no command list, gives an empty
    // list. A bad entry inside a good list drops just that entry. An id is 36 hex digits or
    // hyphens, and where the hyphens stand is not checked.
    const std::vector<Case> cases = {
        {"not JSON", "commands", {}},
        {"text after the object", "{\"commands\":[" + command(kIdA, "x") + "]} x", {}},
        {"no commands", R"({"other":1})", {}},
        {"commands not a list", R"({"commands":{}})", {}},
        {"in order, any case of hex", "{\"commands\":[" + command(kIdA, "maintenance") + "," + command(kIdC, "x") + "]}",
         {{kIdA, "maintenance"}, {kIdC, "x"}}},
        {"ids of 35 and 37", "{\"commands\":[" + command(id35, "x") + "," + command(id37, "x") + "]}", {}},
        {"a g or an underscore",
         "{\"commands\":[" + command(std::string(35, 'a') + "g", "x") + "," + command(std::string(35, 'a') + "_", "x") +
             "]}",
         {}},
        {"only hyphens", "{\"commands\":[" + command(std::string(36, '-'), "x") + "]}", {{std::string(36, '-'), "x"}}},
        {"not texts", R"({"commands":[{"id":1,"kind":"x"},{"id":")" + std::string(kIdA) + R"(","kind":2},3]})", {}},
        {"other members ignored", R"({"x":[],"commands":[{"kind":"diagnostics","id":")" + std::string(kIdB) +
                                      R"(","extra":{}}],"y":null} )",
         {{kIdB, "diagnostics"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_poll_commands(c.body), c.commands) << c.name;
}

TEST(ManageCommands, WithoutTheSecurityPartEachKindStillAnswers) {
    // A security folder open to others is refused at start.
    ServiceFixture f(true, [](const fs::path& data) {
        // The added permission bits make the service refuse the folder. It still starts, with a
        // null security pointer, and that is the state in which the commands below have to answer.
        fs::create_directories(data / "security");
        fs::permissions(data / "security", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    });
    ASSERT_EQ(f.state->security, nullptr);
    // Taken from the reply the service itself builds, so the expected text follows any change of
    // wording.
    const std::string unavailable = std::get<Reply::Error>(ipc::security_unavailable_reply().value).message;
    struct Case {
        const char* kind;
        const char* data_prefix;  // or the error
        std::string error;
    };
    // Kinds are matched exactly: a capital letter, a trailing space or an empty text makes the
    // command unknown. Maintenance frees 0 bytes because the test put no files in the temporary
    // folders.
    const Case cases[] = {
        {"diagnostics", R"({"os":)", ""},
        {"pack_update", nullptr, unavailable},
        {"maintenance", R"({"freed_bytes":0})", ""},
        {"Diagnostics", nullptr, "orden desconocida"},
        {"maintenance ", nullptr, "orden desconocida"},
        {"", nullptr, "orden desconocida"},
    };
    for (const auto& c : cases) {
        // Runs the command without a poll, so nothing is claimed or posted to the server.
        auto out = f.runtime->block_on(run_management_command(f.state, c.kind));
        if (c.data_prefix == nullptr) {
            ASSERT_FALSE(out) << c.kind;
            EXPECT_EQ(out.error(), c.error) << c.kind;
            continue;
        }
        ASSERT_TRUE(out) << c.kind << ": " << out.error();
        EXPECT_TRUE(out->starts_with(c.data_prefix)) << *out;
    }
    // Ten keys, ending with the disks.
    auto diagnostics = f.runtime->block_on(run_management_command(f.state, "diagnostics"));
    ASSERT_TRUE(diagnostics);
    auto parsed = json::parse(*diagnostics);
    ASSERT_TRUE(parsed && parsed->is_object()) << *diagnostics;
    ASSERT_EQ(parsed->as_object().size(), 10u) << *diagnostics;
    EXPECT_EQ(parsed->as_object().back().key, "disks");
    EXPECT_TRUE(parsed->as_object().back().value.is_array());
    // No Windows to read: the name falls back, the build is empty, not null.
    EXPECT_EQ(parsed->as_object()[0].value.as_string(), "desconocido");
    EXPECT_EQ(parsed->as_object()[1].value.as_string(), "");
    // Commands leave no operation-history record.
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

// ---- the loop -------------------------------------------------------------------

TEST(ManagementLoop, OffSendsNothingAndTicksKeepTheirDelays) {
    World w;
    w.start_loop();
    for (int i = 0; i < 3; ++i) w.tick();
    // Three ticks give four delays, because the loop is already in its next wait when tick()
    // returns. The first wait is 5 seconds and the later ones are 60.
    EXPECT_EQ(w.clock.delays(), (std::vector<std::chrono::seconds>{5s, 60s, 60s, 60s}));
    EXPECT_TRUE(w.remote.seen().empty());
    EXPECT_FALSE(fs::exists(w.f->data_dir() / "management.json"));
}

TEST(ManagementLoop, OnRunsCommandsOneAfterAnotherAndPostsEachResult) {
    World w(on_settings(true, false, 7, 0));
    // These 100 bytes are the freed_bytes expected in the first result.
    w.f->put_file(w.f->user_temp() / "a.tmp", 100);
    const std::string bad_id = std::string(35, 'a') + "_";
    w.remote.answer("{\"commands\":[" + command(kIdA, "maintenance") + "," + command(bad_id, "maintenance") + "," +
                    command(kIdB, "Diagnostics") + "," + command(kIdC, "diagnostics") + "]}");
    w.start_loop();
    w.tick();

    auto seen = w.remote.seen();
    // Four commands were sent but three results come back. The one with the underscore in its id
    // is dropped while the poll is read, so it is neither run nor answered.
    ASSERT_EQ(w.remote.paths(), (std::vector<std::string>{"/v1/mgmt/poll", fmt::format("/v1/mgmt/{}/result", kIdA),
                                                          fmt::format("/v1/mgmt/{}/result", kIdB),
                                                          fmt::format("/v1/mgmt/{}/result", kIdC)}));
    EXPECT_EQ(seen[0].body,
              R"({"enabled":true,"auto_clean":false,"auto_days":7,"last_auto_at":null,"last_auto_freed":0})");
    EXPECT_TRUE(seen[0].header("X-VD-Signature").has_value());
    EXPECT_EQ(seen[1].body, R"({"ok":true,"data":{"freed_bytes":100},"error":""})");
    EXPECT_EQ(seen[2].body, R"({"ok":false,"data":null,"error":"orden desconocida"})");
    // Diagnostics with the security part: twelve keys, the last two its own.
    auto result = json::parse(seen[3].body);
    ASSERT_TRUE(result) << seen[3].body;
    // The result's members are ok, data and error in that order, so index 1 is data.
    const auto& data = result->as_object().at(1).value;
    ASSERT_TRUE(data.is_object()) << seen[3].body;
    std::vector<std::string> keys;
    for (const auto& m : data.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "os_build", "arch", "cpu_cores", "mem_total", "mem_used",
                                              "uptime_secs", "process_count", "app_version", "disks", "pack_version",
                                              "realtime"}));
    EXPECT_EQ(data.as_object().at(8).value.as_string(), "0.1.0");
    // No pack has been installed in this service, so its version is null.
    EXPECT_TRUE(data.as_object().at(10).value.is_null());
    EXPECT_FALSE(data.as_object().at(11).value.as_bool());

    const auto tick_time = kStart + 5;
    auto store = w.store();
    // One tick ran all three commands and the clock did not move in between, so the times are
    // equal. The log is newest first, the reverse of the order in which they ran.
    EXPECT_EQ(store.log, (std::vector<ipc::ManageLog>{{tick_time, "diagnostics", true, "hecho"},
                                                      {tick_time, "Diagnostics", false, "orden desconocida"},
                                                      {tick_time, "maintenance", true, "hecho"}}));
    // The command leaves the automatic schedule alone.
    EXPECT_EQ(store.last_auto_at, std::nullopt);
    EXPECT_EQ(store.last_auto_freed, 0u);
    EXPECT_EQ(store.anchor_at, 0u);
    EXPECT_FALSE(fs::exists(w.f->user_temp() / "a.tmp"));
    EXPECT_EQ(parse_manage_store(w.file()).log, store.log);

    // Switched off: one last poll says so, and its commands are not run.
    w.remote.answer("{\"commands\":[" + command(kIdB, "maintenance") + "]}");
    auto reply = w.f->call({ipc::ManageCall{ipc::ManageCall::Set{false, false, 7}}});
    ASSERT_TRUE(std::holds_alternative<ipc::ManageState>(reply.value));
    seen = w.remote.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].body,
              R"({"enabled":false,"auto_clean":false,"auto_days":7,"last_auto_at":null,"last_auto_freed":0})");
    w.tick();
    w.tick();
    EXPECT_EQ(w.remote.seen().size(), 5u);
    // Still three entries: the maintenance command handed out with the last poll left no trace in
    // the log.
    EXPECT_EQ(w.store().log.size(), 3u);
}

TEST(ManagementLoop, AnOffThatDidNotGetThroughIsRepeatedUntilItDoes) {
    World w(on_settings(true, false, 7, 0));
    w.start_loop();
    w.tick();
    ASSERT_EQ(w.remote.seen().size(), 1u);
    const std::string off =
        R"({"enabled":false,"auto_clean":false,"auto_days":7,"last_auto_at":null,"last_auto_freed":0})";
    w.remote.fail_polls(true);
    // The call answers with the new state even though its poll gets a 503. Failing to tell the
    // server does not undo the local change.
    ASSERT_TRUE(std::holds_alternative<ipc::ManageState>(
        w.f->call({ipc::ManageCall{ipc::ManageCall::Set{false, false, 7}}}).value));
    w.tick();
    w.remote.fail_polls(false);
    w.tick();
    w.tick();
    auto seen = w.remote.seen();
    // The settings change's poll and the next tick's fail; the one after gets through; then silence.
    ASSERT_EQ(seen.size(), 4u);
    // Starts at 1 because the first request was sent while management was still on.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, off) << i;
    EXPECT_TRUE(w.store().log.empty());
}

TEST(ManagementLoop, AutomaticMaintenanceRunsWhenDueAndIsLogged) {
    // Due between the first tick (start + 5) and the second (start + 65).
    const std::uint64_t anchor = kStart + 30 - kWeek;
    World w(on_settings(false, true, 7, anchor));
    auto temp = w.f->put_file(w.f->user_temp() / "a.tmp", 300);
    auto win = w.f->put_file(w.f->win_temp() / "b.tmp", 20);
    w.start_loop();
    w.tick();
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(w.store().log.empty());

    w.tick();
    const auto tick_time = kStart + 65;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(win));
    ManageStore expected;
    expected.settings = {false, true, 7};
    // The anchor moves to the time of the run, kStart + 65, not to the due time of kStart + 30.
    // The next run is therefore a full week after this one.
    expected.anchor_at = tick_time;
    expected.last_auto_at = tick_time;
    // 300 bytes from the user's temporary folder and 20 from the Windows one.
    expected.last_auto_freed = 320;
    expected.log = {{tick_time, "auto_clean", true, "320 bytes liberados"}};
    EXPECT_EQ(w.store(), expected);
    EXPECT_EQ(w.file(), manage_store_text(expected));
    EXPECT_EQ(manage_status(*w.f->state).next_auto, tick_time + kWeek);

    // A run that frees nothing is still a run, recorded a period later.
    w.tick();
    // This tick comes at kStart + 125, long before the next run is due, so no second entry is
    // added.
    EXPECT_EQ(w.store().log.size(), 1u);
    // Management is off and was never on: the server heard nothing.
    EXPECT_TRUE(w.remote.seen().empty());
    // Neither the run nor the log reach the operation history.
    EXPECT_TRUE(w.f->state->history->snapshot().empty());
}

TEST(ManagementLoop, PackCommandInstallsANewerSignedPack) {
    World w(on_settings(true, false, 7, 0));
    ASSERT_NE(w.f->state->security, nullptr);
    const std::string token = security::test::make_token(security::test::pack_payload(
        7, "rule extra_sample { strings: $a = \"veldrin-extra-sample\" condition: $a }"));
    w.remote.offer_pack("{\"pack\":\"" + token + "\",\"version\":7}");
    w.remote.answer("{\"commands\":[" + command(kIdA, "pack_update") + "," + command(kIdB, "pack_update") + "]}");
    w.start_loop();
    w.tick();

    EXPECT_EQ(security::current_pack_version(*w.f->state->security), 7u);
    // The token is stored exactly as the server sent it.
    EXPECT_EQ(read_file(w.f->data_dir() / "security" / "pack.token"), token);
    auto seen = w.remote.seen();
    ASSERT_EQ(w.remote.paths(), (std::vector<std::string>{"/v1/mgmt/poll", "/v1/security/pack",
                                                          fmt::format("/v1/mgmt/{}/result", kIdA), "/v1/security/pack",
                                                          fmt::format("/v1/mgmt/{}/result", kIdB)}));
    EXPECT_EQ(seen[1].body, "{\"have\":null}");
    EXPECT_TRUE(seen[2].body.starts_with(R"({"ok":true,"data":{"updated":true,"version":7,"message":")"))
        << seen[2].body;
    // The second finds the pack installed.
    EXPECT_EQ(seen[3].body, "{\"have\":7}");
    // The peer offered the same pack again. Having nothing to install counts as success, with
    // updated set to false.
    EXPECT_EQ(seen[4].body,
              R"({"ok":true,"data":{"updated":false,"version":7,"message":"Ya tienes la última versión."},"error":""})");
}

TEST(ManageCall, SetBesideTheLoopsPollRunsACommandOnce) {
    World w(on_settings(true, false, 7, 0));
    // The server keeps offering the command until its result arrives.
    w.remote.stand("{\"commands\":[" + command(kIdA, "maintenance") + "]}");
    // Maintenance has to take this lock, so holding it here stops the command after it has been
    // claimed and before it can finish.
    auto held = w.f->runtime->block_on(w.f->state->maintenance_lock.lock());
    w.start_loop();
    // A bare permit and not tick(): tick() waits for the loop to reach its next wait, which cannot
    // happen while the test holds the maintenance lock.
    w.clock.allow(1);
    // The loop's cycle has claimed the command and waits for the lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(w.f->state->remote_poll.claims_mutex);
        return w.f->state->remote_poll.claimed.size() == 1;
    }));

    // The settings change polls too, gets the same command and leaves it to
    // the loop: it answers while the loop's run still waits.
    auto pending = w.f->start({ipc::ManageCall{ipc::ManageCall::Set{true, false, 7}}});
    // The result is kept in a variable so that the lock can be released before the assertion. An
    // ASSERT here would leave the test with the second run possibly stuck on the lock.
    const bool answered = pending.wait_for(60s) == std::future_status::ready;
    if (!answered) held.release();  // so a second run can end and the test with it
    ASSERT_TRUE(answered);
    ASSERT_TRUE(std::holds_alternative<ipc::ManageState>(pending.get().value));
    EXPECT_EQ(w.remote.paths(), (std::vector<std::string>{"/v1/mgmt/poll", "/v1/mgmt/poll"}));

    held.release();
    // A second recorded wait means that the loop's cycle is over, so its result has been posted
    // and its log entry written.
    ASSERT_TRUE(eventually([&] { return w.clock.delays().size() == 2; }));
    EXPECT_EQ(w.remote.paths(), (std::vector<std::string>{"/v1/mgmt/poll", "/v1/mgmt/poll",
                                                          fmt::format("/v1/mgmt/{}/result", kIdA)}));
    EXPECT_EQ(w.store().log.size(), 1u);
}

TEST(ManagePoll, OnePollTakesABoundedListAndCutsWhatNoKindCouldBe) {
    std::string body = "{\"commands\":[";
    // The 3000 commands share one id and still fill the list up to the limit. Reading the body
    // does not fold duplicates; a repeated id is dealt with later, by the claims.
    for (int i = 0; i < 3000; ++i) body += (i ? "," : "") + command(kIdA, "nada");
    body += "]}";
    EXPECT_EQ(read_poll_commands(body).size(), kCommandsPerPoll);

    const std::string huge(1'126'400, 'k');
    const auto commands = read_poll_commands("{\"commands\":[" + command(kIdB, huge) + "," +
                                             command(kIdC, "diagnostics") + "]}");
    ASSERT_EQ(commands.size(), 2u);
    // An overlong kind is shortened, not dropped, so its command can still be refused and answered
    // by id. The entry after it is read as usual.
    EXPECT_EQ(commands[0].kind, huge.substr(0, kClipChars) + "…");
    EXPECT_EQ(commands[1].kind, "diagnostics");
}

TEST(ManagementLoop, AKindLongerThanAnyKnownIsRefusedAndKeptShort) {
    World w(on_settings(true, false, 7, 0));
    w.remote.answer("{\"commands\":[" + command(kIdA, std::string(1'126'400, 'k')) + "]}");
    w.start_loop();
    w.tick();
    ASSERT_TRUE(eventually([&] { return w.remote.seen().size() == 2; }));
    const auto seen = w.remote.seen();
    EXPECT_EQ(seen[1].path, fmt::format("/v1/mgmt/{}/result", kIdA));
    EXPECT_EQ(seen[1].body, R"({"ok":false,"data":null,"error":"orden desconocida"})");
    const auto log = w.store().log;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].ok);
    EXPECT_EQ(log[0].detail, "orden desconocida");
    // The log keeps the clipped kind, so one command of over a million characters leaves a file
    // below 4096 bytes.
    EXPECT_EQ(log[0].kind, std::string(kClipChars, 'k') + "…");
    EXPECT_LT(w.file().size(), 4096u);
    // A file written before entries were bounded reads back bounded.
    ManageStore old;
    old.log.assign(25, ipc::ManageLog{1, std::string(100000, 'k'), false, std::string(100000, 'd')});
    const auto read = parse_manage_store(manage_store_text(old));
    ASSERT_EQ(read.log.size(), kManageLogLimit);
    // size() counts bytes. The kept letters take one byte each, and the ellipsis takes three in
    // UTF-8.
    EXPECT_EQ(read.log[0].kind.size(), kClipChars + std::string_view("…").size());
    EXPECT_EQ(read.log[0].detail.size(), kClipChars + std::string_view("…").size());
}

// The loop is not started here, so the poll and the command both come from the settings call. It
// has to answer while the command it took is still waiting for the lock.
TEST(ManageCall, SetAnswersWithoutWaitingForTheServersCommands) {
    World w(on_settings(true, false, 7, 0));
    w.remote.stand("{\"commands\":[" + command(kIdA, "maintenance") + "]}");
    auto held = w.f->runtime->block_on(w.f->state->maintenance_lock.lock());
    auto pending = w.f->start({ipc::ManageCall{ipc::ManageCall::Set{true, false, 7}}});
    const bool answered = pending.wait_for(60s) == std::future_status::ready;
    // The command has been taken and waits for the lock the test holds.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(w.f->state->remote_poll.claims_mutex);
        return w.f->state->remote_poll.claimed.size() == 1;
    }));
    // Released before the assertions, so a failed one does not end the test while the command is
    // still waiting for the lock.
    held.release();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(std::holds_alternative<ipc::ManageState>(pending.get().value));
    // It still runs and its result is posted.
    ASSERT_TRUE(eventually([&] { return w.store().log.size() == 1; }));
    ASSERT_TRUE(eventually([&] { return w.remote.seen().size() == 2; }));
    EXPECT_EQ(w.remote.seen()[1].path, fmt::format("/v1/mgmt/{}/result", kIdA));
}

// A data folder on a small file system of its own, filled to the last byte.
class FullDisk {
public:
    FullDisk() {
        fs::create_directories(dir);
        // Mounting needs privileges. Where it fails, mounted stays false and the test skips
        // itself. The 2 MB size keeps the filling short.
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0755") == 0;
    }
    ~FullDisk() {
        // Runs before root is destroyed, so the mount is detached before the temporary folder is
        // removed. MNT_DETACH takes it out of the tree even if a file on it is still open.
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    // Call it after the files the test needs have been written, since nothing more fits
    // afterwards. A failed open ends just this function, not the calling test.
    void fill() {
        const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        std::string byte(1, 'f');
        // Single bytes use up any space too small for a whole block, so that even a short write by
        // the service fails.
        while (::write(fd, byte.data(), 1) > 0) {
        }
        ::close(fd);
    }
    vd::test::TempDir root{"vd-full"};
    // Built from root, so it has to stay below it.
    fs::path dir = root.path() / "data";
    bool mounted = false;
};

TEST(ManageCall, ASaveThatFailsIsAnErrorAndTheSettingsStayAsStored) {
    FullDisk disk;
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    ServiceFixture f([&](ServiceSetup& setup) { setup.data_dir = disk.dir; });
    // Written after the service has started, with the same values as the defaults it holds in
    // memory. The state in memory and the file thus agree before the save that fails.
    vd::test::write_file(disk.dir / "management.json", on_settings(false, false, 7, 0));
    const std::string before = vd::test::read_file(disk.dir / "management.json");
    disk.fill();

    auto set = f.call({ipc::ManageCall{ipc::ManageCall::Set{false, true, 30}}});
    ASSERT_TRUE(std::holds_alternative<ipc::Reply::Error>(set.value));
    const auto& error = std::get<ipc::Reply::Error>(set.value);
    EXPECT_EQ(error.code, "io");
    EXPECT_TRUE(error.message.starts_with("No se pudo guardar la configuración de gestión: ")) << error.message;
    // The message carries the system's own text for a full disk, which shows that the save failed
    // for that reason and not another.
    EXPECT_NE(error.message.find(std::strerror(ENOSPC)), std::string::npos) << error.message;
    auto get = f.call({ipc::ManageCall{ipc::ManageCall::Get{}}});
    ASSERT_TRUE(std::holds_alternative<ipc::ManageState>(get.value));
    // The refused settings did not stay in memory either. Otherwise the service would run a
    // schedule that is gone after a restart.
    EXPECT_FALSE(std::get<ipc::ManageState>(get.value).settings.auto_clean);
    EXPECT_EQ(vd::test::read_file(disk.dir / "management.json"), before);
    // Nothing half written is left beside it.
    for (const auto& entry : fs::directory_iterator(disk.dir))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(ManageCall, RunNowRestartsTheScheduleFromItsOwnTime) {
    World w(on_settings(false, true, 3, 10));
    w.f->put_file(w.f->user_temp() / "a.tmp", 64);
    auto reply = w.f->call({ipc::ManageCall{ipc::ManageCall::RunNow{}}});
    ASSERT_TRUE(std::holds_alternative<ipc::ManageState>(reply.value));
    const auto& status = std::get<ipc::ManageState>(reply.value);
    // The anchor of 10 from the file gives way to the time of the run. No wait has ended, so the
    // clock still reads kStart, and the next run is three days after it.
    EXPECT_EQ(status.next_auto, kStart + 3 * kSecondsPerDay);
    EXPECT_EQ(status.log, (std::vector<ipc::ManageLog>{{kStart, "auto_clean", true, "64 bytes liberados"}}));
    auto store = w.store();
    EXPECT_EQ(store.anchor_at, kStart);
    EXPECT_EQ(store.last_auto_at, kStart);
    EXPECT_EQ(store.last_auto_freed, 64u);
    auto records = w.f->state->history->snapshot();
    // A run asked for through the call leaves one record in the operation history, unlike one
    // started by the loop's schedule, which goes to the management log alone.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].section, "management");
    EXPECT_EQ(records[0].action, "Mantenimiento automático");
    EXPECT_EQ(records[0].status, "completed");
    // Remote management is off in these settings, so running maintenance by hand does not make the
    // service contact the server.
    EXPECT_TRUE(w.remote.seen().empty());
}

}  // namespace
}  // namespace vd::service
