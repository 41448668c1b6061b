#pragma once
// The one runner of external programs: an argv vector, never a shell, no
// input, standard output and error into private files created with O_EXCL
// (unlinked at once), a time limit and a cancel flag. Windows programs that
// have no Linux counterpart can be answered in-process by a built-in that
// the runner finds by the program's Windows path.
//
// Error codes: `invalid_argument` (empty argv or a NUL inside an argument),
// `not_found` (the program does not exist), `run_failed` (it could not be
// started or waited for; the message is the system's text with
// " (os error N)"), `timeout`, `cancelled`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"

namespace vd::platform {

struct RunOptions {
    std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
    const std::atomic<bool>* cancel = nullptr;  // polled while the program runs
    // Each stream keeps at most this many bytes; the rest is dropped.
    std::size_t max_output_bytes = std::size_t{16} << 20;
    // Standard error goes into the file of standard output, the two
    // interleaved as written; `err` stays empty.
    bool merge_error = false;
    // A cancel or the time limit ends the program as usual, but the run gives
    // what it printed so far (with `stopped` set) instead of an error; for
    // scanners whose partial output still counts.
    bool keep_output_when_stopped = false;
};

struct RunOutput {
    int exit_code = 0;             // 128 + the signal when a signal ended it
    std::optional<int> signal;     // the signal that ended it
    std::string out;               // standard output, raw bytes
    std::string err;               // standard error, raw bytes
    bool stopped = false;          // ended by the cancel flag or the time limit (keep_output_when_stopped)
};

// Runs a host program: argv[0] is a host path, or a bare name looked up in PATH.
vd::Result<RunOutput> run_program(std::span<const std::string> argv, const RunOptions& options = {});

// A program answered in-process: receives the arguments after argv[0].
using BuiltinProgram = std::function<RunOutput(std::span<const std::string> args)>;

class Runner {
public:
    // `windows_path` ("C:\Windows\System32\powercfg.exe") is matched without
    // regard to case; a later registration of the same path replaces it.
    void add_builtin(std::string windows_path, BuiltinProgram program);
    bool has_builtin(std::string_view windows_path) const;

    // A built-in when argv[0] names one, otherwise run_program.
    vd::Result<RunOutput> run(std::span<const std::string> argv, const RunOptions& options = {}) const;

private:
    struct Builtin {
        std::string windows_path;
        BuiltinProgram program;
    };
    std::vector<Builtin> builtins_;  // set up before the runner is shared; read-only after
};

}  // namespace vd::platform
