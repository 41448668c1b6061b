/*
 * Finds ClamAV and Microsoft Defender, runs them over the chosen roots and turns their printed
 * output into hits with Windows paths. detect_clamav and find_defender say what can be run;
 * run_clamscan and run_defender build the arguments, start the program through run_external_engine
 * and parse what it wrote. ClamAV is given host paths, so its hits are mapped back through the
 * same roots, while Defender gets its root as passed in. A run that is cancelled or out of time
 * has no exit code but keeps its output, so threats printed before the stop are still returned.
 */
#include "vd/security/external.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "vd/base/log.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/platform/walk.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/errors.hpp"

namespace vd::security {

namespace {

using platform::trim_white_space;

constexpr std::string_view default_program_files = "C:\\Program Files";
constexpr std::string_view defender_relative = "Windows Defender\\MpCmdRun.exe";

// Writable by nobody but its owner, and that owner is the service's user.
bool closed_to_others(const struct stat& st, uid_t owner) {
    // Mode 0755 passes and 0775 does not, because the group could write.
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks `names` below `data_dir` without following a link, checking each step
// and the data directory itself. Gives the last step's descriptor (opened
// for reading) or an invalid one.
vd::unique_fd open_trusted(const std::string& data_dir, std::span<const std::string_view> names, uid_t owner,
                           bool last_is_folder) {
    vd::unique_fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !closed_to_others(st, owner)) return {};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        const bool last = i + 1 == names.size();
        const bool folder = !last || last_is_folder;
        // Each step opens relative to the descriptor checked just before, so swapping a folder on
        // the path in the meantime cannot lead the walk elsewhere. O_NONBLOCK keeps a named pipe
        // in the program's place from blocking the open.
        vd::unique_fd next(::openat(dir.get(), name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK)));
        // fstat looks at what was really opened; a second lookup by name could find something
        // else.
        if (!next || ::fstat(next.get(), &st) != 0 || !closed_to_others(st, owner)) return {};
        if (!folder && !S_ISREG(st.st_mode)) return {};
        // The assignment closes the parent, so one descriptor is held between steps.
        dir = std::move(next);
    }
    return dir;
}

// Every entry of the database folder passes the rule too: one writable file
// would let anyone change what ClamAV reports.
bool entries_closed(vd::unique_fd folder, uid_t owner) {
    platform::DirStream list(std::move(folder));
    if (!list.valid()) return false;
    while (const dirent* e = list.next()) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW examines a link itself and not its target, which lets the next line
        // refuse it. An entry that cannot be examined refuses the folder too.
        if (::fstatat(list.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st.st_mode) || !closed_to_others(st, owner)) return false;
    }
    return true;
}

// Adds a slash just where one is missing: "/srv" and "x" give "/srv/x", "/" and "x" give "/x".
std::string join_host(std::string_view base, std::string_view name) {
    std::string out(base);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// The lines of a text as the engines print them: split at "\n", a "\r"
// ending a line dropped, no empty last line after a final line feed.
std::vector<std::string_view> output_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; empty
    // lines in the middle are kept.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Leading space stays, since it may belong to a file name at the start of the line. For " ab " the
// trimmed part starts at 1 and is 2 long, so the first 3 characters are returned.
std::string_view trim_end(std::string_view text) {
    const std::string_view both = trim_white_space(text);
    if (both.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

}  // namespace

// Fails just when the runner could not run the program. A bad exit code is not a failure here,
// because its meaning differs from engine to engine and is judged by the callers.
vd::Result<ExternalRun, std::string> run_external_engine(const platform::Runner& runner,
                                                         std::span<const std::string> argv,
                                                         const std::atomic<bool>& cancel,
                                                         std::chrono::seconds limit) {
    platform::RunOptions options;
    options.time_limit = limit;
    options.cancel = &cancel;
    options.max_output_bytes = external_output_limit;
    // Error output goes into the same text, which is where run_clamscan finds the reason for a bad
    // exit. The parsers therefore have to skip lines that are not results.
    options.merge_error = true;
    options.keep_output_when_stopped = true;
    auto run = runner.run(argv, options);
    if (!run) return vd::fail(std::move(run.error().message));
    ExternalRun out;
    // The exit code of a stopped program says nothing about the scan, so it stays empty and
    // callers do not take it for an engine error.
    if (!run->stopped) out.exit_code = run->exit_code;
    out.output = platform::display_text(run->out);
    return out;
}

std::optional<std::string> clamscan_setting_from_env() {
    const char* value = std::getenv("VELDRIN_CLAMSCAN");
    // Unset and empty differ: unset leads detect_clamav to the engines folder, while an empty
    // value names no file, so ClamAV counts as absent.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string clamav_folder(const std::string& engines_dir) { return join_host(engines_dir, "clamav"); }

// Splits engines_dir so that the check can start at its parent: "/srv/data/engines" gives
// "/srv/data" and "engines". The path must not end in a slash, or the last name would be empty and
// nothing would be found.
std::optional<ClamavLocation> detect_clamav(const std::string& engines_dir, const std::optional<std::string>& setting,
                                            uid_t owner) {
    const std::filesystem::path engines(engines_dir);
    const std::string data_dir = engines.parent_path().string();
    const std::string engines_name = engines.filename().string();
    ClamavLocation location;
    // An explicit setting replaces the search. If it does not name a regular file the answer is
    // none, without falling back to the engines folder.
    if (setting) {
        struct stat st {};
        if (::stat(setting->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        location.scanner = *setting;
    } else {
        const std::string_view names[] = {engines_name, "clamav", "clamscan"};
        if (!open_trusted(data_dir, names, owner, false)) {
            struct stat st {};
            // Tells a program that is there but was refused from one that is not installed; the
            // second is normal and gets no warning.
            if (::stat(join_host(clamav_folder(engines_dir), "clamscan").c_str(), &st) == 0)
                vd::log::warn("vd_security", "ClamAV en {} no se usa: la carpeta o el programa pueden cambiarlos otros usuarios",
                              clamav_folder(engines_dir));
            return std::nullopt;
        }
        location.scanner = join_host(clamav_folder(engines_dir), "clamscan");
    }
    const std::string_view db_names[] = {engines_name, "clamav-db"};
    // The database folder is optional. Without it, or when it is refused, the location is still
    // returned and clamscan runs with its own default database.
    if (auto db = open_trusted(data_dir, db_names, owner, true)) {
        if (entries_closed(std::move(db), owner)) location.database = join_host(engines_dir, "clamav-db");
        else vd::log::warn("vd_security", "la base de firmas de ClamAV no se usa: otros usuarios pueden cambiarla");
    }
    return location;
}

std::optional<std::string> find_defender(const platform::Runner& runner,
                                         const std::optional<std::string>& program_files) {
    // A missing value or one that is not valid UTF-8 falls back to the usual folder.
    const std::string_view base =
        program_files && platform::is_valid_utf8(*program_files) ? std::string_view(*program_files)
                                                                 : default_program_files;
    std::string path = platform::win_join(base, defender_relative);
    if (!runner.has_builtin(path)) return std::nullopt;
    return path;
}

// "/a/b.txt: Eicar-Test FOUND" gives the path "/a/b.txt" and the threat "ClamAV.Eicar-Test". Lines
// without the ending, such as warnings, give none.
std::optional<EngineHit> parse_clamscan_line(std::string_view line) {
    constexpr std::string_view found = " FOUND";
    line = trim_end(line);
    if (!line.ends_with(found)) return std::nullopt;
    line.remove_suffix(found.size());
    // The last separator is the right one, because a path may contain ": " itself: "/a: b/c: X
    // FOUND" keeps the path "/a: b/c".
    const std::size_t sep = line.rfind(": ");
    if (sep == std::string_view::npos) return std::nullopt;
    return EngineHit{std::string(line.substr(0, sep)),
                     "ClamAV." + std::string(trim_white_space(line.substr(sep + 2)))};
}

std::vector<EngineHit> parse_clamscan_output(std::string_view output) {
    std::vector<EngineHit> hits;
    for (std::string_view line : output_lines(output))
        if (auto hit = parse_clamscan_line(line)) hits.push_back(std::move(*hit));
    return hits;
}

// Undoes the host form of a path with the root it was scanned under. With the host root "/mnt/c"
// shown as "C:\", "/mnt/c/a/b" becomes "C:\a\b".
std::string clamav_path_to_windows(std::string_view host_path, std::span<const ExternalRoot> roots,
                                   const platform::DriveMap& drives) {
    const ExternalRoot* best = nullptr;
    std::string_view rest;
    for (const ExternalRoot& root : roots) {
        std::string_view base = root.host;
        while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
        if (!host_path.starts_with(base)) continue;
        std::string_view tail = host_path.substr(base.size());
        // A root must end at a name boundary: "/mnt/c" is no root of "/mnt/cd/x", whose rest is
        // "d/x". For the root "/" the rest has already lost its slash, so the test does not apply.
        if (!tail.empty() && tail.front() != '/' && base != "/") continue;
        // With nested roots the longest one wins, whatever their order; between equals the first
        // stays.
        if (best == nullptr || root.host.size() > best->host.size()) {
            best = &root;
            rest = tail;
        }
    }
    // The path lies under none of the roots. The drive map gets a try, and failing that the host
    // path is reported unchanged so that the hit is not lost.
    if (best == nullptr) {
        if (auto mapped = drives.to_windows(host_path)) return *mapped;
        return std::string(host_path);
    }
    std::string out = best->windows;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Each host name in its Windows form: a "\\" inside one stays part of that name.
        if (!part.empty()) {
            // A drive root such as "C:\" already ends in the separator, so none is added there.
            if (!out.empty() && out.back() != '\\') out.push_back('\\');
            platform::append_win_name(out, part);
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return out;
}

EngineResult run_clamscan(const platform::Runner& runner, const ClamavLocation& location,
                          std::span<const ExternalRoot> roots, const std::atomic<bool>& cancel,
                          const platform::DriveMap& drives) {
    std::vector<std::string> argv{location.scanner,          "-r",
                                  "--infected",              "--no-summary",
                                  "--follow-dir-symlinks=0", "--follow-file-symlinks=0",
                                  // Mount points are reparse points: a root such as C:\ on
                                  // the host's / never leads into /proc or another disk.
                                  "--cross-fs=no",
                                  // clamscan prints one line per path as it stands: a line feed
                                  // inside one would forge a line naming another file. Such
                                  // files and folders are left to the built-in engine.
                                  "--exclude-dir=\n", "--exclude=\n"};
    if (location.database) argv.push_back("--database=" + *location.database);
    // Ends the options, so a root that begins with "-" is read as a path.
    argv.emplace_back("--");
    std::size_t given = 0;
    for (const ExternalRoot& root : roots) {
        // The exclusions above concern what clamscan meets on its way; a root with a line feed in
        // its own name has to be left out here.
        if (root.host.find('\n') != std::string::npos) continue;
        argv.push_back(root.host);
        ++given;
    }
    // Without a root clamscan would scan its working folder.
    if (given == 0) return std::vector<EngineHit>{};
    auto run = run_external_engine(runner, argv, cancel, engine_time_limit);
    if (!run) return vd::fail(std::move(run.error()));
    // clamscan exits with 0 when it found nothing and 1 when it found a threat; other codes are
    // errors, and hits printed before one are not returned. A stopped run has no code and goes on
    // to the parsing.
    if (run->exit_code && *run->exit_code != 0 && *run->exit_code != 1) {
        const auto lines = output_lines(run->output);
        // The last line usually holds the reason, so exit code 2 reads "ClamAV terminó con error
        // 2: " followed by that line.
        const std::string_view last = lines.empty() ? std::string_view{} : trim_white_space(lines.back());
        return vd::fail(security_error(Fault::clamav_exit, fmt::format("{}: {}", *run->exit_code, last)).message);
    }
    auto hits = parse_clamscan_output(run->output);
    for (EngineHit& hit : hits) hit.path = clamav_path_to_windows(hit.path, roots, drives);
    return hits;
}

// Reads "key : value" lines and carries the current threat name along, because a threat is printed
// before the files it was found in. Several files after one threat become several hits with the
// same name.
std::vector<EngineHit> parse_defender_output(std::string_view output, std::string_view root) {
    constexpr std::string_view file_prefix = "file:_";
    std::vector<EngineHit> hits;
    std::optional<std::string> threat;
    for (std::string_view line : output_lines(output)) {
        line = trim_white_space(line);
        // Splitting at the first colon keeps the one in a drive letter: "file : C:\a" gives the
        // value "C:\a".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = platform::lower_text(trim_white_space(line.substr(0, colon)));
        std::string_view value = trim_white_space(line.substr(colon + 1));
        if (key == "threat") {
            if (!value.empty()) threat = std::string(value);
        } else if (key == "file" || key == "containerfile") {
            // A file line before the first threat has no name to report it under.
            if (!threat) continue;
            // A line "file:_C:\a" splits into "file" and "_C:\a", so the underscore has to go. The
            // next line handles a value that carries the whole "file:_" prefix itself.
            if (key == "file" && value.starts_with('_')) value.remove_prefix(1);
            if (value.starts_with(file_prefix)) value.remove_prefix(file_prefix.size());
            hits.push_back({std::string(trim_white_space(value)), "Defender." + *threat});
        }
    }
    // A threat was named but no file, so the scanned root stands in for the path and the detection
    // still reaches the user.
    if (hits.empty() && threat) hits.push_back({std::string(root), "Defender." + *threat});
    return hits;
}

EngineResult run_defender(const platform::Runner& runner, const std::string& defender, const std::string& root,
                          const std::atomic<bool>& cancel) {
    // -DisableRemediation makes Defender report what it finds and leave the files as they are.
    const std::vector<std::string> argv{defender, "-Scan", "-ScanType", "3", "-DisableRemediation", "-File", root};
    auto run = run_external_engine(runner, argv, cancel, engine_time_limit);
    if (!run) return vd::fail(std::move(run.error()));
    auto hits = parse_defender_output(run->output, root);
    // Exit code 2 without a readable hit still counts as a detection, under a general name and the
    // root's path. This has to come before the next line, which would return the empty list as if
    // nothing had been found.
    if (run->exit_code == 2 && hits.empty()) return std::vector<EngineHit>{{root, "Defender.amenaza detectada"}};
    if (!run->exit_code || *run->exit_code == 0 || *run->exit_code == 2) return hits;
    return vd::fail(security_error(Fault::defender_exit, std::to_string(*run->exit_code)).message);
}

}  // namespace vd::security
