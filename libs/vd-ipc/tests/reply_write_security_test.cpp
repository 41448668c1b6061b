// The exact text of every security reply kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_goldens.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_goldens;

// Compares security replies, from the full status down to the bare done, with their literal JSON.
// Detections and scan progress are built first and then nested inside the status replies, so one
// case checks several levels of writing at once. Optional fields keep their key and become null
// when absent. The variant is named by `kind`, while `state` inside progress and detections comes
// from separate enums.
TEST(ReplyWrite, Security) {
    // Everything but the stage is left at its default, so this also pins the defaults: idle state,
    // null kind and times, zero counters and no detections.
    ScanProgress idle;
    idle.stage = "Inactivo";
    // The three detections differ in state, so the words detected, quarantined and failed are each
    // written once. Only the second has a hash; the others show `sha256` as null.
    Detection found{"d1", "C:\\x.exe", "EICAR", "yara", {}, 68, 1766000000, DetectionState::detected};
    Detection moved{"d2", "C:\\y.exe", "Troyano", "clamav", "ab12", 1, 2, DetectionState::quarantined};
    Detection stuck{"d3", "C:\\z.exe", "Gusano", "hash", {}, 1, 2, DetectionState::failed};
    ScanProgress running{ScanState::running, ScanKind::custom, 1766000000, {}, 10, 2048,
                         "Analizando", "C:\\Users", {found}, {}};
    // One detection sits inside the progress and two are realtime events, so both lists are
    // checked with the same element layout. The empty braces after `true` are `pack_version`.
    SecurityStatus status{{{"yara", "Reglas", true, "12 reglas"}}, true, {}, 12, 300, 1, running,
                          {moved, stuck}};
    // This piece includes its own braces, so it can be spliced in whole after the `progress` key.
    const std::string idle_progress =
        R"({"state":"idle","kind":null,"started_at":null,"finished_at":null,"files_scanned":0,"bytes_scanned":0,"stage":"Inactivo","current":null,"detections":[],"message":null})";
    // Similar kinds are easily mixed up: `quarantined` reports the outcome of a request as `done`
    // and `failed` lists, while `quarantine_list` describes stored items. In the update replies
    // `version` is a bare number when present and null otherwise, independent of the `updated`
    // flag next to it.
    expect_goldens({
        {Reply{SecurityReply{SecurityStatus{{}, false, {}, 0, 0, 0, idle, {}}}},
         R"({"type":"security","kind":"status","engines":[],"realtime_enabled":false,"pack_version":null,"rules_loaded":0,"hashes_loaded":0,"quarantined":0,"progress":)" +
             idle_progress + R"(,"realtime_events":[]})"},
        {Reply{SecurityReply{status}},
         R"({"type":"security","kind":"status","engines":[{"id":"yara","name":"Reglas","available":true,"detail":"12 reglas"}],"realtime_enabled":true,"pack_version":null,"rules_loaded":12,"hashes_loaded":300,"quarantined":1,"progress":{"state":"running","kind":"custom","started_at":1766000000,"finished_at":null,"files_scanned":10,"bytes_scanned":2048,"stage":"Analizando","current":"C:\\Users","detections":[{"id":"d1","path":"C:\\x.exe","threat":"EICAR","engine":"yara","sha256":null,"size":68,"detected_at":1766000000,"state":"detected"}],"message":null},"realtime_events":[{"id":"d2","path":"C:\\y.exe","threat":"Troyano","engine":"clamav","sha256":"ab12","size":1,"detected_at":2,"state":"quarantined"},{"id":"d3","path":"C:\\z.exe","threat":"Gusano","engine":"hash","sha256":null,"size":1,"detected_at":2,"state":"failed"}]})"},
        {Reply{SecurityReply{PathInfo{"C:\\no", false, false, false, false, "No existe.", "missing"}}},
         R"({"type":"security","kind":"path_info","path":"C:\\no","exists":false,"is_dir":false,"is_file":false,"readable":false,"problem":"No existe.","problem_kind":"missing"})"},
        {Reply{SecurityReply{QuarantineResult{{"d1"}, {{"d2", "En uso"}}}}},
         R"({"type":"security","kind":"quarantined","done":["d1"],"failed":[{"id":"d2","reason":"En uso"}]})"},
        {Reply{SecurityReply{SecurityReply::QuarantineList{{{"q1", "C:\\x.exe", "EICAR", "yara", 68, 5}}}}},
         R"({"type":"security","kind":"quarantine_list","items":[{"id":"q1","original_path":"C:\\x.exe","threat":"EICAR","engine":"yara","size":68,"quarantined_at":5}]})"},
        {Reply{SecurityReply{SecurityReply::Exclusions{}}},
         R"({"type":"security","kind":"exclusions","paths":[]})"},
        {Reply{SecurityReply{SecurityReply::History{{{5, "quarantine", "C:\\x.exe", "EICAR", "yara", "scan"}}}}},
         R"({"type":"security","kind":"history","entries":[{"at":5,"action":"quarantine","path":"C:\\x.exe","threat":"EICAR","engine":"yara","source":"scan"}]})"},
        {Reply{SecurityReply{UpdateResult{false, {}, "Sin novedades."}}},
         R"({"type":"security","kind":"updated","updated":false,"version":null,"message":"Sin novedades."})"},
        {Reply{SecurityReply{UpdateResult{true, 20261218, "Actualizado."}}},
         R"({"type":"security","kind":"updated","updated":true,"version":20261218,"message":"Actualizado."})"},
        {Reply{SecurityReply{SecurityReply::Done{}}}, R"({"type":"security","kind":"done"})"},
    });
}

}  // namespace
}  // namespace vd::ipc
