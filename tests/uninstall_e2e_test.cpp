// The uninstaller end to end: the service program in console mode on a
// private socket and data folder, maintaining a generated installation whose
// hives hold applications; a root client lists them, searches one's
// leftovers and removes them, and the backup is on disk afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/test/installation.hpp"
#include "vd/test/service_process.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd {
namespace {

namespace fs = std::filesystem;
using ipc::Reply;
using U = ipc::UninstallCall;
using Op = decltype(U::value);
using platform::RegValue;
using Builder = test::InstallationBuilder;

// The service in console mode on the generated installation.
class Service : public test::ServiceProcess {
public:
    // The program to run is named by a macro defined outside this source, so the build decides
    // which binary is tested.
    Service(const fs::path& root, const fs::path& drive_c) : ServiceProcess(VD_SERVICE_PROGRAM, root, drive_c) {}
    using ServiceProcess::call;
    // An overload declared here hides the base's call(ipc::Call), so the using-declaration above
    // is needed for the inner call to resolve. The operation is wrapped twice, first as an
    // uninstall call and then as a general one.
    Reply call(Op op) { return call(ipc::Call{U{std::move(op)}}); }
};

// Null when the reply is not an uninstall reply, and also when it is one holding another
// alternative. The pointer leads into `reply`, so callers keep the reply in a named variable for
// as long as they use the payload.
template <class T>
const T* payload(const Reply& reply) {
    const auto* u = std::get_if<ipc::UninstallReply>(&reply.value);
    return u ? std::get_if<T>(&u->value) : nullptr;
}
// Empty for a reply that is no error, so a blank message on a failed assertion means an answer of
// an unexpected kind.
std::string error_text(const Reply& reply) {
    const auto* e = std::get_if<Reply::Error>(&reply.value);
    return e ? e->code + ": " + e->message : std::string();
}

TEST(UninstallEndToEnd, ListSearchRemoveAndBackup) {
    // Peer credentials decide elevation: only a root client of a root service gets this far.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempDir root;
    Builder c;
    const std::string sid = "S-1-5-21-7-7-7-1001";
    c.add_user(sid, "ana");
    c.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid),
          RegValue::expand_sz("ProfileImagePath", "C:\\Users\\ana"));
    const std::string machine = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    c.set(Builder::hklm(machine + "Zenit"), RegValue::sz("DisplayName", "Zenit Painter"));
    c.set(Builder::hklm(machine + "Zenit"), RegValue::sz("UninstallString", "\"C:\\Zenit\\unins.exe\" /S"));
    // Old Tool sits in the 32-bit view of the machine hive and Chat in the user's own hive, so the
    // three applications come from three different places.
    c.set(Builder::hklm("SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old"),
          RegValue::sz("DisplayName", "Old Tool"));
    c.set(Builder::hku(sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Chat"),
          RegValue::sz("DisplayName", "Chat"));
    // This key and the folder below carry the display name, not the uninstall key's name "Zenit";
    // both must turn up as leftovers.
    c.set(Builder::hklm("SOFTWARE\\Zenit Painter"), RegValue::sz("Theme", "dark"));
    c.file("Users/ana/AppData/Roaming/Zenit Painter/prefs.ini", 120);

    // Started only after the hives and files are filled. Being declared last it is destroyed
    // first, so the process ends before the folders it works on are removed.
    Service service(root.path(), c.root());
    ASSERT_TRUE(service.connect());

    const Reply list = service.call(U::List{});
    const auto* apps = payload<ipc::UninstallReply::Apps>(list);
    ASSERT_NE(apps, nullptr) << error_text(list);
    std::string names;
    for (const auto& a : apps->items) names += a.name + ";";
    // An assertion, since the indexing below needs three items; the joined names show what was
    // listed when the count is off. The expected order is by name, not the order in which the
    // entries were written.
    ASSERT_EQ(apps->items.size(), 3u) << names;
    EXPECT_EQ(apps->items[0].name, "Chat");
    EXPECT_EQ(apps->items[0].scope, "user");
    EXPECT_EQ(apps->items[1].name, "Old Tool");
    EXPECT_EQ(apps->items[2].name, "Zenit Painter");
    EXPECT_EQ(apps->items[2].id, "6e772bb895c8700a");  // of hklm\software\microsoft\...\uninstall\zenit

    const Reply command = service.call(U::Command{apps->items[2].id, false});
    const auto* cmd = payload<ipc::CommandDto>(command);
    ASSERT_NE(cmd, nullptr) << error_text(command);
    // The UninstallString is split at its quotes: the program loses them, and the arguments lose
    // the space in front.
    EXPECT_EQ(cmd->program, "C:\\Zenit\\unins.exe");
    EXPECT_EQ(cmd->args, "/S");

    const Reply found = service.call(U::Leftovers{apps->items[2].id});
    const auto* leftovers = payload<ipc::LeftoversDto>(found);
    ASSERT_NE(leftovers, nullptr) << error_text(found);
    std::vector<std::string> ids, targets;
    for (const auto& item : leftovers->items) {
        ids.push_back(item.id);
        targets.push_back(item.target);
    }
    // Compares order as well as content: the folder comes before the two keys. The folder itself
    // is the target, not the prefs.ini inside it.
    EXPECT_EQ(targets, (std::vector<std::string>{"C:\\Users\\ana\\AppData\\Roaming\\Zenit Painter",
                                                 "HKLM\\" + machine + "Zenit", "HKLM\\SOFTWARE\\Zenit Painter"}));

    const Reply removed = service.call(U::Remove{ids});
    const auto* summary = payload<ipc::RemoveSummary>(removed);
    ASSERT_NE(summary, nullptr) << error_text(removed);
    // Holds only if each requested item was removed and is reported in the order asked.
    EXPECT_EQ(summary->removed, ids);
    // The 120 bytes of prefs.ini; the two registry keys add nothing.
    EXPECT_EQ(summary->bytes_freed, 120u);
    const fs::path backups = root.path() / "data" / "uninstall" / "registry-backups";
    EXPECT_EQ(summary->registry_backup_dir, backups.string());
    std::size_t files = 0;
    // The comparison counts as 1 or 0, so files with other extensions are passed over.
    for (const auto& e : fs::directory_iterator(backups)) files += e.path().extension() == ".reg";
    // Three targets were removed but only two are registry keys, each with its own backup file.
    EXPECT_EQ(files, 2u);
    EXPECT_FALSE(fs::exists(c.host("Users/ana/AppData/Roaming/Zenit Painter")));

    // The entry is gone from the list, and its leftovers are still known by id.
    const Reply again = service.call(U::List{});
    ASSERT_NE(payload<ipc::UninstallReply::Apps>(again), nullptr);
    EXPECT_EQ(payload<ipc::UninstallReply::Apps>(again)->items.size(), 2u);
    // `apps` still points into the first list reply, which is why the id of an entry no longer
    // listed can be used here.
    const Reply after = service.call(U::Leftovers{apps->items[2].id});
    ASSERT_NE(payload<ipc::LeftoversDto>(after), nullptr) << error_text(after);
    EXPECT_FALSE(payload<ipc::LeftoversDto>(after)->still_installed);
    EXPECT_TRUE(payload<ipc::LeftoversDto>(after)->items.empty());
}

}  // namespace
}  // namespace vd
