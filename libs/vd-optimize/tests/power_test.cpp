/*
 * Tests power plans, hibernation and the Windows version against a built installation with its own
 * registry hives, so the host's settings play no part. Power changes go through a powercfg program
 * registered with the runner, which works on that same registry. Most tests therefore apply an
 * action and then look at the state, the stored value or the hive file. The tool's failures are
 * produced by registering a replacement that returns a prepared output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vd/test/installation.hpp"
#include "vd/optimize/power.hpp"
#include "vd/test/error_matchers.hpp"

namespace vd::optimize {
namespace {

using platform::RegValue;
using Fixture = vd::test::InstallationBuilder;
using ::testing::ElementsAre;

// Kept in lower case because plans are reported that way, even when the tool prints the GUID in
// capitals.
constexpr const char* balanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* high = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
const std::string power_key = "SYSTEM\\ControlSet001\\Control\\Power";

ipc::PowerPlan plan(std::string guid, std::string name, bool active) { return {std::move(guid), std::move(name), active}; }

// Only the GUID, the parentheses and the star are relied on, as the words before them change with
// the language of Windows. The name runs from the first "(" to the last ")" and is trimmed, so "(
// High (Custom) )" gives "High (Custom)". A star after it marks the active plan.
TEST(PowerPlans, ParsedFromTheToolsOutput) {
    struct Case {
        const char* line;
        std::optional<ipc::PowerPlan> plan;
    };
    const Case cases[] = {
        {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *",
         plan(balanced, "Balanced", true)},
        {"GUID del plan de energía: 8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C  (Alto rendimiento)",
         plan(high, "Alto rendimiento", false)},
        {"GUID: 11111111-2222-3333-4444-555555555555 ( High (Custom) )", plan("11111111-2222-3333-4444-555555555555", "High (Custom)", false)},
        {"GUID: 381b4222-f694-41f0-9685-ff5bb260df2e without parentheses", std::nullopt},
        {"GUID: 381b4222-f694-41f0-9685-ff5bb260df2g  (Not hex)", std::nullopt},
        {"GUID: 381b4222-f694-41f0-9685  (Short)", std::nullopt},
        {"Existing Power Schemes (* Active)", std::nullopt},
        {"GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  )backwards(", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_power_plan_line(c.line), c.plan) << c.line;

    // The heading has both parentheses and a star but no GUID, so it must be dropped along with
    // the ruler and the blank lines. The last line has no line ending and must still be read.
    const std::string output =
        "\r\nExisting Power Schemes (* Active)\r\n-----------------------------------\r\n"
        "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n\r\n"
        "Power Scheme GUID: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (High performance) *";
    EXPECT_THAT(parse_power_plans(output),
                ElementsAre(plan(balanced, "Balanced", false), plan(high, "High performance", true)));
}

// Gives every test two plans, with the balanced one active and no hibernation value set.
class Power : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.add_control_set();
        const std::string defaults = power_key + "\\User\\Default\\PowerSchemes\\";
        // The stored name is a resource reference followed by a fallback text; the tests expect
        // only that last part, "Equilibrado".
        fixture.set(Fixture::hklm(defaults + balanced), RegValue::sz("FriendlyName", "@x.dll,-2,Equilibrado"));
        fixture.set(Fixture::hklm(defaults + high), RegValue::sz("FriendlyName", "@x.dll,-3,Alto rendimiento"));
        fixture.set(Fixture::hklm(power_key + "\\User\\PowerSchemes"), RegValue::sz("ActivePowerScheme", balanced));
        // Set before the tool is installed because its program path depends on this variable.
        // Changing it afterwards makes the tool impossible to find, which one test below uses on
        // purpose.
        env.set("SystemRoot", "C:\\Windows");
        install_powercfg(runner, fixture.registry(), env);
    }
    // Reads the registry value directly, so a switch is checked without going through the code
    // that reports the state. It dereferences without a test, relying on SetUp having stored the
    // value.
    std::string active() {
        return *fixture.registry()
                    .value(Fixture::hklm(power_key + "\\User\\PowerSchemes"), "ActivePowerScheme")
                    ->text();
    }
    // Must stay the first member: the references below are taken from it, and members are
    // initialised in the order of their declaration.
    Fixture fixture;
    Installation& inst = fixture.installation();
    platform::WindowsEnv& env = inst.env();
    platform::Runner& runner = inst.runner();
};

TEST_F(Power, StateReadsPlansHibernationAndTheFileSize) {
    auto state = advanced_state_task(inst);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_THAT(state->power_plans,
                ElementsAre(plan(balanced, "Equilibrado", true), plan(high, "Alto rendimiento", false)));
    EXPECT_EQ(state->hibernation_enabled, std::nullopt);  // not set
    EXPECT_EQ(state->hiberfil_bytes, std::nullopt);        // C:\hiberfil.sys missing

    // The stream is a temporary that closes at the end of this statement, so all 1234 bytes are on
    // disk before the state is read.
    std::ofstream(fixture.host("hiberfil.sys")) << std::string(1234, 'h');
    struct Case {
        RegValue value;
        std::optional<bool> enabled;
    };
    // Both integer byte orders are accepted, so the big-endian bytes 0, 0, 0, 1 read as 1. A
    // binary value with plausible bytes, or a dword of two bytes instead of four, counts as not
    // set rather than as an error.
    const Case cases[] = {
        {RegValue::dword("HibernateEnabled", 0), false},
        {RegValue::dword("HibernateEnabled", 1), true},
        {RegValue{"HibernateEnabled", platform::RegType::dword_be, {0, 0, 0, 1}}, true},
        {RegValue::binary("HibernateEnabled", {1, 0, 0, 0}), std::nullopt},
        {RegValue{"HibernateEnabled", platform::RegType::dword, {1, 0}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case stores the same value name again, replacing the one before it.
        fixture.set(Fixture::hklm(power_key), c.value);
        auto s = advanced_state_task(inst);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->hibernation_enabled, c.enabled);
        EXPECT_EQ(s->hiberfil_bytes, 1234u);
    }
}

TEST_F(Power, SwitchesPlansByGuidInAnyCase) {
    ASSERT_TRUE(advanced_apply_task(inst, {ipc::AdvancedAction::SetPowerPlan{"8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"}}));
    // The request was in capitals, yet the stored GUID is the lower-case one.
    EXPECT_EQ(active(), high);
    auto state = advanced_state_task(inst);
    ASSERT_TRUE(state);
    // Index 1 is the high performance plan, in the order that the state test above establishes.
    EXPECT_TRUE(state->power_plans[1].active);

    // Empty text, text that is no GUID and a well-formed GUID of no plan all end in the same
    // not_found error.
    for (const char* guid : {"", "nonsense", "00000000-0000-0000-0000-000000000000"}) {
        auto r = advanced_apply_task(inst, {ipc::AdvancedAction::SetPowerPlan{guid}});
        ASSERT_FALSE(r) << guid;
        EXPECT_THAT(r, vd::test::IsErrorWith(vd::ErrorCode::not_found, "ese plan de energía no existe en este equipo"));
        // The same error is also checked in the form sent to clients, where the code becomes a
        // string.
        EXPECT_EQ(ipc::error_reply(r.error()),
                  (ipc::Reply{ipc::Reply::Error{"not_found", "ese plan de energía no existe en este equipo"}}));
        EXPECT_EQ(active(), high);  // nothing changed
    }
}

TEST_F(Power, SwitchesHibernation) {
    ASSERT_TRUE(advanced_apply_task(inst, {ipc::AdvancedAction::SetHibernation{false}}));
    EXPECT_EQ(advanced_state_task(inst)->hibernation_enabled, false);
    ASSERT_TRUE(advanced_apply_task(inst, {ipc::AdvancedAction::SetHibernation{true}}));
    EXPECT_EQ(advanced_state_task(inst)->hibernation_enabled, true);
    // Looks into the hive file itself, to show that the change was written out and is not just
    // visible through the open registry.
    const std::string name = "HibernateEnabled";
    EXPECT_EQ(vd::test::hivexget(fixture.config_dir() + "/SYSTEM", "ControlSet001\\Control\\Power", &name), "1\n");
}

TEST_F(Power, ToolFailuresCarryItsText) {
    struct Case {
        platform::RunOutput output;
        std::string message;
    };
    // The last field of the output is preferred and trimmed. If it is blank, as in the second
    // case, the field before it is used; if both are empty, the message ends after the prefix.
    const Case cases[] = {
        {{1, std::nullopt, "out\r\n", "  fallo grave \r\n"}, "powercfg no pudo aplicar el cambio: fallo grave"},
        {{2, std::nullopt, " solo salida \n", " \n"}, "powercfg no pudo aplicar el cambio: solo salida"},
        {{3, std::nullopt, "", ""}, "powercfg no pudo aplicar el cambio: "},
    };
    for (const Case& c : cases) {
        // Registered under the same program path in every round, so it takes the place of the
        // previous reply. The lambda refers to c, which lives in the cases array, so that array
        // must outlast the calls.
        runner.add_builtin(powercfg_program(env), [&](std::span<const std::string>) { return c.output; });
        auto state = advanced_state_task(inst);
        ASSERT_FALSE(state);
        EXPECT_EQ(ipc::error_reply(state.error()), (ipc::Reply{ipc::Reply::Error{"advanced_failed", c.message}}));
        // Reading the state and applying a change both run the tool, so both must report its
        // failure with the same text.
        auto apply = advanced_apply_task(inst, {ipc::AdvancedAction::SetHibernation{true}});
        ASSERT_FALSE(apply);
        EXPECT_THAT(apply, vd::test::IsErrorWith(vd::ErrorCode::advanced_failed, c.message));
    }
    // A program that does not exist fails with the start error's text.
    env.set("SystemRoot", "C:\\Elsewhere");
    auto state = advanced_state_task(inst);
    ASSERT_FALSE(state);
    EXPECT_THAT(state, vd::test::IsErrorWith(vd::ErrorCode::advanced_failed, ::testing::EndsWith("(os error 2)")));
}

// Without the hive the whole state is an error; it must not come back as an empty list of plans.
TEST_F(Power, MissingSystemHiveFailsTheState) {
    std::filesystem::remove(fixture.config_dir() + "/SYSTEM");
    auto state = advanced_state_task(inst);
    ASSERT_FALSE(state);
    EXPECT_THAT(state, vd::test::IsError(vd::ErrorCode::advanced_failed));
}

// Starts with no version values stored: the name falls back to "desconocido" and the build to
// empty text, while the architecture is filled in regardless.
TEST(OsVersion, FromTheSoftwareHive) {
    Fixture fixture;
    Installation& inst = fixture.installation();
    auto info = os_version_info(inst);
    EXPECT_EQ(info.name, "desconocido");
    EXPECT_EQ(info.build, "");
    EXPECT_FALSE(info.arch.empty());

    const auto key = Fixture::hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    fixture.set(key, RegValue::sz("ProductName", "Windows 10 Pro"));
    fixture.set(key, RegValue::sz("CurrentBuildNumber", "19045"));
    info = os_version_info(inst);
    EXPECT_EQ(info.name, "Windows 10 Pro");
    EXPECT_EQ(info.build, "19045");
    // ProductName still says "Windows 10 Pro" here. Windows 11 builds start at 22000, so 22631
    // alone is what turns the reported name into "Windows 11 Pro".
    fixture.set(key, RegValue::sz("CurrentBuildNumber", "22631"));
    EXPECT_EQ(os_version_info(inst).name, "Windows 11 Pro");
}

}  // namespace
}  // namespace vd::optimize
