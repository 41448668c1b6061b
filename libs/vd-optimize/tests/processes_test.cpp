/*
 * Checks which processes count as protected, how a process entry is turned into display data, and
 * how listing, ending and sampling behave on the running system. Sleeping children are started,
 * found in a listing by pid, and the pid and start time read there are handed to the end task,
 * since the two together identify a process. The name and entry checks need no live process. The
 * table tests build a drive map first, because the disks a table reports come from that map.
 */
#include "vd/optimize/processes.hpp"
#include "vd/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vd/test/child_process.hpp"
#include "vd/test/error_matchers.hpp"

namespace vd::optimize {
namespace {

using namespace std::chrono_literals;

// A made-up pid passed as the service's own, so the pid rule can be tried without depending on the
// pid the test program happens to have.
constexpr std::uint32_t own = 4242;

TEST(ProtectedProcesses, SystemVeldrinAndEssentialNames) {
    struct Case {
        std::uint32_t pid;
        std::string_view name;
        bool expected;
    };
    // Letter case is ignored, as VELDRIN.EXE and Explorer.EXE show, but the rest of the name has
    // to match in full. A missing .exe is accepted for explorer, while an extra one is not:
    // svchost.exe.exe stays unprotected, and so does a name with a trailing blank.
    const std::vector<Case> cases = {
        {4, "", true},  // pids below 5, whatever the name
        {0, "anything", true},
        {5, "", false},
        {own, "bash", true},  // the service itself
        {100, "VELDRIN.EXE", true},
        {100, "veldrin-service.exe", true},
        {100, "veldrin-service", true},
        {100, "veldri.exe", false},
        {100, "Explorer.EXE", true},
        {100, "explorer", true},  // a Linux executable carries no extension
        {100, "System Idle Process", true},
        {100, "system", true},
        {100, "system.exe", false},  // "system" has no extension in the list
        {100, "svchost.exe.exe", false},
        {100, "lsass.exe ", false},  // whole name, exact
        {100, "sshd", false},
        {100, "RuntimeBroker.exe", true},
        {100, "ÉXPLORER.EXE", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_protected_process(c.pid, c.name, own), c.expected) << c.pid << " " << c.name;
}

TEST(ProcessInfo, NameIsDisplayTextAndCpuIsFinite) {
    platform::ProcessEntry entry;
    entry.pid = 77;
    entry.start_time = 1'700'000'000;
    // The byte 0xFF can never occur in UTF-8, so the name has to be repaired: this one byte
    // becomes U+FFFD, the bytes EF BF BD compared below.
    entry.name = "bad\xff";
    entry.memory = 4096;
    entry.cpu_percent = std::nanf("");
    auto info = process_info_from_entry(entry, own);
    EXPECT_EQ(info.name, "bad\xEF\xBF\xBD");
    EXPECT_EQ(info.cpu_percent, 0.0f);
    EXPECT_EQ(info.start_time, entry.start_time);
    EXPECT_EQ(info.memory, 4096u);
    EXPECT_FALSE(info.protected_);
    // Infinity is tried apart from NaN because a test such as x != x would catch NaN only.
    entry.cpu_percent = INFINITY;
    EXPECT_EQ(process_info_from_entry(entry, own).cpu_percent, 0.0f);
}

// The pointer returned leads into the list itself, so the list has to outlive it. Null means that
// the pid is not listed.
const ipc::ProcessInfo* listed(const ipc::ProcessList& list, std::uint32_t pid) {
    auto it = std::find_if(list.processes.begin(), list.processes.end(), [&](auto& p) { return p.pid == pid; });
    return it == list.processes.end() ? nullptr : &*it;
}

// A child that has exec'd sleep, listed with its start time.
ipc::ProcessInfo listed_child(const SleepingChild& child) {
    // Between fork and exec a child still bears the test program's name, so finding its pid is not
    // enough. When the wait runs out, this default entry is returned and the failure is recorded
    // without stopping the caller.
    ipc::ProcessInfo found;
    EXPECT_TRUE(SleepingChild::wait_until([&] {
        auto list = collect_process_list(0ms);
        auto* p = listed(list, child.pid());
        // Copied out because p points into list, which is destroyed at the end of each attempt.
        if (p && p->name == "sleep") found = *p;
        return p && p->name == "sleep";
    }));
    return found;
}

TEST(ProcessList, ListsEveryProcessMostMemoryFirst) {
    SleepingChild child;
    // Called for the wait alone: once it succeeds, the child is known to show up in listings.
    listed_child(child);
    const auto list = process_list_task();
    const auto* self = listed(list, own_process_id());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->protected_) << "the service's own process";
    EXPECT_NE(listed(list, child.pid()), nullptr);
    // The comparison is strict, so processes using the same amount of memory may stand in either
    // order.
    EXPECT_TRUE(std::is_sorted(list.processes.begin(), list.processes.end(),
                               [](auto& a, auto& b) { return a.memory > b.memory; }));
    for (const auto& p : list.processes) EXPECT_TRUE(std::isfinite(p.cpu_percent));
}

TEST(ProcessEnd, EndsAListedChild) {
    SleepingChild child;
    const auto info = listed_child(child);
    ASSERT_EQ(info.pid, child.pid());
    EXPECT_EQ(process_end_task(info.pid, info.start_time), ProcessEndOutcome::Ended);
    // SIGTERM is a request that a program can handle, unlike SIGKILL. Reaping also takes the ended
    // child out of the process table, so the call below finds nothing under that pid.
    EXPECT_EQ(child.reap(), SIGTERM);
    EXPECT_EQ(process_end_task(info.pid, info.start_time), ProcessEndOutcome::NotFound) << "already gone";
}

TEST(ProcessEnd, AnotherStartTimeIsNoLiveProcess) {
    SleepingChild child;
    const auto info = listed_child(child);
    // A pid can be reused by a later process, and the start time tells the two apart. A difference
    // of one unit either way is already a mismatch, and 0 does not act as a wildcard.
    for (std::uint64_t other : {info.start_time - 1, info.start_time + 1, std::uint64_t{0}}) {
        EXPECT_EQ(process_end_task(info.pid, other), ProcessEndOutcome::NotFound);
    }
    EXPECT_EQ(::kill(static_cast<pid_t>(child.pid()), 0), 0) << "nothing was signalled";
    // The owner lookup needs the same exact pair of pid and start time.
    EXPECT_EQ(process_owner(info.pid, info.start_time + 1), std::nullopt);
}

TEST(ProcessEnd, ProtectedProcessesAreRefusedBeforeAnythingIsRead) {
    // A start time of 0 gave NotFound for an ordinary child above, so Protected here means that
    // the pid is judged before the start time is compared.
    EXPECT_EQ(process_end_task(4, 0), ProcessEndOutcome::Protected);
    EXPECT_EQ(process_end_task(1, 0), ProcessEndOutcome::Protected);
    EXPECT_EQ(process_end_task(own_process_id(), 0), ProcessEndOutcome::Protected);
}

TEST(ProcessEnd, AProcessWithAnEssentialNameIsRefused) {
    // The child has an ordinary pid that is not the service's own, so only its name can protect
    // it.
    SleepingChild child(SleepingChild::Named{"explorer"});
    // Stays empty if the child never shows up under this name. The failure is then recorded and
    // the block below is skipped, so no default entry is passed to the end task.
    std::optional<ipc::ProcessInfo> info;
    EXPECT_TRUE(SleepingChild::wait_until([&] {
        auto list = collect_process_list(0ms);
        auto* p = listed(list, child.pid());
        if (p && p->name == "explorer") info = *p;
        return info.has_value();
    }));
    if (info) {
        EXPECT_TRUE(info->protected_);
        EXPECT_EQ(process_end_task(info->pid, info->start_time), ProcessEndOutcome::Protected);
        EXPECT_EQ(::kill(static_cast<pid_t>(child.pid()), 0), 0) << "nothing was signalled";
    }
}

TEST(ProcessEnd, AKernelThreadRefusesToEnd) {
    auto reader = platform::ProcessReader::open();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->refresh_all());
    std::optional<platform::ProcessEntry> thread;
    // Threads with a protected pid, such as 2, would be answered with Protected and never get as
    // far as a signal, so they are passed over. The last match is kept.
    for (const auto& e : reader->processes())
        if (e.kernel_thread && !is_protected_process(e.pid, e.name, own_process_id())) thread = e;
    // A container with its own pid namespace does not show the host's kernel threads.
    if (!thread) GTEST_SKIP() << "no kernel threads in this namespace";
    // The kernel drops the signals, so "ended" would be a false success.
    EXPECT_EQ(process_end_task(thread->pid, thread->start_time), ProcessEndOutcome::Failed) << thread->name;
}

TEST(ProcessEnd, AClientEndsOnlyItsOwnProcesses) {
    SleepingChild child;
    const auto info = listed_child(child);
    auto owner = process_owner(info.pid, info.start_time);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->real, ::getuid());

    // The offset gives a different user even when the tests run as root: 0 + 1000 is still not the
    // owner.
    ProcessEndOptions stranger;
    stranger.caller_uid = ::getuid() + 1000;
    EXPECT_EQ(process_end_task(info.pid, info.start_time, stranger), ProcessEndOutcome::NotOwner);
    EXPECT_EQ(::kill(static_cast<pid_t>(child.pid()), 0), 0);

    // The same pid and start time succeed once the caller is the owner, so the refusal above came
    // from the uid alone.
    ProcessEndOptions self;
    self.caller_uid = ::getuid();
    EXPECT_EQ(process_end_task(info.pid, info.start_time, self), ProcessEndOutcome::Ended);
}

TEST(ProcessEnd, EveryOutcomeHasItsReply) {
    struct Case {
        ProcessEndOutcome outcome;
        std::optional<Error> error;
    };
    const std::vector<Case> cases = {
        {ProcessEndOutcome::Ended, std::nullopt},
        {ProcessEndOutcome::NotFound, Error{vd::ErrorCode::not_found, "ese proceso ya no existe; actualiza la lista"}},
        {ProcessEndOutcome::Protected,
         Error{vd::ErrorCode::protected_process, "es un proceso esencial del sistema o de Veldrin y no se puede cerrar"}},
        {ProcessEndOutcome::Failed, Error{vd::ErrorCode::process_failed, "Windows no permitió cerrar el proceso"}},
    };
    for (const Case& c : cases) EXPECT_EQ(process_end_error(c.outcome), c.error);
    // Only the code is compared here, not the message. The dereference relies on this outcome
    // having an error; in the table above, Ended is the one without.
    EXPECT_THAT(*process_end_error(ProcessEndOutcome::NotOwner), vd::test::IsError(vd::ErrorCode::needs_admin));
}

TEST(ProcessTable, TopListIsEmptyUntilTheFirstSampleAndSkipsProtected) {
    auto drives = platform::DriveMap::parse("C=/");
    ASSERT_TRUE(drives);
    SleepingChild child;
    ProcessTable table(*drives, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(top_memory_processes(table).empty());
    const auto sample = table.sample();
    EXPECT_GT(sample.process_count, 0u);
    EXPECT_GE(sample.cpu_cores, 1u);
    EXPECT_GT(sample.mem_total, 0u);
    EXPECT_LE(sample.mem_used, sample.mem_total);
    // The map has a single drive, so one disk is reported, under its Windows name although it
    // stands for the host's root directory.
    ASSERT_EQ(sample.disks.size(), 1u);
    EXPECT_EQ(sample.disks[0].mount, "C:\\");
    EXPECT_TRUE(std::isfinite(sample.cpu_percent));

    const auto top = top_memory_processes(table);
    ASSERT_FALSE(top.empty());
    EXPECT_LE(top.size(), 3u);
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end(), [](auto& a, auto& b) { return a.second > b.second; }));
    // The test program is the table's "own" process here, and is never listed.
    const auto all = table.top_memory(100000);
    // Pid 100 and an own pid of 0 keep both pid rules out of play, so only the name can make this
    // check true.
    for (const auto& [name, bytes] : all) EXPECT_FALSE(is_protected_process(100, name, 0)) << name;
}

// A drive without a type suffix counts as fixed, which leaves C and H. All six letters share one
// directory, so nothing but the type can tell them apart.
TEST(ProcessTable, DisksAreTheFixedDrivesOnly) {
    const vd::test::TempDir folder{"vd-disks"};
    const std::string dir = folder.path().string();
    // A full optical disc must not be told to free space.
    auto drives = platform::DriveMap::parse("C=" + dir + ",D=" + dir + ":cdrom,E=" + dir + ":removable,F=" + dir +
                                            ":network,G=" + dir + ":ramdisk,H=" + dir);
    ASSERT_TRUE(drives) << drives.error().message;
    ProcessTable table(*drives);
    std::vector<std::string> mounts;
    for (const auto& d : table.sample().disks) mounts.push_back(d.mount);
    EXPECT_EQ(mounts, (std::vector<std::string>{"C:\\", "H:\\"}));
    ::rmdir(dir.c_str());
}

// CPU load is the difference between two readings over time, so a sample is held back until enough
// time has passed since the previous one, or since creation for the first.
TEST(ProcessTable, LoadIsMeasuredOverAtLeast200ms) {
    auto drives = platform::DriveMap::parse("C=/");
    ASSERT_TRUE(drives);
    ProcessTable table(*drives);
    const auto created = std::chrono::steady_clock::now();
    table.sample();
    EXPECT_GE(std::chrono::steady_clock::now() - created, 200ms) << "the first sample waits from creation";
    const auto first = std::chrono::steady_clock::now();
    table.sample();
    // The start was noted after the earlier sample had returned, a little later than its reading,
    // so the wait seen from here can fall slightly short of 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 190ms) << "a quick second one waits too";
}

}  // namespace
}  // namespace vd::optimize
