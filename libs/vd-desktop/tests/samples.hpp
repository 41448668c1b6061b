/*
 * Builds reply values in memory for the tests to write, read back and compare. Small builders make
 * one record each; most take a flag that fills or clears the optional fields, and sample_replies
 * calls them and wraps the results as replies. The string and the integer limits at the top are
 * used by the request tests too. Nothing is shared between calls but these constants, so a test
 * may change the values it gets. Most records are initialised by position, so reordering fields in
 * the reply header means reordering them here.
 */
#pragma once
// Replies the service may send, every alternative of every union, each
// record once with its optional fields present and once absent, and the
// integer and float limits. Shared by the reading, result and diagnostic tests.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vd/ipc/reply.hpp"

namespace vd::desktop::testing {

// One string for the hard parts of JSON text: backslashes, quotes, a tab and two other control
// characters that need escapes, 0x7f and a slash that do not, and ñ and €, which take more than
// one byte in UTF-8. A hex escape takes in as many hex digits as follow it, so do not put a digit
// or a letter from a to f right behind \x1f or \x7f.
inline const std::string tricky = "C:\\Users\\ana \"ñ\" \t\x01\x1f€/\x7f";
// This limit and the signed 64-bit ones below cannot pass through a double and stay exact in
// general, because a double holds whole numbers without gaps only up to 2^53.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

using namespace vd::ipc;

// The flag switches the optional string and the state together. The tricky text and the two
// numbers, the largest value and 0, are the same in both forms.
inline Detection detection(bool full) {
    return Detection{tricky, "C:\\x.exe", "EICAR", "clamav",
                     full ? std::optional<std::string>("ab12") : std::nullopt, u64_max, 0,
                     full ? DetectionState::failed : DetectionState::detected};
}

inline SecurityStatus security_status(bool full) {
    // Fields not assigned below keep their defaults, which is how the short form leaves the kind,
    // the times and the detections unset.
    ScanProgress p;
    p.state = full ? ScanState::running : ScanState::idle;
    if (full) {
        p.kind = ScanKind::custom;
        p.started_at = 1;
        p.finished_at = u64_max;
        p.current = tricky;
        p.message = "Análisis";
        p.detections = {detection(true), detection(false)};
    }
    // Set outside the block, so the idle form carries a large count too.
    p.files_scanned = u64_max;
    p.stage = "quick";
    // Both arms of the last conditional need the same type, and a bare {} cannot be an arm, hence
    // the spelled-out empty vector.
    return SecurityStatus{{EngineInfo{"clamav", "ClamAV", true, ""}}, full,
                          full ? std::optional<std::uint64_t>(u64_max) : std::nullopt,
                          u32_max, 0, 3, p, full ? std::vector{detection(true)}
                                                 : std::vector<Detection>{}};
}

// Has no flag because it serves in two places: as a recover reply of its own and as the optional
// summary inside recover_status(true).
inline RestoreSummary restore_summary() {
    return RestoreSummary{"E:\\Rescate", {RestoredFile{"1", "E:\\a.txt", u64_max}},
                          {RestoreFailure{"2", tricky}}, 0};
}

// The short form leaves mode, restore and notes at their defaults and has an empty message. That
// shows an empty string staying apart from an absent value.
inline RecoverStatus recover_status(bool full) {
    RecoverStatus s;
    s.phase = full ? RecoverPhase::failed : RecoverPhase::idle;
    if (full) {
        s.mode = RecoverMode::partitions;
        s.restore = restore_summary();
        s.notes = {"uno", tricky};
    }
    s.source_label = "C:";
    s.done = u64_max;
    s.found = u32_max;
    s.message = full ? tricky : "";
    return s;
}

inline RecoverItem recover_item(bool full) {
    return RecoverItem{"7", "foto.jpg", "C:\\Fotos\\foto.jpg", u64_max,
                       full ? std::optional<std::int64_t>(i64_min) : std::nullopt, "good", 255,
                       "image", full ? std::optional<std::string>(tricky) : std::nullopt};
}

// The last two flags are opposites in both forms. If a writer or reader swapped them, the record
// would come back different; with equal flags the swap would not show.
inline AppDto app(bool full) {
    AppDto a{"{A}", "App", "Pub", "1.0", std::nullopt, std::nullopt, std::nullopt, "machine",
             full, !full};
    if (full) {
        a.install_location = "C:\\Program Files\\App";
        a.size_kb = u64_max;
        a.install_date = "20240101";
    }
    return a;
}

// The full form has a present 0 as its optional number, the short one has none, so a reader that
// took 0 for absent would fail.
inline OpRecord op_record(bool full) {
    return OpRecord{"op-1", u64_max, full ? std::optional<std::uint64_t>(0) : std::nullopt,
                    "clean", "run", "ok", tricky,
                    full ? std::optional<std::string>("fallo") : std::nullopt,
                    full ? std::optional<std::string>("C:\\") : std::nullopt};
}

// The response tests check that each alternative of Reply, and of four of its nested unions,
// occurs here. Removing the last sample of one makes them fail, and a new alternative needs a new
// line.
inline std::vector<Reply> sample_replies() {
    std::vector<Reply> r;
    // The type of the argument picks the alternative of Reply, so each call must name its type; a
    // bare braced list could not be deduced. The payload is taken by value and moved in.
    auto add = [&](auto payload) { r.push_back(Reply{std::move(payload)}); };
    add(Reply::Pong{});
    add(ServiceStatus{"0.1.0", u64_max, true});
    add(ServiceStatus{"", 0, false});
    add(CleanScan{});
    add(CleanScan{{CleanCategory{"temp", "Temporales", tricky, CleanTier::deep, false, u64_max, 0,
                                 1, {"C:\\Temp"}, {}}}});
    add(CleanRunResult{{CleanOutcome{"temp", "Temporales", 1, u64_max, 0, 2, 3}}, 4, u64_max});
    // The optional number before the recommendations is absent here, 7 in the next sample and 0 in
    // the one after. The three recommendations cover an action with data, an action without and no
    // action.
    add(SystemSummary{12.5f, u32_max, u64_max, 0, 1, 2, 3, u32_max,
                      {DiskInfo{"C:", u64_max, 0}}, std::nullopt,
                      {Recommendation{"r1", Severity::warn, tricky,
                                      SuggestionAction{SuggestionAction::Goto{"clean"}}},
                       Recommendation{"r2", Severity::info, "x",
                                      SuggestionAction{SuggestionAction::Apply{}}},
                       Recommendation{"r3", Severity::info, "y", std::nullopt}}});
    // The largest float and, on the next line, the smallest positive one. Both must come back
    // exactly, so the text needs enough digits and a working exponent.
    add(SystemSummary{std::numeric_limits<float>::max(), 0, 0, 0, 0, 0, 0, 0, {}, 7, {}});
    add(SystemSummary{std::numeric_limits<float>::denorm_min(), 0, 0, 0, 0, 0, 0, 0, {}, 0, {}});
    add(OptimizeReport{{ReportItem{"a", true, tricky}}, u64_max});
    // An absent optional flag beside a present false, which must not be read as the same thing.
    add(StartupList{{StartupEntry{"s1", "Run", "C:\\a.exe /x", StartupScope::machine, "HKLM",
                                  true, std::nullopt},
                     StartupEntry{"s2", "Run", "", StartupScope::user, "HKCU", false, false}}});
    add(ProcessList{{ProcessInfo{u32_max, u64_max, tricky, u64_max, 100.0f, true},
                     ProcessInfo{0, 0, "", 0, -0.0f, false},
                     ProcessInfo{1, 2, "x", 3, 1e-7f, false}}});
    add(AdvancedState{{PowerPlan{"381b4222-f694-41f0-9685-ff5bb260df2e", "Equilibrado", true}},
                      true, u64_max});
    add(AdvancedState{{}, std::nullopt, std::nullopt});
    add(SecurityReply{security_status(true)});
    add(SecurityReply{security_status(false)});
    add(SecurityReply{PathInfo{tricky, true, false, true, true, "denied", "access"}});
    add(SecurityReply{PathInfo{"C:\\", false, false, false, false, std::nullopt, std::nullopt}});
    add(SecurityReply{QuarantineResult{{"a", "b"}, {QuarantineFailure{"c", tricky}}}});
    add(SecurityReply{SecurityReply::QuarantineList{
        {QuarantineItem{"q1", tricky, "EICAR", "clamav", u64_max, 0}}}});
    add(SecurityReply{SecurityReply::Exclusions{{"C:\\Datos", tricky}}});
    add(SecurityReply{SecurityReply::Exclusions{}});
    add(SecurityReply{SecurityReply::History{{HistoryEntry{u64_max, "quarantine", tricky, "t",
                                                           "e", "realtime"}}}});
    add(SecurityReply{UpdateResult{true, u64_max, "ok"}});
    add(SecurityReply{UpdateResult{false, std::nullopt, ""}});
    add(SecurityReply{SecurityReply::Done{}});
    add(RecoverReply{RecoverReply::Volumes{{VolumeDto{"C:", "Sistema", "NTFS", u64_max, 0,
                                                      "fixed"}}}});
    add(RecoverReply{RecoverReply::Disks{{DiskDto{u32_max, u64_max}}}});
    // The signed optional takes its lowest value, no value and its highest value in turn.
    add(RecoverReply{RecoverReply::Bin{{BinItemDto{"$R1", "a.txt", tricky, 1, i64_min, true},
                                        BinItemDto{"$R2", "b", "C:\\b", 0, std::nullopt, false},
                                        BinItemDto{"$R3", "c", "C:\\c", 0, i64_max, false}}}});
    add(RecoverReply{restore_summary()});
    add(RecoverReply{recover_status(true)});
    add(RecoverReply{recover_status(false)});
    add(RecoverReply{RecoverReply::Results{u32_max, {recover_item(true), recover_item(false)}}});
    add(RecoverReply{RecoverReply::Partitions{{PartitionDto{u64_max, 0, "NTFS", true, false,
                                                            tricky}}}});
    add(RecoverReply{PreviewDto{"text", tricky, ""}});
    add(RecoverReply{RecoverReply::Done{}});
    add(UninstallReply{UninstallReply::Apps{{app(true), app(false)}}});
    add(UninstallReply{CommandDto{"App", "C:\\u.exe", "/S \"x\""}});
    add(UninstallReply{LeftoversDto{"App", true,
                                    {LeftoverDto{"l1", "file", "C:\\x", std::nullopt, "high",
                                                 u64_max, "files", tricky},
                                     LeftoverDto{"l2", "value", "HKCU\\x", "v", "low", 0, "reg",
                                                 ""}}}});
    add(UninstallReply{RemoveSummary{{"l1"}, {RemoveFailure{"l2", "C:\\x", tricky}}, u64_max,
                                     "C:\\Backup"}});
    add(UninstallReply{RemoveSummary{{}, {}, 0, std::nullopt}});
    add(SupportReply{"{\"tickets\":[{\"id\":1}]}", "https://soporte.example"});
    add(ManageState{ManageSettings{true, false, u32_max}, u64_max,
                    {ManageLog{u64_max, "clean", true, tricky}}});
    add(ManageState{ManageSettings{}, std::nullopt, {}});
    add(HistoryReply{OpPage{u32_max, {op_record(true), op_record(false)}}});
    add(HistoryReply{op_record(true)});
    add(HistoryReply{HistoryReply::Done{}});
    // The second drive has no file system name, so a list with mixed presence is covered inside
    // one reply.
    AboutInfo full{"PC-ANA", "Windows 11", "10.0", "22631", "x64", "ana", "Ryzen", u32_max,
                   u64_max, 0,
                   {DriveInfo{"C:", "NTFS", u64_max, 0, false},
                    DriveInfo{"E:", std::nullopt, 1, 2, true}},
                   "0.1.0", "0.1.0", u64_max, true, false,
                   {ServiceItem{"clamav", "running", tricky}}, u64_max, 0};
    add(full);
    // Names only the two versions and leaves the rest at their defaults. Designated initialisers
    // must follow the order in which the fields are declared.
    add(AboutInfo{.app_version = "0.1.0", .service_version = "0.1.0"});
    add(ServerStatus{true, "https://x", "settings", true, "ok", tricky, u64_max, u64_max});
    add(ServerStatus{false, std::nullopt, "none", std::nullopt, "unset", "", std::nullopt, 0});
    add(Reply::Done{});
    add(Reply::Error{"needs_admin", "Se necesitan permisos de administrador."});
    return r;
}

}  // namespace vd::desktop::testing
