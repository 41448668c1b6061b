/*
 * Checks how processes are read from /proc and how they are ended. The two parsers are tested on
 * fixed text; ProcessReader and open_process work on live processes, mostly sleeping children the
 * tests start themselves. A reader keeps its list between calls: refresh_all rebuilds it and
 * measures CPU shares against the refresh before, while read_one answers for a single pid. Since a
 * child runs the test's own image until its exec, tests that depend on its name or signal handling
 * wait for that first.
 */
#include "vd/platform/processes.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vd/test/child_process.hpp"
#include "vd/test/error_matchers.hpp"

using namespace vd::platform;
using namespace std::chrono_literals;

namespace {

// The result points into the list given, or is null when the pid is absent. Tests look the entry
// up again after each refresh_all and do not keep the pointer across it.
const ProcessEntry* find_pid(std::span<const ProcessEntry> list, std::uint32_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

// 52 fields as the kernel writes them; comm and the figures we read vary.
std::string stat_line(std::string_view comm, std::uint64_t utime, std::uint64_t stime, std::uint64_t start,
                      std::uint64_t rss, std::uint64_t flags = 4194560) {
    // The arguments follow the order of the fields, not that of the parameters: flags is field 9,
    // utime and stime are 14 and 15, the start time is 22 and rss is 24.
    return fmt::format("4242 ({}) S 1 4242 4242 0 -1 {} 120 0 0 0 {} {} 0 0 20 0 1 0 {} 9000000 {} "
                       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                       comm, flags, utime, stime, start, rss);
}

TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesis) {
    // Where comm is empty the line must be refused, and the figures beside it are not looked at.
    struct Case {
        std::string text;
        std::optional<std::string> comm;  // none: not a stat line
        std::uint64_t utime, stime, start, rss, flags = 4194560;
    };
    // "a) (b c" shows why the last parenthesis counts: stopping at the first one would give the
    // name "a" and shift the fields after it. The refused lines are cut short, lack the
    // parentheses or have them reversed, or hold something other than an unsigned number: "1x" as
    // utime and -5 as flags. Those last two run as far as rss, so no field read here is absent
    // from them.
    const std::vector<Case> cases = {
        {stat_line("sshd", 7, 3, 123456, 1500), "sshd", 7, 3, 123456, 1500},
        // Names may hold spaces and parentheses of their own.
        {stat_line("a) (b c", 1, 2, 3, 4), "a) (b c", 1, 2, 3, 4},
        {stat_line("", 0, 0, 0, 0), "", 0, 0, 0, 0},
        // A kernel thread's flags (PF_KTHREAD among them).
        {stat_line("kworker/0:1", 0, 9, 40, 0, 69238880), "kworker/0:1", 0, 9, 40, 0, 69238880},
        {"4242 (cut) S 1 2 3", std::nullopt, 0, 0, 0, 0},
        {"no parentheses at all", std::nullopt, 0, 0, 0, 0},
        {"4242 )x( S 1", std::nullopt, 0, 0, 0, 0},
        {"4242 (x) S 1 4242 4242 0 -1 4194560 120 0 0 0 1x 2 0 0 20 0 1 0 3 9000000 4\n", std::nullopt, 0, 0, 0, 0},
        {"4242 (x) S 1 4242 4242 0 -1 -5 120 0 0 0 1 2 0 0 20 0 1 0 3 9000000 4\n", std::nullopt, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto got = parse_proc_stat(c.text);
        // This has to stop the test on a mismatch, as the lines below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.comm.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->comm, *c.comm);
        EXPECT_EQ(got->utime, c.utime);
        EXPECT_EQ(got->stime, c.stime);
        EXPECT_EQ(got->start_ticks, c.start);
        EXPECT_EQ(got->rss_pages, c.rss);
        EXPECT_EQ(got->flags, c.flags);
    }
}

TEST(ProcStatus, OwnerFromTheUidLine) {
    // The line holds the real, effective, saved and filesystem ids in that order; the owner takes
    // the first three, here 1000, 0 and 1001.
    EXPECT_EQ(parse_status_owner("Name:\tx\nTgid:\t5\nUid:\t1000\t0\t1001\t0\nGid:\t0\t0\t0\t0\n"),
              (ProcessOwner{1000, 0, 1001}));
    // One id out of four gives no owner at all, not one filled in part.
    EXPECT_EQ(parse_status_owner("Name:\tx\nUid:\t1000\n"), std::nullopt);
    EXPECT_EQ(parse_status_owner(""), std::nullopt);
    ProcessOwner owner{1000, 0, 1001};
    EXPECT_TRUE(owner.owned_by(1000));
    EXPECT_TRUE(owner.owned_by(1001));
    EXPECT_FALSE(owner.owned_by(0));  // the effective id does not count, as for kill(2)
}

TEST(ProcessReader, ListsAChildWithItsNameMemoryAndStartTime) {
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader) << reader.error().message;
    // Taken before the child starts, so it is a lower bound for the child's start time.
    const auto before = static_cast<std::uint64_t>(::time(nullptr));
    SleepingChild child;
    // Before its exec the child still goes by the test program's name, and a refresh at that
    // moment would list it under that.
    ASSERT_TRUE(SleepingChild::wait_until([&] {
        auto e = reader->read_one(child.pid());
        return e && e->name == "sleep";
    }));
    ASSERT_TRUE(reader->refresh_all());
    const ProcessEntry* entry = find_pid(reader->processes(), child.pid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "sleep");
    EXPECT_GT(entry->memory, 0u);
    // Whole seconds: boot time is itself rounded, so allow one second either way.
    EXPECT_GE(entry->start_time + 1, before);
    EXPECT_LE(entry->start_time, static_cast<std::uint64_t>(::time(nullptr)) + 1);
    // A refresh leaves the owner out; it is filled in only when asked for, as in the read_one call
    // below.
    EXPECT_FALSE(entry->owner.has_value());
    EXPECT_FALSE(entry->kernel_thread);

    auto one = reader->read_one(child.pid(), {.owner = true});
    ASSERT_TRUE(one);
    // Both ways of reading must agree on the start, in seconds and in ticks, or the same process
    // would look like two.
    EXPECT_EQ(one->start_time, entry->start_time);
    EXPECT_EQ(one->start_ticks, entry->start_ticks);
    ASSERT_TRUE(one->owner);
    EXPECT_EQ(one->owner->real, ::getuid());

    EXPECT_TRUE(std::is_sorted(reader->processes().begin(), reader->processes().end(),
                               [](auto& a, auto& b) { return a.pid < b.pid; }));
    EXPECT_NE(find_pid(reader->processes(), static_cast<std::uint32_t>(::getpid())), nullptr);

    child.end();
    ASSERT_TRUE(reader->refresh_all());
    EXPECT_EQ(find_pid(reader->processes(), child.pid()), nullptr) << "ended processes are dropped";
}

TEST(ProcessReader, KernelThreadsAreMarked) {
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->refresh_all());
    // kthreadd is pid 2 wherever kernel threads are visible at all.
    const ProcessEntry* kthreadd = find_pid(reader->processes(), 2);
    // In a container pid 2 may be missing or belong to an ordinary program, so the name is checked
    // as well as the number.
    if (kthreadd == nullptr || kthreadd->name != "kthreadd") GTEST_SKIP() << "no kernel threads in this namespace";
    EXPECT_TRUE(kthreadd->kernel_thread);
    auto one = reader->read_one(2);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->kernel_thread);
    EXPECT_FALSE(find_pid(reader->processes(), static_cast<std::uint32_t>(::getpid()))->kernel_thread);
}

TEST(ProcessReader, NoEntryForAThreadOrAMissingPid) {
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader);
    std::uint32_t tid = 0;
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        tid = static_cast<std::uint32_t>(::gettid());
        while (!stop) ::usleep(1000);
    });
    while (tid == 0) ::usleep(1000);
    // Linux answers for /proc/<tid> although it does not list it, so finding the directory does
    // not prove that the id is a process.
    EXPECT_FALSE(reader->read_one(tid)) << "a thread is not a process";
    EXPECT_THAT(open_process(tid), vd::test::IsError(vd::ErrorCode::not_found));
    EXPECT_TRUE(reader->read_one(static_cast<std::uint32_t>(::getpid())));
    // The checks above are EXPECTs so that a failure still reaches the join; destroying a thread
    // that is still joinable would end the whole test program.
    stop = true;
    thread.join();
    // Ids no process can have: 0, the largest signed value, which is far above the kernel's pid
    // limit, and 0xffffffff, which is -1 as a pid_t.
    EXPECT_FALSE(reader->read_one(0));
    EXPECT_FALSE(reader->read_one(0x7fffffffu));
    EXPECT_FALSE(reader->read_one(0xffffffffu));
}

TEST(ProcessReader, CpuShareOfABusyProcessIsMeasuredBetweenRefreshes) {
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader);
    // This first refresh is only the starting point; a share needs two readings of the CPU time to
    // compare.
    ASSERT_TRUE(reader->refresh_all());
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(find_pid(reader->processes(), self)->cpu_percent, 0.0f) << "first reading has no interval";
    // CPU time is counted in ticks. At the usual 100 a second, 150 ms of spinning is about 15
    // ticks, enough for the share to be above zero.
    const auto until = std::chrono::steady_clock::now() + 150ms;
    // Volatile keeps the compiler from dropping the loop's work.
    volatile std::uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    ASSERT_TRUE(reader->refresh_all());
    const float share = find_pid(reader->processes(), self)->cpu_percent;
    EXPECT_GT(share, 0.0f);
    EXPECT_LE(share, 100.0f);
    // A process that started between the two refreshes has no earlier reading, yet its share must
    // still be a finite number within the range.
    for (const auto& e : reader->processes()) {
        EXPECT_TRUE(std::isfinite(e.cpu_percent));
        EXPECT_GE(e.cpu_percent, 0.0f);
        EXPECT_LE(e.cpu_percent, 100.0f);
    }
}

TEST(ProcessReader, LongNamesAreNotCutAtTheKernelLimit) {
    // sleep under a name longer than the kernel's 15 bytes.
    SleepingChild child(SleepingChild::Named{"sleep-with-a-long-name"});
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader);
    // Until the exec, argv[0] is still that of the test program and the long name is nowhere to be
    // found.
    ASSERT_TRUE(child.wait_exec());
    auto entry = reader->read_one(child.pid());
    ASSERT_TRUE(entry);
    // The exec'd link resolves to sleep itself, so the name comes from argv[0].
    EXPECT_EQ(entry->name, "sleep-with-a-long-name");
    // The list must find the full name too, not only the single read above.
    ASSERT_TRUE(reader->refresh_all());
    const ProcessEntry* listed = find_pid(reader->processes(), child.pid());
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->name, "sleep-with-a-long-name");
}

// A process read while its comm is already the cut new name but its
// arguments are not yet set (as inside exec) is named again at the next
// refresh, not kept cut for good. Here the comm is set before the exec.
TEST(ProcessReader, ACutNameWithNothingLongerIsLookedUpAgain) {
    // mkdtemp writes the final name over the X's, so it is given a copy it may change.
    const std::string folder = (std::filesystem::temp_directory_path() / "vd-exec-XXXXXX").string();
    std::string made = folder;
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    // The error_code form keeps the destructor from throwing. As this object is declared before
    // the one that kills the child, it is destroyed after it, and the link outlives the process
    // started through it.
    struct Remove { std::string p; ~Remove() { std::error_code ec; std::filesystem::remove_all(p, ec); } } remove{made};
    const std::string link = made + "/sleep-with-a-long-name";
    ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
    // The pipes hold the child between setting its name and its exec: it reports on ready and then
    // blocks on go until the test has taken its first reading.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_NAME, "sleep-with-a-lo");
        char byte = 'r';
        // _exit leaves without running destructors or exit handlers, so the forked copy neither
        // deletes the folder nor goes on with the test.
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
        char arg1[] = "60";
        char* argv[] = {const_cast<char*>(link.c_str()), arg1, nullptr};
        ::execv(link.c_str(), argv);
        ::_exit(127);
    }
    // Runs on an early return from a failed ASSERT too, so no sleeping child or zombie is left
    // behind.
    struct Reap { pid_t pid; ~Reap() { ::kill(pid, SIGKILL); ::waitpid(pid, nullptr, 0); } } reap{pid};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->refresh_all());
    const ProcessEntry* before = find_pid(reader->processes(), static_cast<std::uint32_t>(pid));
    ASSERT_NE(before, nullptr);
    // The name is exactly 15 bytes, so it may have been cut. The arguments are still those of the
    // test program and offer nothing that continues it.
    EXPECT_EQ(before->name, "sleep-with-a-lo") << "nothing longer to be found yet";

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
    // The new arguments are awaited, not the name, because the name was already the cut one before
    // the exec and would not show that it had happened.
    ASSERT_TRUE(SleepingChild::wait_until([&] {
        std::ifstream in(cmdline_path, std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Each argument ends in a NUL in cmdline, so four bytes follow the path: NUL, '6', '0',
        // NUL. The literal is split because "\060" would be read as a single octal character.
        return cmdline == link + std::string("\0" "60\0", 4);
    }));
    // It has to be the same reader: a new one would never have seen the cut name and would prove
    // nothing about looking it up again.
    ASSERT_TRUE(reader->refresh_all());
    const ProcessEntry* after = find_pid(reader->processes(), static_cast<std::uint32_t>(pid));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->name, "sleep-with-a-long-name");
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(EndingProcesses, SigtermEndsACooperativeChild) {
    SleepingChild child;
    auto handle = open_process(child.pid());
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_TRUE(handle->alive());
    EXPECT_EQ(terminate_process(*handle), TerminateOutcome::ended);
    // The child has not been reaped yet, so a process that has exited counts as not alive even
    // while it is a zombie.
    EXPECT_FALSE(handle->alive());
    // The signal shows that SIGTERM was enough and SIGKILL was not what ended it.
    EXPECT_EQ(child.reap(), SIGTERM);
}

TEST(EndingProcesses, AChildThatIgnoresSigtermIsKilled) {
    SleepingChild child(/*ignore_term=*/true);
    // Until exec the child still has the test's handlers; wait for sleep.
    auto reader = ProcessReader::open();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(SleepingChild::wait_until([&] {
        auto e = reader->read_one(child.pid());
        return e && e->name == "sleep";
    }));
    auto handle = open_process(child.pid());
    ASSERT_TRUE(handle);
    // The short first wait runs out because the child ignores SIGTERM. The outcome is the same as
    // for a willing child, so only the signal that reap() returns tells the two apart.
    EXPECT_EQ(terminate_process(*handle, 100ms, 1000ms), TerminateOutcome::ended);
    EXPECT_EQ(child.reap(), SIGKILL);
}

TEST(EndingProcesses, AnExitedProcessIsGoneAndAMissingOneIsNotFound) {
    SleepingChild child;
    auto handle = open_process(child.pid());
    ASSERT_TRUE(handle);
    ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
    // The zombie still holds the id, but the pidfd knows it has exited.
    ASSERT_TRUE(SleepingChild::wait_until([&] { return !handle->alive(); }));
    // The exit came before the call, so the outcome is gone and not ended.
    EXPECT_EQ(terminate_process(*handle), TerminateOutcome::gone);
    child.reap();
    // Once reaped, the child no longer holds its pid, and opening it fails as for an id that was
    // never in use.
    EXPECT_THAT(open_process(child.pid()), vd::test::IsError(vd::ErrorCode::not_found));
    EXPECT_THAT(open_process(0), vd::test::IsError(vd::ErrorCode::not_found));
}

}  // namespace
