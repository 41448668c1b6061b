/*
 * Sends calls through the dispatcher of a service built in a temporary fixture and checks the
 * reply, the files on disk and the history record together. A recorded call opens its record as
 * running, does its work and closes the record from its reply, so refusals leave a record too.
 * Cleanings share one maintenance lock and one stop flag, and summaries share a cache that depends
 * on the fixture's clock. Tests that need an overlap hold the lock themselves or start calls in
 * the background. A few tests depend on whether they run as root.
 */
#include "dispatcher.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "data_dir.hpp"
#include "service_fixture.hpp"
#include "vd/clean/clean.hpp"
#include "vd/platform/hive_builder.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Reply;
using vd::test::read_file;
using testing::ServiceFixture;

// Returns null when the reply is not an error, so assert on it before reading through it. The
// pointer leads into the reply, which must be a named object that outlives it.
const ipc::Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

// Returns a copy in the order in which the records were opened, unlike the history list call,
// which puts the newest first. It needs a fixture that has a history.
std::vector<ipc::OpRecord> records(ServiceFixture& f) { return f.state->history->snapshot(); }

TEST(Dispatcher, PingAndStatusTouchNothing) {
    ServiceFixture f;
    // Compared with the file afterwards, so that a write which leaves no record in memory is
    // noticed too.
    std::string before = read_file(f.data_dir() / "history.jsonl");
    EXPECT_EQ(f.call({Call::Ping{}}), Reply{Reply::Pong{}});
    auto status = f.call({Call::Status{}});
    ASSERT_TRUE(std::holds_alternative<ipc::ServiceStatus>(status.value));
    const auto& s = std::get<ipc::ServiceStatus>(status.value);
    EXPECT_EQ(s.version, "0.1.0");
    // The fixture's clock has not been moved, so no second has passed since the start.
    EXPECT_EQ(s.uptime_secs, 0u);
    EXPECT_EQ(s.elevated, ::geteuid() == 0);
    EXPECT_TRUE(records(f).empty());
    EXPECT_EQ(read_file(f.data_dir() / "history.jsonl"), before);
}

TEST(Dispatcher, CleanRunDropsRepeatsAndRecordsTheRun) {
    ServiceFixture f;
    auto a = f.put_file(f.user_temp() / "a.tmp", 100);
    auto b = f.put_file(f.win_temp() / "b.tmp", 50);
    // The repeated id is dropped for the work and the first occurrence keeps its place, so three
    // ids give two outcomes.
    auto reply = f.call({Call::CleanRun{{"user_temp", "user_temp", "win_temp"}}});
    ASSERT_TRUE(std::holds_alternative<ipc::CleanRunResult>(reply.value)) << reply.value.index();
    const auto& result = std::get<ipc::CleanRunResult>(reply.value);
    ASSERT_EQ(result.outcomes.size(), 2u);
    EXPECT_EQ(result.outcomes[0].id, "user_temp");
    EXPECT_EQ(result.outcomes[1].id, "win_temp");
    EXPECT_EQ(result.files_deleted, 2u);
    // 100 bytes from the first file and 50 from the second.
    EXPECT_EQ(result.bytes_freed, 150u);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));

    auto recs = records(f);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].section, "clean");
    EXPECT_EQ(recs[0].action, "Limpieza de archivos");
    // The target lists the ids as they were sent, repeats included, because the plan is made from
    // the call and not from the reduced list.
    EXPECT_EQ(recs[0].target, "user_temp, user_temp, win_temp");
    EXPECT_EQ(recs[0].status, "completed");
    EXPECT_EQ(recs[0].summary, "2 archivo(s) eliminados, 150 bytes liberados");
    EXPECT_TRUE(recs[0].end.has_value());
}

// The whole list is checked before any category is cleaned. In the second case the valid
// "user_temp" comes first, and its file must still be there after the refusal.
TEST(Dispatcher, CleanRunRefusalsCleanNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string message;
    };
    const Case cases[] = {
        {"empty", {}, "no se ha indicado ninguna categoría"},
        {"unknown after a known one", {"user_temp", "User_Temp"}, "categoría desconocida: User_Temp"},
    };
    for (const auto& c : cases) {
        // A new service for each case, so that the single record counted below belongs to this
        // case.
        ServiceFixture f;
        auto kept = f.put_file(f.user_temp() / "a.tmp", 10);
        // Held by another run: a refusal must not wait for it.
        auto guard = f.state->maintenance_lock.try_lock();
        auto reply = f.call({Call::CleanRun{c.ids}});
        ASSERT_TRUE(error_of(reply)) << c.name;
        EXPECT_EQ(error_of(reply)->code, "bad_request") << c.name;
        EXPECT_EQ(error_of(reply)->message, c.message) << c.name;
        EXPECT_TRUE(fs::exists(kept)) << c.name;
        // A refused call is still recorded, with the text of the refusal as its error.
        auto recs = records(f);
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].status, "failed") << c.name;
        EXPECT_EQ(recs[0].error, c.message) << c.name;
    }
}

TEST(Dispatcher, CleaningWaitsForTheMaintenanceLockWithItsRecordOpen) {
    ServiceFixture f;
    f.put_file(f.user_temp() / "a.tmp", 10);
    // The test holds the lock in the place of another cleaning, so the call started below cannot
    // get past it.
    auto guard = f.state->maintenance_lock.try_lock();
    ASSERT_TRUE(guard.has_value());
    auto pending = f.start({Call::CleanRun{{"user_temp"}}});
    // A time-out is the wanted result here: the call must still be waiting for the lock.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    auto recs = records(f);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, "running") << "the record opens before the work starts";
    // The record is in memory a moment before it is in the file.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the file until the open record shows up. The limit of 60 seconds turns a record that
    // is never written into a failed check below instead of an endless loop.
    while (read_file(f.data_dir() / "history.jsonl").find("\"running\"") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(read_file(f.data_dir() / "history.jsonl").find("\"running\""), std::string::npos);
    // Must come before get(): the call waits for this lock, and get() waits for the call.
    guard->release();
    auto reply = pending.get();
    EXPECT_TRUE(std::holds_alternative<ipc::CleanRunResult>(reply.value));
    EXPECT_EQ(records(f)[0].status, "completed");
    // The call must have given the lock back by the time its answer is out.
    EXPECT_FALSE(f.state->maintenance_lock.locked());
}

// Every run that deletes files reads the service's one stop flag: once the
// stop is raised each ends before its first file, says so in its answer and
// record, and leaves nothing counted in flight.
TEST(Dispatcher, AfterTheStopEveryCleaningEndsBeforeItsFirstFile) {
    // One text serves as error message, item detail and record error. The zeros in it show that
    // the run ended before the first file.
    const std::string stopped =
        "Limpieza detenida al cerrarse el servicio: 0 archivo(s) eliminados, 0 bytes liberados";
    struct Case {
        const char* name;
        Call call;
        std::string record_status;
        std::optional<std::string> record_error;
    };
    // The same stop is recorded in three ways. The clean run ends as cancelled. The optimize call
    // answers with a report whose one item failed, which makes the record failed but leaves it
    // without an error text. The maintenance run answers with an error that is recorded as failed,
    // not cancelled.
    const Case cases[] = {
        {"clean_run", {Call::CleanRun{{"user_temp"}}}, "cancelled", stopped},
        {"optimize_apply", {Call::OptimizeApply{{"clean_temp"}}}, "failed", std::nullopt},
        {"manage run_now", {ipc::ManageCall{ipc::ManageCall::RunNow{}}}, "failed", stopped},
    };
    for (const auto& c : cases) {
        ServiceFixture f;
        auto temp = f.put_file(f.user_temp() / "a.tmp", 10);
        // Raised before the call is sent, so the run meets the flag before it has deleted
        // anything.
        f.state->work_stop.raise();
        auto reply = f.call(c.call);
        EXPECT_TRUE(fs::exists(temp)) << c.name;
        // The stop text is in the item's detail when the answer is a report, and in the error
        // message otherwise.
        if (const auto* report = std::get_if<ipc::OptimizeReport>(&reply.value)) {
            ASSERT_EQ(report->items.size(), 1u) << c.name;
            EXPECT_FALSE(report->items[0].ok) << c.name;
            EXPECT_EQ(report->items[0].detail, stopped) << c.name;
        } else {
            ASSERT_TRUE(error_of(reply)) << c.name;
            EXPECT_EQ(error_of(reply)->message, stopped) << c.name;
        }
        const auto recs = records(f);
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].status, c.record_status) << c.name;
        EXPECT_EQ(recs[0].error, c.record_error) << c.name;
        // A run that forgot to sign off on this early way out would leave the count above zero.
        EXPECT_EQ(f.state->work_stop.in_flight(), 0u) << c.name;
    }
}

// Scanning measures without deleting and leaves no record. It reports each known category,
// including those with nothing in them.
TEST(Dispatcher, CleanScanMeasuresEveryCategory) {
    ServiceFixture f;
    auto kept = f.put_file(f.user_temp() / "a.tmp", 10);
    auto reply = f.call({Call::CleanScan{}});
    ASSERT_TRUE(std::holds_alternative<ipc::CleanScan>(reply.value));
    const auto& cats = std::get<ipc::CleanScan>(reply.value).categories;
    ASSERT_EQ(cats.size(), clean::clean_categories().size());
    // The categories come in a fixed order with this one first, and its count is the one file put
    // there above.
    EXPECT_EQ(cats[0].id, "user_temp");
    EXPECT_EQ(cats[0].files, 1u);
    for (const auto& c : cats) EXPECT_TRUE(c.allowed) << c.id;
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(records(f).empty());
}

// Runs refused and accepted action lists through the same steps. As with categories, one unknown
// name refuses the whole list, names are compared with case, and repeats are dropped with the
// first occurrence kept.
TEST(Dispatcher, OptimizeApply) {
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        // When set, the call must be refused with this message and the items are not looked at.
        std::optional<std::string> refusal;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"empty", {}, "no se ha indicado ninguna acción", {}},
        {"unknown after a known one", {"disable_broken_startup", "Clean_temp"}, "acción desconocida: Clean_temp", {}},
        {"repeats dropped", {"clean_temp", "clean_temp", "disable_broken_startup"}, std::nullopt,
         {"clean_temp", "disable_broken_startup"}},
    };
    for (const auto& c : cases) {
        ServiceFixture f;
        auto temp = f.put_file(f.user_temp() / "a.tmp", 10);
        auto reply = f.call({Call::OptimizeApply{c.actions}});
        if (c.refusal) {
            ASSERT_TRUE(error_of(reply)) << c.name;
            EXPECT_EQ(*error_of(reply), (Reply::Error{"bad_request", *c.refusal})) << c.name;
            EXPECT_TRUE(fs::exists(temp)) << c.name;
            // The checks below read the report, which a refusal does not have.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ipc::OptimizeReport>(reply.value)) << c.name;
        const auto& report = std::get<ipc::OptimizeReport>(reply.value);
        std::vector<std::string> ids;
        for (const auto& item : report.items) ids.push_back(item.id);
        EXPECT_EQ(ids, c.items) << c.name;
        // The first item is clean_temp, the action that deletes the file. The 10 freed bytes are
        // the size of that file.
        EXPECT_TRUE(report.items[0].ok);
        EXPECT_EQ(report.items[0].detail, "1 archivos temporales eliminados");
        EXPECT_EQ(report.freed_bytes, 10u);
        EXPECT_FALSE(fs::exists(temp));
        // As with cleaning, the target keeps the repeated action that the work dropped.
        EXPECT_EQ(records(f).at(0).target, "clean_temp, clean_temp, disable_broken_startup");
    }
}

TEST(Dispatcher, SummaryCacheLivesThirtySeconds) {
    ServiceFixture f;
    // Reads the figure kept in the cache rather than the one in the reply. value() throws if the
    // cache is empty, so the first call is followed by an assertion that something is stored.
    auto temp_bytes = [&] { return f.state->summary_cache.stored().value().temp_bytes; };
    f.put_file(f.user_temp() / "a.tmp", 100);
    (void)f.call({Call::OptimizeSummary{}});
    ASSERT_TRUE(f.state->summary_cache.stored().has_value());
    EXPECT_EQ(temp_bytes(), 100u);
    // Gathered again only once the first summary is 30 seconds old.
    f.put_file(f.user_temp() / "b.tmp", 20);
    // The disk now holds 120 bytes, but at 29 seconds the stored 100 must still be used.
    f.advance_clock(std::chrono::seconds(29));
    (void)f.call({Call::OptimizeSummary{}});
    EXPECT_EQ(temp_bytes(), 100u) << "reused within 30 seconds";
    // 29 + 1 = 30 seconds since the first summary. Using the figures at 29 seconds did not extend
    // their life, and an age of exactly 30 already counts as too old.
    f.advance_clock(std::chrono::seconds(1));
    (void)f.call({Call::OptimizeSummary{}});
    EXPECT_EQ(temp_bytes(), 120u) << "30 seconds old: gathered again";
}

TEST(Dispatcher, ApplyingActionsEmptiesTheSummaryCache) {
    ServiceFixture f;
    (void)f.call({Call::OptimizeSummary{}});
    // Shows that the cache was filled, so that finding it empty below is the work of the action.
    ASSERT_TRUE(f.state->summary_cache.stored().has_value());
    (void)f.call({Call::OptimizeApply{{"disable_broken_startup"}}});
    EXPECT_FALSE(f.state->summary_cache.stored().has_value()) << "the next summary measures afresh";
}

TEST(Dispatcher, SummariesAskedTogetherAllSeeTheTemporaryFiles) {
    ServiceFixture f;
    // 300 MiB without writing them: enough for the clean_temp remedy.
    auto big = f.put_file(f.user_temp() / "big.tmp", 0);
    // 300 << 20 is 314,572,800 bytes. Growing the file this way sets its length without writing
    // the content.
    fs::resize_file(big, 300ull << 20);
    // The first entry leaves the access time alone, and the second sets the modification time to
    // 1,000,000 seconds after the epoch, in January 1970. This has to follow the resize, which
    // would set the modification time to now.
    struct timespec old[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
    for (int i = 0; i < 200; ++i) f.put_file(f.win_temp() / fmt::format("{}.tmp", i), 1);

    // One summary measuring must not look like a cleaning to the others.
    std::vector<std::future<Reply>> pending;
    // All eight are started before the first answer is awaited, so that their measurements can
    // overlap.
    for (int i = 0; i < 8; ++i) pending.push_back(f.start({Call::OptimizeSummary{}}));
    for (auto& p : pending) {
        auto reply = p.get();
        ASSERT_TRUE(std::holds_alternative<ipc::SystemSummary>(reply.value));
        const auto& recs = std::get<ipc::SystemSummary>(reply.value).recommendations;
        // The recommendation depends on a measured size. A summary that took another one's
        // measuring for a cleaning would leave the temporary files unknown and lose this entry.
        EXPECT_TRUE(std::ranges::any_of(recs, [](const auto& r) { return r.id == "clean_temp"; }));
    }
}

// Covers an action that runs while figures are being gathered. The generation is read before
// measuring and handed back with the figures, and clearing the cache moves it on, so figures from
// before the action are dropped instead of hiding its effect.
TEST(Dispatcher, FiguresMeasuredBeforeAnActionAreNotKept) {
    ServiceFixture f;
    SummaryCache& cache = f.state->summary_cache;
    const auto before = cache.generation();
    cache.clear();  // an action ran while the figures were measured
    cache.store(optimize::SummaryInputs{.temp_bytes = 5}, before);
    EXPECT_FALSE(cache.stored().has_value());
    // With the current generation the same kind of store is accepted, so the cache is not blocked
    // by the one it turned away.
    cache.store(optimize::SummaryInputs{.temp_bytes = 7}, cache.generation());
    EXPECT_EQ(cache.stored().value().temp_bytes, 7u);
}

TEST(Dispatcher, SummaryNeverWaitsForACleaning) {
    ServiceFixture f;
    // Held until the end of the test, so a summary that waited for the lock could not be ready in
    // time.
    auto guard = f.state->maintenance_lock.try_lock();
    auto pending = f.start({Call::OptimizeSummary{}});
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.state->summary_cache.stored().has_value());
}

// A child process that runs as `uid` until it is ended.
class Child {
public:
    // Returns once the child runs as `uid`.
    explicit Child(uid_t uid) {
        // The child writes one byte after it has changed its user id, and the constructor waits
        // for that byte. Without it, a caller could look at the process while it still runs as
        // root.
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // _exit ends the child without running the exit handlers and buffer flushes copied
            // from the test program. The change of user is skipped when the id is already right,
            // since it may need root.
            if (uid != ::geteuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(1);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            // pause() returns after a handled signal, so it is called again and again until the
            // process is killed.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte;
        // Tried again when a signal interrupts it. The parent has closed its own write end by now,
        // so if the child ends without writing, the read returns 0 instead of waiting forever.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(ready[0]);
    }
    // SIGKILL cannot be caught or ignored, and waitpid then collects the child so that no zombie
    // stays behind. The test on the pid matters: kill() with -1 would signal every process the
    // test may reach.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    // Stays at -1 when the pipe or the fork fails, which tells the destructor that there is
    // nothing to end.
    pid_t pid_ = -1;
};

// Asks for the process list up to 50 times, as a new process may not be in the first one. Returns
// nothing if it never appears. The entry found also gives the start time that ending a process
// requires.
std::optional<ipc::ProcessInfo> find_process(ServiceFixture& f, pid_t pid) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto reply = f.call({Call::ProcessList{}});
        for (const auto& p : std::get<ipc::ProcessList>(reply.value).processes) {
            if (p.pid == static_cast<uint32_t>(pid)) return p;
        }
    }
    return std::nullopt;
}

// A process is named by its id and its start time together, because the system can give the id of
// an ended process to a new one. Ending it also takes the right client: its owner, or one with
// enough rights.
TEST(Dispatcher, ProcessEndChecksOwnerAndStartTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    ServiceFixture f;
    Child child(65534);
    auto info = find_process(f, child.pid());
    ASSERT_TRUE(info.has_value());
    uint32_t pid = info->pid;

    struct Case {
        const char* name;
        uint64_t start_time;
        ipc::ClientInfo client;
        platform::AuthorityVerdict verdict;
        // Empty when the call must succeed.
        std::optional<std::string> code;
    };
    using V = platform::AuthorityVerdict;
    // The order matters: the last case ends the child, and the earlier ones need it alive. One
    // second or tick of difference in the start time is enough for "not_found", even for an
    // elevated client. The owner may end the process without elevation, although the authority is
    // set to refuse.
    const Case cases[] = {
        {"another start time", info->start_time + 1, {.elevated = true, .uid = 0}, V::refused, "not_found"},
        {"not the owner, not elevated", info->start_time, {.elevated = false, .uid = 1000}, V::refused,
         "needs_admin"},
        {"the owner", info->start_time, {.elevated = false, .uid = 65534}, V::refused, std::nullopt},
    };
    for (const auto& c : cases) {
        f.authority->answer(c.verdict);
        auto reply = f.call({Call::ProcessEnd{pid, c.start_time}}, c.client);
        if (c.code) {
            ASSERT_TRUE(error_of(reply)) << c.name;
            EXPECT_EQ(error_of(reply)->code, *c.code) << c.name;
            // Signal 0 sends nothing and just asks whether the process can be signalled.
            EXPECT_EQ(::kill(child.pid(), 0), 0) << c.name << ": still alive";
        } else {
            EXPECT_EQ(reply, Reply{Reply::Done{}}) << c.name;
        }
    }
    auto recs = records(f);
    // One record per case, in the order of the table, refusals included.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].target, fmt::format("PID {}", pid));
    EXPECT_EQ(recs[1].error,
              "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación como "
              "administrador.");
    EXPECT_EQ(recs[2].status, "completed");
}

TEST(Dispatcher, SummaryLeavesTemporaryFilesUnknownWhileACleaningRuns) {
    ServiceFixture f;
    f.put_file(f.user_temp() / "a.tmp", 100);
    {
        // Stands for a running cleaning. The block ends its life, so the lock is free again for
        // the second summary.
        auto guard = f.state->maintenance_lock.try_lock();
        auto reply = f.call({Call::OptimizeSummary{}});
        EXPECT_TRUE(std::holds_alternative<ipc::SystemSummary>(reply.value));
        // The size is stored as unknown rather than as 0, which would claim that there is nothing
        // to clean.
        EXPECT_EQ(f.state->summary_cache.stored().value().temp_bytes, std::nullopt);
    }
    // The summary with the unknown size is cached like any other, so the clock must pass its 30
    // seconds before a new measurement is made.
    f.advance_clock(std::chrono::seconds(30));
    (void)f.call({Call::OptimizeSummary{}});
    EXPECT_EQ(f.state->summary_cache.stored().value().temp_bytes, 100u);
}

TEST(Dispatcher, History) {
    ServiceFixture f;
    f.put_file(f.user_temp() / "a.tmp", 10);
    (void)f.call({Call::CleanRun{{"user_temp"}}});
    (void)f.call({Call::CleanRun{{"nope"}}});
    // The list is newest first: entry 0 is the refused call made last, and entry 1 the cleaning
    // before it.
    auto page = f.call({ipc::HistoryCall{ipc::HistoryCall::List{}}});
    ASSERT_TRUE(std::holds_alternative<ipc::HistoryReply>(page.value));
    const auto& p = std::get<ipc::OpPage>(std::get<ipc::HistoryReply>(page.value).value);
    ASSERT_EQ(p.total, 2u);
    EXPECT_EQ(p.entries[0].status, "failed");
    EXPECT_EQ(p.entries[1].status, "completed");

    // Fetching by id must give back the same record as the list did.
    auto one = f.call({ipc::HistoryCall{ipc::HistoryCall::Get{p.entries[1].id}}});
    EXPECT_EQ(one, Reply{ipc::HistoryReply{p.entries[1]}});
    EXPECT_EQ(f.call({ipc::HistoryCall{ipc::HistoryCall::Clear{}}}),
              Reply{ipc::HistoryReply{ipc::HistoryReply::Done{}}});
    EXPECT_TRUE(records(f).empty()) << "history calls are not recorded themselves";
}

// A service without a history still does its work. Only the history calls fail, with an error of
// their own, and no history file is created.
TEST(Dispatcher, WithoutHistoryCallsRunUnrecorded) {
    ServiceFixture f(/*with_history=*/false);
    f.put_file(f.user_temp() / "a.tmp", 10);
    auto reply = f.call({Call::CleanRun{{"user_temp"}}});
    EXPECT_TRUE(std::holds_alternative<ipc::CleanRunResult>(reply.value));
    EXPECT_EQ(f.call({ipc::HistoryCall{ipc::HistoryCall::List{}}}),
              ipc::error_reply(vd::ErrorCode::history_unavailable, "El historial no está disponible en este equipo."));
    EXPECT_FALSE(fs::exists(f.data_dir() / "history.jsonl"));
}

TEST(Dispatcher, About) {
    ServiceFixture f;
    auto reply = f.call({Call::About{}});
    ASSERT_TRUE(std::holds_alternative<ipc::AboutInfo>(reply.value));
    const auto& about = std::get<ipc::AboutInfo>(reply.value);
    EXPECT_EQ(about.os_name, "Windows");
    EXPECT_EQ(about.service_version, "0.1.0");
    EXPECT_EQ(about.service_started, f.state->started_at);
    EXPECT_EQ(about.elevated, ::geteuid() == 0);
    ASSERT_EQ(about.drives.size(), 1u);
    EXPECT_EQ(about.drives[0].mount, "C:\\");
    // The size is that of the disk the test runs on, so it can be checked only for being above
    // zero.
    EXPECT_GT(about.drives[0].total, 0u);
    EXPECT_TRUE(about.mem_total.has_value());
    ASSERT_EQ(about.services.size(), 5u);
    // The position in the list is part of what is checked, so adding or moving a service means
    // updating these indexes.
    EXPECT_EQ(about.services[2], (ipc::ServiceItem{"Seguridad", "ok", "Disponible"}));
    EXPECT_EQ(about.services[3], (ipc::ServiceItem{"Historial", "ok", "Registrando operaciones"}));
    EXPECT_EQ(about.services[4], (ipc::ServiceItem{"Gestión remota", "off", "Desactivada"}));
    EXPECT_TRUE(records(f).empty());
}

TEST(Dispatcher, AboutReadsTheInstallationsVersion) {
    ServiceFixture f;
    fs::path config = f.drive_c() / "Windows" / "System32" / "config";
    fs::create_directories(config);
    // The registry calls below need an existing hive file at this place, and the hive needs its
    // folder first.
    ASSERT_TRUE(platform::write_empty_hive((config / "SOFTWARE").string()).has_value());
    platform::RegKey key{platform::RegRoot::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"};
    auto& registry = f.state->installation->registry();
    // This first write creates the key. The second one does not ask for that and relies on the key
    // being there.
    ASSERT_TRUE(registry.set_value(key, platform::RegValue::sz("ProductName", "Windows 10 Pro"), platform::KeyCreate::create)
                    .has_value());
    ASSERT_TRUE(registry.set_value(key, platform::RegValue::sz("CurrentBuildNumber", "22631")).has_value());
    auto about = std::get<ipc::AboutInfo>(f.call({Call::About{}}).value);
    // The registry says "Windows 10 Pro", but build 22631 belongs to Windows 11, which starts at
    // 22000. The name is corrected from the build number, and the edition is kept.
    EXPECT_EQ(about.os_version, "Windows 11 Pro");
    EXPECT_EQ(about.os_build, "22631");
}

TEST(Dispatcher, LaterFeaturesAnswerNotAvailableAndRecordTheRefusal) {
    ServiceFixture f;
    using S = ipc::SecurityCall;
    struct Case {
        Call call;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        // A keyed call refused by its feature: the fixture has nothing to scan.
        {Call{S{S::ScanStart{ipc::ScanKind::quick, std::nullopt}}}, "nothing_to_scan",
         "no hay carpetas que analizar en este equipo"},
    };
    for (const auto& c : cases) {
        auto reply = f.call(c.call);
        // Guards the two reads below, since error_of gives null for a reply that is not an error.
        ASSERT_TRUE(error_of(reply));
        EXPECT_EQ(error_of(reply)->code, c.code);
        EXPECT_EQ(error_of(reply)->message, c.message);
    }
    // The refused scan start leaves a failed record and no running entry.
    auto recs = records(f);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].action, "Análisis rápido");
    EXPECT_EQ(recs[0].status, "failed");
    // A scan start carries a running key, so a refusal must also take its entry off the running
    // list, or the scan would look as if it were still going on.
    EXPECT_TRUE(f.state->history->running_snapshot().empty());
}

TEST(Dispatcher, RequireElevation) {
    // The client is checked before the service, so this answer is the same whether or not the test
    // runs as root.
    EXPECT_EQ(require_elevation({.elevated = false}),
              ipc::error_reply(vd::ErrorCode::needs_admin, "Esta función necesita que Veldrin se ejecute como administrador. "
                                              "Reinicia la aplicación como administrador."));
    // Without root the service itself lacks the rights, so an elevated client gets the other
    // refusal. The rest needs root and is left out.
    if (::geteuid() != 0) {
        auto refusal = require_elevation({.elevated = true});
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(error_of(*refusal)->code, "service_not_elevated");
        return;
    }
    EXPECT_EQ(require_elevation({.elevated = true}), std::nullopt);
    // The same service without root rights.
    ASSERT_EQ(::seteuid(65534), 0);
    // Both answers are collected while the effective user is not root, and checked after root is
    // back. A failed ASSERT in between would leave the later tests without their rights. Just the
    // effective id was changed, which is why the process can return to 0.
    auto refusal = require_elevation({.elevated = true});
    auto not_elevated = require_elevation({.elevated = false});
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(error_of(*refusal)->code, "service_not_elevated");
    EXPECT_NE(error_of(*refusal)->message.find("«Ejecutar como administrador»"), std::string::npos);
    // With both sides lacking rights, the client's refusal comes first.
    EXPECT_EQ(error_of(*not_elevated)->code, "needs_admin");
}

// The error's message must reach the client word for word, under the internal code.
TEST(Dispatcher, JoinFailureIsInternal) {
    EXPECT_EQ(join_failure_reply(Error{vd::ErrorCode::internal, "task 7 panicked with message \"x\""}),
              ipc::error_reply(vd::ErrorCode::internal, "task 7 panicked with message \"x\""));
}

}  // namespace
}  // namespace vd::service
