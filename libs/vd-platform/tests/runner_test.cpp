/*
 * Starts real host programs through `run_program` and compares exit code, output and errors with
 * what each program is known to do. The cases move from plain runs and argument passing to runs
 * that fail, time out, are cancelled or print too much, with `RunOptions` carrying the limits. A
 * run that is cut short is an error unless the options ask to keep its output. The last test
 * covers `Runner`, which answers some program paths with a function in this process and starts a
 * host program for the rest.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "vd/platform/runner.hpp"
#include "vd/test/error_matchers.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::platform {
namespace {


TEST(RunProgram, CapturesOutputErrorAndExitCode) {
    // `sh -c` takes the word after the script as `$0`, so "ignored" changes nothing. Exit code 3
    // is still a successful result: an error means that the program could not be run to its end.
    const std::vector<std::string> argv{"/bin/sh", "-c", "printf 'a b'; printf 'fallo' >&2; exit 3", "ignored"};
    auto r = run_program(argv);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "a b");
    EXPECT_EQ(r->err, "fallo");
}

TEST(RunProgram, ArgumentsReachTheProgramUnchanged) {
    // No shell between us and the program: metacharacters stay text.
    const std::vector<std::string> argv{"printf", "%s|", "$(id)", "a;b", "*", "'q'"};
    // printf repeats its format for each remaining argument, so four arguments give four pieces,
    // each ended by `|`. A shell would have run `id`, split at the semicolon, expanded the star
    // and dropped the quotes.
    auto r = run_program(argv);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "$(id)|a;b|*|'q'|");
}

TEST(RunProgram, InputIsEmpty) {
    // Without arguments cat copies its standard input until end of file. It can finish with no
    // output only if that input ends at once.
    const std::vector<std::string> argv{"cat"};
    auto r = run_program(argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "");
}

TEST(RunProgram, Failures) {
    struct Case {
        std::vector<std::string> argv;
        vd::ErrorCode code;
    };
    // The last case builds its string with an explicit length of 3 to keep the zero byte. Program
    // arguments end at the first zero byte, so passing it on would silently shorten the argument
    // to "a".
    const std::vector<Case> cases{
        {{}, vd::ErrorCode::invalid_argument},
        {{"/nonexistent/program"}, vd::ErrorCode::not_found},
        {{"no-such-program-veldrin"}, vd::ErrorCode::not_found},
        {{"/bin/echo", std::string("a\0b", 3)}, vd::ErrorCode::invalid_argument},
    };
    for (const Case& c : cases) EXPECT_THAT(run_program(c.argv), vd::test::IsError(c.code));
    // Error 2 is ENOENT on Linux; the message must keep the system's number next to the error
    // code.
    auto missing = run_program(std::vector<std::string>{"/nonexistent/program"});
    EXPECT_THAT(missing.error().message, ::testing::EndsWith("(os error 2)"));
}

TEST(RunProgram, TimeLimitEndsTheProgramAndItsChildren) {
    RunOptions options;
    options.time_limit = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    // The shell leaves one sleep in the background and waits for the other. Both inherit the
    // output streams, so stopping the shell alone would leave them open for up to 30 s.
    auto r = run_program(std::vector<std::string>{"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "not the 30 s of the sleeps";
}

TEST(RunProgram, CancelFlagStopsIt) {
    std::atomic<bool> cancel{false};
    RunOptions options;
    options.cancel = &cancel;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel = true;
    });
    auto r = run_program(std::vector<std::string>{"sleep", "30"}, options);
    // The join comes before the assertions: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole process.
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::cancelled));
}

TEST(RunProgram, MergedStreamsKeepTheOrderOfWriting) {
    RunOptions options;
    // Two separate streams carry no order between them, so "dos" can land between the other lines
    // only when both go into one.
    options.merge_error = true;
    auto r = run_program(std::vector<std::string>{"/bin/sh", "-c", "echo uno; echo dos >&2; echo tres"}, options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "uno\ndos\ntres\n");
    EXPECT_EQ(r->err, "");
}

TEST(RunProgram, AStoppedRunCanKeepWhatItPrinted) {
    // The program says it is ready, then waits; the test cancels once the
    // line is in the file, never after a fixed time.
    vd::test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string marker = (dir.path() / "ready").string();
    std::atomic<bool> cancel{false};
    RunOptions options;
    options.cancel = &cancel;
    options.keep_output_when_stopped = true;
    std::thread setter([&] {
        while (::access(marker.c_str(), F_OK) != 0) std::this_thread::yield();
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The marker path becomes `$0`, and `: > "$0"` creates that file only after the echo. Once the
    // file exists, "parcial" has already been written.
    auto r = run_program(std::vector<std::string>{"/bin/sh", "-c", "echo parcial; : > \"$0\"; sleep 30", marker},
                         options);
    setter.join();
    // In CancelFlagStopsIt the same cancellation gives an error; with `keep_output_when_stopped`
    // it gives a value with `stopped` set.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->out, "parcial\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // The flag is still true from the first run. It has to be detached so that the time limit is
    // what ends the second one.
    options.cancel = nullptr;
    options.time_limit = std::chrono::milliseconds(100);
    auto late = run_program(std::vector<std::string>{"/bin/sh", "-c", "echo antes; sleep 30"}, options);
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_TRUE(late->stopped);
    EXPECT_EQ(late->out, "antes\n");
}

TEST(RunProgram, OutputIsBounded) {
    RunOptions options;
    options.max_output_bytes = 1000;
    auto r = run_program(std::vector<std::string>{"head", "-c", "100000", "/dev/zero"}, options);
    ASSERT_TRUE(r);
    // Output past the limit does not make the run fail: of 100000 bytes the first 1000 are kept.
    EXPECT_EQ(r->out.size(), 1000u);
}

TEST(Runner, BuiltinsAreFoundByWindowsPathWithoutCase) {
    Runner runner;
    std::vector<std::string> seen;
    // The function gets the arguments without the program path, which is why `seen` ends up
    // holding just "/list".
    runner.add_builtin("C:\\Windows\\System32\\powercfg.exe", [&](std::span<const std::string> args) {
        seen.assign(args.begin(), args.end());
        RunOutput out;
        out.out = "hecho";
        return out;
    });
    auto r = runner.run(std::vector<std::string>{"c:\\WINDOWS\\system32\\POWERCFG.EXE", "/list"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hecho");
    EXPECT_THAT(seen, ::testing::ElementsAre("/list"));
    // Any spelling of the same path is the same program.
    for (const char* spelling : {"\\\\?\\C:\\Windows\\\\System32\\powercfg.exe", "C:/Windows/./System32/powercfg.exe"}) {
        // These spellings differ by the `\\?\` prefix, a doubled separator, forward slashes and a
        // `.` step.
        auto again = runner.run(std::vector<std::string>{spelling, "/q"});
        ASSERT_TRUE(again) << spelling;
        EXPECT_EQ(again->out, "hecho") << spelling;
    }
    EXPECT_TRUE(runner.has_builtin("c:\\windows\\SYSTEM32\\\\powercfg.exe"));
    // A bare file name does not match, even though a registered path ends in it.
    EXPECT_FALSE(runner.has_builtin("powercfg.exe"));
    // Anything else is a host program.
    auto host = runner.run(std::vector<std::string>{"printf", "x"});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->out, "x");
}

}  // namespace
}  // namespace vd::platform
