// polkit's CheckAuthorization over sd-bus, against a private system bus
// (Debian's dbus-daemon with the test's own configuration) and a stand-in
// authority on it: the machine's own bus and polkit are never touched.

#include "vd/platform/authority.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "vd/base/unique_fd.hpp"
#include "vd/platform/processes.hpp"
#include "vd/test/private_bus.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::platform {
namespace {

using Mode = test::BusAuthority::Mode;
using std::chrono::milliseconds;

constexpr std::string_view kAction = "org.veldrin.service.cleaning";

// The folder must be declared before the bus: the bus is built from its path and is destroyed
// first, while the folder still exists.
struct Bus {
    test::TempDir folder{"vd-bus"};
    test::PrivateBus bus{folder.path()};
};

// This test process as the subject, named by pid, start time, uid and pidfd.
struct Self {
    // If pidfd_open fails this holds -1; a test that depends on the pidfd has to assert it first.
    unique_fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u))};
    // The subject only borrows the descriptor, so this Self must outlive every check made with it.
    // A start time that cannot be read becomes 0.
    AuthoritySubject subject() const {
        return {.pid = static_cast<std::uint32_t>(::getpid()),
                .start_ticks = process_start_ticks(static_cast<std::uint32_t>(::getpid())).value_or(0),
                .uid = static_cast<std::uint32_t>(::getuid()),
                .pidfd = pidfd.get()};
    }
};

std::shared_ptr<Authority> polkit_at(const std::string& address, milliseconds timeout = milliseconds(60'000)) {
    return polkit_authority({.timeout = timeout, .bus_address = address});
}

// One authority on the bus serves all cases and is switched before each check, while the client is
// built anew each time. me + 1 merely stands for a uid that differs from this process's.
TEST(PolkitAuthority, AnswersAsTheAuthorityDecides) {
    Bus b;
    ASSERT_TRUE(b.bus.running());
    const auto me = static_cast<std::uint32_t>(::getuid());
    struct Case {
        const char* name;
        std::uint32_t active_uid;
        Mode mode;
        AuthorityVerdict expected;
    };
    const Case cases[] = {
        {"the active session's user", me, Mode::by_session, AuthorityVerdict::allowed},
        {"another user's session", me + 1, Mode::by_session, AuthorityVerdict::refused},
        {"authentication needed", me + 1, Mode::challenge, AuthorityVerdict::challenge},
    };
    test::BusAuthority authority(b.bus.address(), me);
    ASSERT_TRUE(authority.ready());
    Self self;
    for (const auto& c : cases) {
        authority.set_active_uid(c.active_uid);
        authority.set_mode(c.mode);
        auto verdict = polkit_at(b.bus.address())->check({.action = kAction, .subject = self.subject()});
        ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().message;
        EXPECT_EQ(*verdict, c.expected) << c.name;
    }
}

// Compares what the authority received with what the subject held. The first two checks differ
// only in allow_interaction, so their order matters for asked[0] and asked[1].
TEST(PolkitAuthority, NamesTheSubjectByTheKernelsFacts) {
    Bus b;
    ASSERT_TRUE(b.bus.running());
    test::BusAuthority authority(b.bus.address(), 0);
    ASSERT_TRUE(authority.ready());
    Self self;
    ASSERT_TRUE(self.pidfd) << "pidfd_open";
    const auto subject = self.subject();
    // 0 is what subject() puts in when the start time cannot be read, and comparing two zeros
    // further down would prove nothing.
    ASSERT_NE(subject.start_ticks, 0u);
    ASSERT_TRUE(polkit_at(b.bus.address())->check({.action = kAction, .subject = subject}));
    ASSERT_TRUE(polkit_at(b.bus.address())->check({.action = kAction, .subject = subject, .allow_interaction = false}));

    const auto asked = authority.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].action, kAction);
    EXPECT_EQ(asked[0].flags, 1u) << "AllowUserInteraction";
    EXPECT_EQ(asked[1].flags, 0u);
    EXPECT_EQ(asked[0].pid, subject.pid);
    EXPECT_EQ(asked[0].start_time, subject.start_ticks);
    EXPECT_EQ(asked[0].uid, static_cast<std::int32_t>(subject.uid));
    // Descriptor numbers differ between processes, so the comparison is on the pid behind the
    // received descriptor.
    EXPECT_EQ(asked[0].pidfd_pid, static_cast<std::int64_t>(::getpid())) << "the pidfd travels with the call";

    // Without a pidfd polkit names the process by pid and start time.
    auto no_fd = subject;
    no_fd.pidfd = -1;
    ASSERT_TRUE(polkit_at(b.bus.address())->check({.action = kAction, .subject = no_fd}));
    EXPECT_EQ(authority.asked().back().pidfd_pid, std::nullopt);
    EXPECT_EQ(authority.asked().back().start_time, subject.start_ticks);
}

// Goes through three ways to get no verdict: nobody owns the service name, the service stays
// silent, and the bus cannot be reached. Each must come back as an error, so that a caller cannot
// take it for a refusal or a permission.
TEST(PolkitAuthority, NoAnswerIsAnErrorNeverAVerdict) {
    Bus b;
    ASSERT_TRUE(b.bus.running());
    Self self;
    {
        // A bus on which no polkit runs.
        auto out = polkit_at(b.bus.address())->check({.action = kAction, .subject = self.subject()});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, ErrorCode::io_error) << out.error().message;
        // The D-Bus error name must survive in the message, since io_error alone also covers an
        // unreachable bus.
        EXPECT_NE(out.error().message.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
            << out.error().message;
    }
    {
        // An authority that never answers: the wait is bounded.
        test::BusAuthority silent(b.bus.address(), 0, Mode::silent);
        ASSERT_TRUE(silent.ready());
        // 200 ms replaces the helper's default of 60 s, which the test would otherwise wait out in
        // full.
        auto out = polkit_at(b.bus.address(), milliseconds(200))->check({.action = kAction, .subject = self.subject()});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, ErrorCode::timeout) << out.error().message;
        // One recorded request shows that the call did arrive, so the timeout came from waiting
        // for the reply.
        EXPECT_EQ(silent.asked().size(), 1u);
    }
    {
        // No bus at all.
        const auto gone = "unix:path=" + (b.folder.path() / "no-bus").string();
        auto out = polkit_at(gone)->check({.action = kAction, .subject = self.subject()});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, ErrorCode::io_error) << out.error().message;
    }
}

}  // namespace
}  // namespace vd::platform
