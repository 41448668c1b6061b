// The exact text of every recovery and uninstaller reply kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_goldens.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_goldens;

// Compares recovery and uninstaller replies with the literal JSON they must produce. In each reply
// `type` names the family and `kind` the variant, and the variant's own fields follow at the same
// level, or under `items` where it is a list. The golden helper writes each reply separately, so
// cases do not depend on one another. Accented text stays as plain UTF-8, and absent optionals are
// written as null.
TEST(ReplyWrite, Recovery) {
    RestoreSummary summary{"E:\\rescate", {{"r1", "E:\\rescate\\a.jpg", 100}}, {{"r2", "Dañado"}}, 100};
    // The fragment has no enclosing braces because it is used in two places: directly after `kind`
    // in the restored reply, and wrapped in braces under `restore` in the finished status. Both
    // must list the same fields in the same order.
    const std::string summary_text =
        R"("dest":"E:\\rescate","files":[{"id":"r1","path":"E:\\rescate\\a.jpg","size":100}],"failed":[{"id":"r2","reason":"Dañado"}],"bytes":100)";
    // A default status is a complete reply, with phase idle, null mode and restore, and an empty
    // notes list. Numbers are passed through as held: the negative `deleted` and `mtime` keep
    // their sign, and an `intact_pct` of 255 is not clamped to 100. The disk size 512110190592
    // needs more than 32 bits.
    expect_goldens({
        {Reply{RecoverReply{RecoverReply::Volumes{{{"C", "Sistema", "NTFS", 512, 128, "fixed"}}}}},
         R"({"type":"recover","kind":"volumes","items":[{"letter":"C","label":"Sistema","fs":"NTFS","total":512,"free":128,"kind":"fixed"}]})"},
        {Reply{RecoverReply{RecoverReply::Disks{{{0, 512110190592ull}}}}},
         R"({"type":"recover","kind":"disks","items":[{"number":0,"size":512110190592}]})"},
        {Reply{RecoverReply{RecoverReply::Bin{{{"$R1", "a.txt", "C:\\a.txt", 5, {}, false},
                                               {"$R2", "viejo", "C:\\viejo", 0, -86400, true}}}}},
         R"({"type":"recover","kind":"bin","items":[{"id":"$R1","name":"a.txt","original_path":"C:\\a.txt","size":5,"deleted":null,"is_dir":false},{"id":"$R2","name":"viejo","original_path":"C:\\viejo","size":0,"deleted":-86400,"is_dir":true}]})"},
        {Reply{RecoverReply{summary}}, R"({"type":"recover","kind":"restored",)" + summary_text + "}"},
        {Reply{RecoverReply{RecoverStatus{}}},
         R"({"type":"recover","kind":"status","phase":"idle","mode":null,"source_label":"","done":0,"total":0,"found":0,"message":"","restore":null,"notes":[]})"},
        {Reply{RecoverReply{RecoverStatus{RecoverPhase::done, RecoverMode::deep, "Disco 0", 10, 10, 3,
                                          "Listo", summary, {"Aviso"}}}},
         R"({"type":"recover","kind":"status","phase":"done","mode":"deep","source_label":"Disco 0","done":10,"total":10,"found":3,"message":"Listo","restore":{)" +
             summary_text + R"(},"notes":["Aviso"]})"},
        {Reply{RecoverReply{RecoverReply::Results{1, {{"m1", "a.jpg", "C:\\a.jpg", 9, -1, "good", 255, "Imágenes", {}}}}}},
         R"({"type":"recover","kind":"results","total":1,"items":[{"id":"m1","name":"a.jpg","path":"C:\\a.jpg","size":9,"mtime":-1,"health":"good","intact_pct":255,"category":"Imágenes","note":null}]})"},
        {Reply{RecoverReply{RecoverReply::Partitions{{{1048576, 2048, "NTFS", false, true, "Partición 1"}}}}},
         R"({"type":"recover","kind":"partitions","items":[{"offset":1048576,"size":2048,"fs":"NTFS","in_table":false,"from_backup":true,"name":"Partición 1"}]})"},
        {Reply{RecoverReply{PreviewDto{"text", "hola", ""}}},
         R"({"type":"recover","kind":"preview","format":"text","data":"hola","note":""})"},
        {Reply{RecoverReply{RecoverReply::Done{}}}, R"({"type":"recover","kind":"done"})"},
    });
}

// A leftover item has a `kind` of its own, nested inside `items`, so it does not clash with the
// `kind` of the reply. The two removal cases mirror each other: one has a removed id, no failures
// and no backup directory, giving [] and null; the other has a failure and a directory. A failed
// removal carries its `target` as well as `id` and `reason`, unlike a failed restore, which has
// only the last two.
TEST(ReplyWrite, Uninstall) {
    expect_goldens({
        {Reply{UninstallReply{UninstallReply::Apps{{{"hklm:foo", "Foo", "Foo SA", "1.0", {}, {}, {},
                                                     "machine", true, false}}}}},
         R"({"type":"uninstall","kind":"apps","items":[{"id":"hklm:foo","name":"Foo","publisher":"Foo SA","version":"1.0","install_location":null,"size_kb":null,"install_date":null,"scope":"machine","has_uninstaller":true,"has_quiet":false}]})"},
        {Reply{UninstallReply{CommandDto{"Foo", "C:\\Foo\\unins.exe", "/S"}}},
         R"({"type":"uninstall","kind":"command","app_name":"Foo","program":"C:\\Foo\\unins.exe","args":"/S"})"},
        {Reply{UninstallReply{LeftoversDto{"Foo", false, {{"l1", "registry_value", "HKCU\\Software\\Foo", {}, "high", 0, "Registro", "Clave del programa"}}}}},
         R"({"type":"uninstall","kind":"leftovers","app_name":"Foo","still_installed":false,"items":[{"id":"l1","kind":"registry_value","target":"HKCU\\Software\\Foo","value_name":null,"confidence":"high","size":0,"category":"Registro","why":"Clave del programa"}]})"},
        {Reply{UninstallReply{RemoveSummary{{"l1"}, {}, 0, {}}}},
         R"({"type":"uninstall","kind":"removed","removed":["l1"],"failed":[],"bytes_freed":0,"registry_backup_dir":null})"},
        {Reply{UninstallReply{RemoveSummary{{}, {{"l2", "C:\\Foo", "En uso"}}, 10, "C:\\data\\registry-backups\\1"}}},
         R"({"type":"uninstall","kind":"removed","removed":[],"failed":[{"id":"l2","target":"C:\\Foo","reason":"En uso"}],"bytes_freed":10,"registry_backup_dir":"C:\\data\\registry-backups\\1"})"},
    });
}

}  // namespace
}  // namespace vd::ipc
