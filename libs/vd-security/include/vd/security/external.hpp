#pragma once
// The external engines: ClamAV's clamscan and Microsoft Defender's
// MpCmdRun.exe. The service never installs or updates them; it finds them,
// runs them through the one program runner (argv, no shell, output to a
// private file, a time limit, the scan's cancel flag) and turns their text
// output into (path, threat) pairs.
//
// Threat: a root-run service executes what it finds in the engines folder of
// its data directory. A clamscan found there runs only when it, every folder
// above it up to the data directory and the data directory itself are owned
// by the service's user, are no links (below the data directory) and are
// writable by nobody else; the database folder clamav-db obeys the same rule
// (with every file in it), otherwise it is left out. VELDRIN_CLAMSCAN is the
// administrator's configuration and is used as it stands.
//
// Microsoft Defender has no program on this host: it is present only when the
// runner answers its Windows path in-process (the service registers none), so
// the service reports it absent, exactly as a Windows without MpCmdRun.exe.
//
// Cost: every run blocks its caller until the program ends, the cancel flag
// is seen (within 50 ms) or the time limit passes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/runner.hpp"

namespace vd::security {

// What one run of an external program left: its exit code (none when the
// runner stopped it) and what it wrote to standard output and error, in the
// order written, at most the first 4,194,304 bytes, invalid UTF-8 replaced.
struct ExternalRun {
    std::optional<int> exit_code;
    std::string output;
};

inline constexpr std::size_t external_output_limit = 4'194'304;
// Each engine may run for six hours on a scan's roots.
inline constexpr std::chrono::seconds engine_time_limit{21'600};

// One hit of an external engine: a Windows path and "ClamAV." or "Defender."
// followed by the engine's own name.
struct EngineHit {
    std::string path;
    std::string threat;
    friend bool operator==(const EngineHit&, const EngineHit&) = default;
};
// The hits in output order, or the engine's error text.
using EngineResult = vd::Result<std::vector<EngineHit>, std::string>;

// Host paths: the scanner program and, when there is one, the database folder.
struct ClamavLocation {
    std::string scanner;
    std::optional<std::string> database;
    friend bool operator==(const ClamavLocation&, const ClamavLocation&) = default;
};

// A root of the scan as Windows text and as the host path clamscan reads.
struct ExternalRoot {
    std::string windows;
    std::string host;
};

// Runs argv[0] with the cancel flag and the limit. A run stopped by either
// still gives its output, with no exit code. Error: the runner's text (the
// program is missing or could not be started or waited for).
vd::Result<ExternalRun, std::string> run_external_engine(const platform::Runner& runner,
                                                         std::span<const std::string> argv,
                                                         const std::atomic<bool>& cancel,
                                                         std::chrono::seconds limit);

// VELDRIN_CLAMSCAN when it is set (an empty value too), otherwise none.
std::optional<std::string> clamscan_setting_from_env();

// The engines folder's clamav subfolder, where an administrator puts ClamAV.
std::string clamav_folder(const std::string& engines_dir);

// The scanner is the setting when given (a wrong value means no ClamAV, never
// the default), otherwise engines/clamav/clamscan passing the ownership rule;
// it must be a file (links followed). The database is engines/clamav-db when
// it is a folder passing the ownership rule, also for a scanner from the
// setting. The rule stops at the data directory, the folder above engines_dir.
std::optional<ClamavLocation> detect_clamav(const std::string& engines_dir, const std::optional<std::string>& setting,
                                            uid_t owner);

// "{ProgramFiles}\Windows Defender\MpCmdRun.exe" ("C:\Program Files" when
// the variable is missing or not valid text), when the runner can run it.
std::optional<std::string> find_defender(const platform::Runner& runner,
                                         const std::optional<std::string>& program_files);

// clamscan over every root at once: "-r", "--infected", "--no-summary",
// "--follow-dir-symlinks=0", "--follow-file-symlinks=0", "--cross-fs=no",
// "--exclude-dir=\n", "--exclude=\n" (no path it prints holds a line feed, so
// no printed line can be forged by a name), "--database=DIR" when there is
// one, "--", the host roots without a line feed (none left: no run, no hits). Exit codes 0 and
// 1 (and a stopped run) give the parsed hits with their paths turned back
// into Windows paths; any other code gives "ClamAV terminó con error {}: {}"
// (the code and the last output line, trimmed).
EngineResult run_clamscan(const platform::Runner& runner, const ClamavLocation& location,
                          std::span<const ExternalRoot> roots, const std::atomic<bool>& cancel,
                          const platform::DriveMap& drives);

// "path: Name FOUND" lines, paths as printed.
std::optional<EngineHit> parse_clamscan_line(std::string_view line);
std::vector<EngineHit> parse_clamscan_output(std::string_view output);

// A host path printed by clamscan as a Windows path: below one of the roots
// it keeps the root's own spelling; otherwise the drive map decides, and a
// path outside every drive stays as printed.
std::string clamav_path_to_windows(std::string_view host_path, std::span<const ExternalRoot> roots,
                                   const platform::DriveMap& drives);

// MpCmdRun.exe -Scan -ScanType 3 -DisableRemediation -File ROOT. Exit code 2
// with nothing parsed: the root with "Defender.amenaza detectada"; 0, 2 or a
// stopped run: the parsed hits; any other code: "Microsoft Defender terminó
// con error {}".
EngineResult run_defender(const platform::Runner& runner, const std::string& defender, const std::string& root,
                          const std::atomic<bool>& cancel);
std::vector<EngineHit> parse_defender_output(std::string_view output, std::string_view root);

}  // namespace vd::security
