// The uninstall calls through the service: the elevation guard in front of
// every operation, each operation's reply kind, and the history record of a
// removal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "vd/platform/hive_builder.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Reply;
using U = ipc::UninstallCall;
using testing::ServiceFixture;

const ipc::ClientInfo kUser{.elevated = false, .uid = 1000, .pid = 1};
const ipc::ClientInfo kAdmin{.elevated = true, .uid = 0, .pid = 1};

const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }
// Empty for a reply that is no error, so the same call can be compared with a code or printed as
// the reason of a failed assertion.
std::string code_of(const Reply& reply) { return error_of(reply) ? error_of(reply)->code : std::string(); }

const ipc::UninstallReply* uninstall_of(const Reply& reply) { return std::get_if<ipc::UninstallReply>(&reply.value); }

// Replaces the service's own elevation probe with a fixed answer, so the result does not depend on
// the rights the tests run with. The value is captured by copy because the inner function is
// called after this one has returned.
ServiceFixture service_with_rights(bool elevated) {
    return ServiceFixture([elevated](ServiceSetup& setup) { setup.service_elevated = [elevated] { return elevated; }; });
}

TEST(UninstallCalls, EveryOperationNeedsAnElevatedClientOfAnElevatedService) {
    // The ids and names need not exist: each call is expected to be turned away before its content
    // matters.
    const Call calls[] = {
        Call{U{U::List{}}},
        Call{U{U::Command{"0000000000000000", false}}},
        Call{U{U::Leftovers{"0000000000000000"}}},
        Call{U{U::LeftoversByName{"Zenit Painter"}}},
        Call{U{U::Remove{{"x"}}}},
    };
    for (bool service_elevated : {false, true}) {
        auto f = service_with_rights(service_elevated);
        for (const Call& call : calls) {
            // Position of the operation in the variant, printed to tell which of the calls failed.
            const auto index = std::get<U>(call.value).value.index();
            EXPECT_EQ(code_of(f.call(call, kUser)), "needs_admin") << index;
            // The ordinary client is told needs_admin in both rounds; the service's own lack of
            // rights is reported to an elevated client. The pair where both are elevated is left
            // to the next test.
            if (!service_elevated) EXPECT_EQ(code_of(f.call(call, kAdmin)), "service_not_elevated") << index;
        }
    }
}

TEST(UninstallCalls, ListSearchAndRemoveThroughTheService) {
    auto f = service_with_rights(true);
    const fs::path config = f.drive_c() / "Windows" / "System32" / "config";
    // The hive file has to be in place before the registry values are set in it.
    fs::create_directories(config);
    ASSERT_TRUE(platform::write_empty_hive((config / "SOFTWARE").string()));
    auto& registry = f.state->installation->registry();
    const platform::RegKey entry{platform::RegRoot::local_machine,
                                 "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZP"};
    // The first value creates the key; the second can then do without KeyCreate::create.
    ASSERT_TRUE(registry.set_value(entry, platform::RegValue::sz("DisplayName", "Zenit Painter"), platform::KeyCreate::create));
    ASSERT_TRUE(registry.set_value(entry, platform::RegValue::sz("UninstallString", "C:\\ZP\\unins.exe /S")));
    f.put_file(f.drive_c() / "ProgramData" / "Zenit Painter" / "cache.bin", 300);

    auto list = f.call(Call{U{U::List{}}}, kAdmin);
    ASSERT_NE(uninstall_of(list), nullptr) << code_of(list);
    const auto& apps = std::get<ipc::UninstallReply::Apps>(uninstall_of(list)->value).items;
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].name, "Zenit Painter");
    EXPECT_EQ(apps[0].scope, "machine");

    auto command = f.call(Call{U{U::Command{apps[0].id, true}}}, kAdmin);
    ASSERT_NE(uninstall_of(command), nullptr) << code_of(command);
    EXPECT_EQ(std::get<ipc::CommandDto>(uninstall_of(command)->value),
              (ipc::CommandDto{"Zenit Painter", "C:\\ZP\\unins.exe", "/S"}));

    // This has to come before the search below: with no search done there is nothing to remove
    // from, hence no_scan. The refusal also becomes the first history record checked at the end.
    EXPECT_EQ(code_of(f.call(Call{U{U::Remove{{"x"}}}}, kAdmin)), "no_scan");
    EXPECT_EQ(code_of(f.call(Call{U{U::Leftovers{"ffffffffffffffff"}}}, kAdmin)), "not_found");
    EXPECT_EQ(code_of(f.call(Call{U{U::LeftoversByName{"hp"}}}, kAdmin)), "bad_request");

    auto found = f.call(Call{U{U::Leftovers{apps[0].id}}}, kAdmin);
    ASSERT_NE(uninstall_of(found), nullptr) << code_of(found);
    const auto& leftovers = std::get<ipc::LeftoversDto>(uninstall_of(found)->value);
    EXPECT_TRUE(leftovers.still_installed);
    std::vector<std::string> ids;
    for (const auto& item : leftovers.items) ids.push_back(item.id);
    ASSERT_EQ(ids.size(), 2u);  // the folder and the Uninstall entry

    auto removed = f.call(Call{U{U::Remove{ids}}}, kAdmin);
    ASSERT_NE(uninstall_of(removed), nullptr) << code_of(removed);
    const auto& summary = std::get<ipc::RemoveSummary>(uninstall_of(removed)->value);
    // The ids come back in the order they were sent, and the 300 bytes are those of cache.bin, so
    // the registry entry adds nothing to the figure.
    EXPECT_EQ(summary.removed, ids);
    EXPECT_EQ(summary.bytes_freed, 300u);
    EXPECT_EQ(summary.registry_backup_dir, (f.data_dir() / "uninstall" / "registry-backups").string());
    EXPECT_FALSE(fs::exists(f.drive_c() / "ProgramData" / "Zenit Painter"));
    // value_or(true) turns a failed lookup into a test failure instead of reading it as a missing
    // key.
    EXPECT_FALSE(registry.key_exists(entry).value_or(true));

    const auto records = f.state->history->snapshot();
    ASSERT_EQ(records.size(), 2u);  // only removals are recorded, the refused one included
    EXPECT_EQ(records.front().status, "failed");
    EXPECT_EQ(records.back().section, "uninstall");
    EXPECT_EQ(records.back().action, "Eliminación de 2 resto(s) de programas");
}

}  // namespace
}  // namespace vd::service
