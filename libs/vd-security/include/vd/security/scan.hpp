#pragma once
// Scanning one file with the service's own engine, and the bookkeeping of
// what a scan found: every hit becomes one Detection of the running scan,
// and hits of several engines on one path merge into one record.
//
// A file is read at most once: its content goes through the YARA rules and,
// when needed, SHA-256 from the same buffer. Reading stops at once when the
// scan's cancel flag is set, so one large file never holds a cancelled scan.
// Nothing here follows a link: a file is opened relative to its folder with
// O_NOFOLLOW and must still be a regular file once open.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/ipc/security_records.hpp"
#include "vd/platform/paths.hpp"
#include "vd/security/engine.hpp"
#include "vd/security/external.hpp"
#include "vd/security/settings.hpp"
#include "vd/security/state.hpp"

namespace vd::security {

struct ScanOutcome {
    enum Kind : std::uint8_t {
        Clean,     // read, nothing found
        Skipped,   // not read: outside the size window, or left out by the extension filter
        Error,     // could not be read, scanned or hashed (the text is dropped)
        Detected,  // a hit
    };
    Kind kind = Clean;
    std::string threat;                 // Detected only
    std::optional<std::string> sha256;  // Detected only; absent when hashing failed
    friend bool operator==(const ScanOutcome&, const ScanOutcome&) = default;
};

// Larger files are read by a filtered scan only with one of these extensions
// (compared after turning A-Z into a-z).
inline constexpr std::array<std::string_view, 34> SCAN_EXTENSIONS{
    "exe", "dll", "sys", "scr", "com",  "pif",  "cpl",  "ocx",  "drv",  "bat",  "cmd",  "ps1",
    "psm1", "vbs", "vbe", "js",  "jse",  "wsf",  "wsh",  "hta",  "msi",  "msp",  "jar",  "lnk",
    "reg", "inf", "docm", "xlsm", "pptm", "dotm", "xlam", "rtf", "iso", "img"};
inline constexpr std::uint64_t scan_size_limit = 268'435'456;  // 256 MiB, that size included
inline constexpr std::uint64_t filter_free_size = 65'536;      // never left out by the filter

// Whether a file of `size` bytes named `name` (its last path component) is
// read at all; `filter` is on for quick and full scans and real-time checks.
bool scan_wants(std::string_view name, std::uint64_t size, bool filter);

// Scans files one after another with one engine, reusing its read buffer.
// The engine and the flag must outlive the scanner. Not shared between threads.
class FileScanner {
public:
    explicit FileScanner(const ScanEngine& engine, const std::atomic<bool>* cancel = nullptr);
    ~FileScanner();
    FileScanner(const FileScanner&) = delete;
    FileScanner& operator=(const FileScanner&) = delete;

    // The file `name` inside the open folder `dir_fd`; `size` is what the
    // caller read from its metadata.
    ScanOutcome scan_at(int dir_fd, const char* name, std::uint64_t size, bool filter);
    // A host path (its last component is opened without following a link).
    ScanOutcome scan_path(const std::string& host_path, std::uint64_t size, bool filter);

private:
    ScanOutcome scan_open(int fd, std::uint64_t size);

    const ScanEngine& engine_;
    const std::atomic<bool>* cancel_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t capacity_ = 0;
};

// One file with its own scanner: the built-in rules first, then (only when
// they found nothing and the pack has hashes) the pack's SHA-256 table.
ScanOutcome scan_one_file(const ScanEngine& engine, const std::string& host_path, std::uint64_t size, bool filter);

// The first 32 lower-case hex digits of SHA-256(path "\n" threat): the same
// file and threat give the same id in every scan and in real-time protection.
std::string detection_id(std::string_view path, std::string_view threat);

// Whole seconds since 1970 from the system clock; 0 when it reads earlier.
std::uint64_t unix_now() noexcept;

// Records a hit under the status lock: a new Detection at the end, or, for a
// path already reported (compared byte for byte), the engine id joined with
// ", " when it is new there and the sha256 filled in when it was missing.
// `seen`, when given, is the file the hit was found on; the first one given
// for a detection is kept for the quarantine.
void add_finding(ScanStatus& status, std::string_view path, std::string_view threat, std::string_view engine,
                 const std::optional<std::string>& sha256, std::uint64_t size,
                 const platform::SeenEntry* seen = nullptr);

// The files a scan's walk saw, to hold external engines to them: an engine's
// path counts only when it names exactly one of these (same text, and the
// file reached there is still the one the walk saw). Kept compact: a hash of
// the path text and the identity, and the whole seen entry only for the rare
// paths whose text cannot be followed back (escaped names).
class WalkedFiles {
public:
    // A file whose path text follows back to it (every name plain).
    void add(std::string_view path, dev_t dev, ino_t ino);
    // A file with an escaped name on its path: kept whole.
    void add_special(std::string_view path, platform::SeenEntry seen);
    // The seen entry of `path`, or none when the walk did not see it there.
    std::optional<platform::SeenEntry> find(std::string_view path, const platform::DriveMap& drives) const;
    bool empty() const noexcept { return ids_.empty(); }

private:
    struct Id {
        dev_t dev;
        ino_t ino;
        std::size_t special;  // index into special_ + 1, or 0
    };
    std::unordered_map<std::uint64_t, Id> ids_;
    std::vector<platform::SeenEntry> special_;
};

// An external engine's result: an error becomes the note "{name}: {text}";
// hits on excluded paths are dropped, the others recorded with no sha256 and
// the file's size (0 when it cannot be read through the drive map).
// With `walked`, a hit on a path the walk did not see there is not recorded:
// it becomes the note "{name}: resultado descartado, no es un archivo analizado: {path}".
void add_external_findings(const ExclusionKeys& exclusions, ScanStatus& status, std::vector<std::string>& notes,
                           std::string_view name, std::string_view id, const EngineResult& result,
                           const platform::DriveMap& drives, const WalkedFiles* walked = nullptr);

// A copy of the detections, taken under the status lock.
std::vector<vd::ipc::Detection> clone_findings(const ScanStatus& status);

}  // namespace vd::security
