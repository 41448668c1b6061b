/*
 * Checks that a pool of scanning threads gives the same answers as one FileScanner working alone,
 * in the order the files were handed in. A folder of test files is scanned once in sequence for a
 * baseline, then through pools with different worker counts, budgets and windows. Each file
 * carries its index as a tag, which ties an answer to its entry. The second test cancels up front
 * and destroys a pool that still has files pending.
 */
#include "scan_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vd/security/engine.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security {
namespace {

namespace fs = std::filesystem;

std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

struct Entry {
    std::string name;
    std::uint64_t size;  // as the walk saw it
    bool filter;
};

// A folder of files of every kind FileScanner answers: threats, clean files,
// files the filter leaves out, empty ones, and names that are gone.
std::vector<Entry> make_files(const fs::path& dir) {
    std::vector<Entry> out;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        // Unsigned 32-bit arithmetic wraps, so the file sizes come out the same on every run.
        x = x * 1664525u + 1013904223u;
        const std::string name = "f" + std::to_string(i) + (i % 3 == 0 ? ".exe" : ".dat");
        std::string bytes;
        switch (i % 7) {
        case 0: bytes = eicar(); break;
        case 1: bytes.assign(200'000 + x % 50'000, 'a'); break;  // past the filter's free size
        case 2: break;                                           // empty
        default: bytes.assign(1 + x % 40'000, static_cast<char>('b' + i % 20)); break;
        }
        // Six entries (49, 99, up to 299) are listed with a size of 10 but never written, so the
        // scanner finds no file under their names.
        if (i % 50 == 49) {
            out.push_back({"gone" + std::to_string(i), 10, false});
            continue;
        }
        std::ofstream(dir / name, std::ios::binary) << bytes;
        out.push_back({name, bytes.size(), i % 2 == 0});
    }
    return out;
}

PoolFile pool_file(int dir, const Entry& e, std::size_t i) {
    // Each file gets its own duplicate of the folder descriptor, so closing it leaves the caller's
    // open.
    return {vd::unique_fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), e.name, e.size, e.filter, std::to_string(i)};
}

TEST(ScanPool, AnswersComeInSubmissionOrderAsTheScannerAloneGivesThem) {
    vd::test::TempDir tmp;
    const auto entries = make_files(tmp.path());
    const vd::unique_fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const EnginePtr engine = builtin_scan_engine();

    std::vector<ScanOutcome> alone;
    {
        FileScanner scanner(*engine);
        for (const Entry& e : entries) alone.push_back(scanner.scan_at(dir.get(), e.name.c_str(), e.size, e.filter));
    }
    // 42 files hold the test string, 20 of them with the filter off. Without this check the
    // comparison below could pass with no detection in it.
    ASSERT_GT(std::count_if(alone.begin(), alone.end(), [](auto& o) { return o.kind == ScanOutcome::Detected; }), 10);

    struct Case {
        const char* what;
        unsigned workers;
        std::uint64_t budget;
        std::size_t window;  // answers taken once this many are pending
    };
    const Case cases[] = {
        {"one worker", 1, ScanPool::default_budget, 16},
        {"three workers", 3, ScanPool::default_budget, 16},
        {"eight workers, wide window", 8, ScanPool::default_budget, 400},
        {"budget below one file: one read at a time", 4, 1'000, 16},
        {"answers taken one by one", 4, ScanPool::default_budget, 1},
    };
    for (const Case& c : cases) {
        ScanPool pool(*engine, nullptr, c.workers, c.budget);
        std::vector<PoolAnswer> got;
        // With a window of 1 the pool is emptied before each new file; with 400, more than the 300
        // entries, the blocking loop never runs. next(false) then takes what is ready without
        // waiting.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            while (pool.pending() >= c.window) got.push_back(*pool.next(true));
            pool.submit(pool_file(dir.get(), entries[i], i));
            while (auto a = pool.next(false)) got.push_back(std::move(*a));
        }
        while (auto a = pool.next(true)) got.push_back(std::move(*a));
        EXPECT_EQ(pool.pending(), 0u) << c.what;
        ASSERT_EQ(got.size(), entries.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tag, std::to_string(i)) << c.what;
            EXPECT_EQ(got[i].size, entries[i].size) << c.what;
            EXPECT_EQ(got[i].outcome, alone[i]) << c.what << ", " << entries[i].name;
        }
    }
}

TEST(ScanPool, ACancelledScanReadsNothingAndAPoolLeftWithFilesEnds) {
    vd::test::TempDir tmp;
    const auto entries = make_files(tmp.path());
    const vd::unique_fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const EnginePtr engine = builtin_scan_engine();
    // The pool is given this flag's address, so the flag is declared outside the scope that
    // destroys the pool.
    std::atomic<bool> cancel{true};
    {
        ScanPool pool(*engine, &cancel, 4);
        for (std::size_t i = 0; i < entries.size(); ++i) pool.submit(pool_file(dir.get(), entries[i], i));
        for (std::size_t i = 0; i < 20; ++i) {
            auto a = pool.next(true);
            ASSERT_TRUE(a);
            EXPECT_NE(a->outcome.kind, ScanOutcome::Detected) << entries[i].name;
            EXPECT_NE(a->outcome.kind, ScanOutcome::Clean) << entries[i].name;
        }
        // The rest are dropped with the pool.
    }
    ScanPool empty(*engine, nullptr, 2);
    // With nothing submitted, a blocking next must come back empty instead of waiting for an
    // answer that cannot arrive.
    EXPECT_FALSE(empty.next(true));
}

}  // namespace
}  // namespace vd::security
