/*
 * Runs powercfg as a builtin of Runner over a registry kept in real hive files, and checks its
 * Spanish output, its exit codes and what it leaves in the SYSTEM hive. SetUp fills the registry
 * with three schemes before the builtin is registered, and run() then calls it by its full Windows
 * path. Writes are read back through the registry and, for hibernation, with hivexget from the
 * hive file. The last test does without the shared setup, because it needs the SYSTEM hive gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vd/test/installation.hpp"
#include "vd/platform/powercfg.hpp"

namespace vd::platform {
namespace {

using Fixture = vd::test::InstallationBuilder;

// Lower case matters: the setactive test passes this GUID in upper case and expects this spelling
// to be stored.
constexpr const char* balanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* high = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
constexpr const char* custom = "11111111-2222-3333-4444-555555555555";

class Powercfg : public ::testing::Test {
protected:
    void SetUp() override {
        inst.add_control_set();
        // Two schemes exist only under the defaults and one only under the user key, so a listing
        // is complete only if it reads both places.
        const std::string defaults = "SYSTEM\\ControlSet001\\Control\\Power\\User\\Default\\PowerSchemes\\";
        const std::string user = "SYSTEM\\ControlSet001\\Control\\Power\\User\\PowerSchemes";
        inst.set(Fixture::hklm(defaults + balanced),
                 RegValue::sz("FriendlyName", "@%SystemRoot%\\system32\\powrprof.dll,-2,Equilibrado"));
        // Unlike the scheme above, this resource reference carries no text after its number, so
        // the listed "Alto rendimiento" cannot be copied from the value.
        inst.set(Fixture::hklm(defaults + high),
                 RegValue::sz("FriendlyName", "@%SystemRoot%\\system32\\powrprof.dll,-3"));
        inst.set(Fixture::hklm(user + "\\" + custom),
                 RegValue::sz("FriendlyName", "Mío (especial)"));
        inst.set(Fixture::hklm(user), RegValue::sz("ActivePowerScheme", high));
        runner.add_builtin(powercfg_path("C:\\Windows"), make_powercfg(inst.registry()));
    }
    // A run that fails outright is recorded and turned into an empty RunOutput, so the caller's
    // checks go on without dereferencing an empty result.
    RunOutput run(std::vector<std::string> args) {
        args.insert(args.begin(), "C:\\Windows\\System32\\powercfg.exe");
        auto r = runner.run(args);
        EXPECT_TRUE(r);
        return r ? *r : RunOutput{};
    }
    Fixture inst;
    Runner runner;
};

TEST_F(Powercfg, ListsSchemesWithTheActiveOneMarked) {
    const RunOutput out = run({"/list"});
    EXPECT_EQ(out.exit_code, 0);
    // The default schemes come before the user's own: sorting by GUID would put 1111... first. The
    // parentheses inside the custom name are kept as they are.
    EXPECT_EQ(out.out,
              "\r\nCombinaciones de energía existentes (* Activo)\r\n-----------------------------------\r\n"
              "GUID del plan de energía: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado)\r\n"
              "GUID del plan de energía: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (Alto rendimiento) *\r\n"
              "GUID del plan de energía: 11111111-2222-3333-4444-555555555555  (Mío (especial))\r\n");
}

TEST_F(Powercfg, SetActiveWritesTheSchemeAndRefusesUnknownOnes) {
    EXPECT_EQ(run({"/setactive", "381B4222-F694-41F0-9685-FF5BB260DF2E"}).exit_code, 0);
    auto v = inst.registry().value(
        Fixture::hklm("SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes"), "ActivePowerScheme");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->text(), balanced);

    // The all-zero GUID is under neither key, so it must be refused and the scheme set just before
    // must stay active.
    const RunOutput bad = run({"/setactive", "00000000-0000-0000-0000-000000000000"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.err, ::testing::HasSubstr("No existe"));
    EXPECT_EQ(*inst.registry().value(Fixture::hklm("SYSTEM\\ControlSet001\\Control\\Power\\User\\PowerSchemes"),
                                     "ActivePowerScheme")->text(),
              balanced);
}

TEST_F(Powercfg, HibernateWritesTheSwitch) {
    const RegKey power = Fixture::hklm("SYSTEM\\ControlSet001\\Control\\Power");
    EXPECT_EQ(run({"/hibernate", "off"}).exit_code, 0);
    EXPECT_EQ(*inst.registry().value(power, "HibernateEnabled")->dword_value(), 0u);
    // A dash for the slash, the short option and upper case are all accepted.
    EXPECT_EQ(run({"-H", "ON"}).exit_code, 0);
    EXPECT_EQ(*inst.registry().value(power, "HibernateEnabled")->dword_value(), 1u);
    // Read from the file itself, so a change held only in memory would not pass.
    const std::string name = "HibernateEnabled";
    EXPECT_EQ(vd::test::hivexget(inst.config_dir() + "/SYSTEM", "ControlSet001\\Control\\Power", &name), "1\n");
}

TEST_F(Powercfg, UnknownArgumentsFail) {
    // The empty list runs powercfg with no arguments at all; the last one leaves out the GUID that
    // /setactive needs.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"/hibernate", "maybe"}, {"/query"}, {"/setactive"}}) {
        const RunOutput out = run(args);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_THAT(out.err, ::testing::HasSubstr("Parámetros no válidos"));
    }
}

TEST(PowercfgWithoutHive, ListFails) {
    Fixture inst;
    // The hive goes before the registry is first asked for anything, so nothing can have been read
    // from it earlier.
    std::filesystem::remove(inst.config_dir() + "/SYSTEM");
    Runner runner;
    runner.add_builtin(powercfg_path("C:\\Windows"), make_powercfg(inst.registry()));
    auto r = runner.run(std::vector<std::string>{"C:\\Windows\\System32\\powercfg.exe", "/list"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_FALSE(r->err.empty());
}

}  // namespace
}  // namespace vd::platform
