// Who may make which call: the class of every call in the policy table, and
// the dispatcher asking the authority for peers that are not root.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "calls/policy.hpp"
#include "service_fixture.hpp"
#include "vd/test/log_capture.hpp"

namespace vd::service {
namespace {

using testing::ServiceFixture;
using ipc::Call;
using ipc::Reply;
using platform::AuthorityVerdict;
using S = ipc::SecurityCall;
using R = ipc::RecoverCall;
using U = ipc::UninstallCall;
using Sup = ipc::SupportCall;

// Compared with both the reply's message and the error in the history record, so the two must
// carry this exact text.
constexpr std::string_view kNeedsAdmin =
    "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación como administrador.";

// The pointer leads into `reply` and is null when the reply holds no error, so the reply must
// outlive it. Tests assert it before reading the code or message.
const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }
// Returns a copy, so it can be used on a temporary reply; a reply without an error gives an empty
// string.
std::string code_of(const Reply& reply) { return error_of(reply) ? error_of(reply)->code : std::string(); }

// A peer that is not root, as the socket names it.
const ipc::ClientInfo kPeer{.elevated = false, .uid = 65534, .gid = 65534, .pid = 4242, .start_ticks = 777};
const ipc::ClientInfo kRoot{.elevated = true, .uid = 0, .gid = 0, .pid = 1, .start_ticks = 1};

// Only for features that have an action: feature_action() is dereferenced unchecked, and the table
// test below accepts a null result for calls that merely look.
std::string action_of(Feature feature) { return std::string(feature_action(feature)->id); }

// One expected policy. The name labels failures and lets a test pick out a row; the call is a
// ready value that can be classified or sent as it stands.
struct Row {
    const char* name;
    Call call;
    Access access;
    Feature feature;
};

// Every call and sub-call with its class: the table the README shows.
std::vector<Row> every_call() {
    using A = Access;
    using F = Feature;
    const ipc::Source volume{ipc::SourceKind::volume, "E"};
    return {
        {"ping", {Call::Ping{}}, A::look, F::none},
        {"status", {Call::Status{}}, A::look, F::none},
        {"about", {Call::About{}}, A::look, F::none},
        {"clean_scan", {Call::CleanScan{}}, A::look, F::none},
        {"clean_run", {Call::CleanRun{{"user_temp"}}}, A::act, F::cleaning},
        {"optimize_summary", {Call::OptimizeSummary{}}, A::look, F::none},
        {"optimize_apply", {Call::OptimizeApply{{"clean_temp"}}}, A::act, F::optimisation},
        {"startup_list", {Call::StartupList{}}, A::look, F::none},
        {"startup_set", {Call::StartupSet{"x", false}}, A::act, F::optimisation},
        {"process_list", {Call::ProcessList{}}, A::look, F::none},
        {"process_end", {Call::ProcessEnd{1, 1}}, A::act_own, F::optimisation},
        {"advanced_state", {Call::AdvancedState{}}, A::look, F::none},
        {"advanced_apply", {Call::AdvancedApply{}}, A::act, F::optimisation},
        {"history list", {ipc::HistoryCall{ipc::HistoryCall::List{}}}, A::look, F::none},
        {"history get", {ipc::HistoryCall{ipc::HistoryCall::Get{}}}, A::look, F::none},
        {"history clear", {ipc::HistoryCall{ipc::HistoryCall::Clear{}}}, A::act, F::history},
        {"security status", {S{S::Status{}}}, A::look, F::none},
        {"security check_path", {S{S::CheckPath{}}}, A::act, F::security},
        {"security scan_start quick", {S{S::ScanStart{ipc::ScanKind::quick, std::nullopt}}}, A::act, F::security},
        {"security scan_start custom", {S{S::ScanStart{ipc::ScanKind::custom, "C:\\x"}}}, A::act, F::security},
        {"security scan_cancel", {S{S::ScanCancel{}}}, A::act, F::security},
        {"security quarantine", {S{S::Quarantine{}}}, A::act, F::security},
        {"security quarantine_list", {S{S::QuarantineList{}}}, A::look, F::none},
        {"security restore", {S{S::Restore{}}}, A::act, F::security},
        {"security delete_quarantined", {S{S::DeleteQuarantined{}}}, A::act, F::security},
        {"security exclusion_list", {S{S::ExclusionList{}}}, A::look, F::none},
        {"security exclusion_add", {S{S::ExclusionAdd{}}}, A::act, F::security},
        {"security exclusion_remove", {S{S::ExclusionRemove{}}}, A::act, F::security},
        {"security history", {S{S::History{}}}, A::look, F::none},
        {"security realtime_set", {S{S::RealtimeSet{false}}}, A::act, F::security},
        {"security update", {S{S::Update{}}}, A::act, F::security},
        {"recover volumes", {R{R::Volumes{}}}, A::admin, F::admin},
        {"recover disks", {R{R::Disks{}}}, A::admin, F::admin},
        {"recover bin_list", {R{R::BinList{"C"}}}, A::admin, F::admin},
        {"recover bin_restore", {R{R::BinRestore{"C", {"1"}, "E:\\", false}}}, A::admin, F::admin},
        {"recover scan_start", {R{R::ScanStart{volume, ipc::RecoverMode::deleted}}}, A::admin, F::admin},
        {"recover status", {R{R::Status{}}}, A::admin, F::admin},
        {"recover cancel", {R{R::Cancel{}}}, A::admin, F::admin},
        {"recover results", {R{R::Results{0, 10, std::nullopt}}}, A::admin, F::admin},
        {"recover partition_list", {R{R::PartitionList{}}}, A::admin, F::admin},
        {"recover restore", {R{R::Restore{{"1"}, "E:\\", false}}}, A::admin, F::admin},
        {"recover preview", {R{R::Preview{"1"}}}, A::admin, F::admin},
        {"uninstall list", {U{U::List{}}}, A::admin, F::admin},
        {"uninstall command", {U{U::Command{}}}, A::admin, F::admin},
        {"uninstall leftovers", {U{U::Leftovers{}}}, A::admin, F::admin},
        {"uninstall leftovers_by_name", {U{U::LeftoversByName{}}}, A::admin, F::admin},
        {"uninstall remove", {U{U::Remove{}}}, A::admin, F::admin},
        {"support list", {Sup{Sup::List{}}}, A::act, F::support},
        {"support get", {Sup{Sup::Get{}}}, A::act, F::support},
        {"support create", {Sup{Sup::Create{}}}, A::act, F::support},
        {"support reply", {Sup{Sup::Reply{}}}, A::act, F::support},
        {"support remote", {Sup{Sup::Remote{}}}, A::act, F::support},
        {"manage get", {ipc::ManageCall{ipc::ManageCall::Get{}}}, A::look, F::none},
        {"manage set", {ipc::ManageCall{ipc::ManageCall::Set{}}}, A::act, F::management},
        {"manage run_now", {ipc::ManageCall{ipc::ManageCall::RunNow{}}}, A::act, F::management},
        {"server check", {ipc::ServerCall{ipc::ServerCall::Check{}}}, A::look, F::none},
        {"server set", {ipc::ServerCall{ipc::ServerCall::Set{}}}, A::admin, F::admin},
    };
}

// Compares call_policy() with the table row by row. The loop sees only what every_call() lists, so
// a new call needs a row there to be checked.
TEST(Authorization, EveryCallHasItsClass) {
    for (const auto& row : every_call()) {
        const CallPolicy policy = call_policy(row.call);
        EXPECT_EQ(policy.access, row.access) << row.name;
        EXPECT_EQ(policy.feature, row.feature) << row.name;
        // Any class other than look may have to be put to the authority, which takes an action id;
        // a feature without one would leave nothing to ask about.
        if (row.access != Access::look) EXPECT_NE(feature_action(policy.feature), nullptr) << row.name;
    }
}

// Ties the rendered polkit file to kFeatureActions, the table the dispatcher's action ids are
// looked up in here, so an action missing from the file or given other defaults shows up by its
// id.
TEST(Authorization, ThePolicyFileCarriesEveryActionWithItsDefaults) {
    const std::string text = render_policy_file();
    for (const auto& action : kFeatureActions) {
        // Asserted rather than expected, because the position is the start of the slice taken
        // next.
        const auto at = text.find(fmt::format("<action id=\"{}\">", action.id));
        ASSERT_NE(at, std::string::npos) << action.id;
        const auto end = text.find("</action>", at);
        // The slice ends at the first closing tag after this action's opening one, so a default
        // belonging to a neighbouring action cannot satisfy the checks.
        const std::string body = text.substr(at, end - at);
        EXPECT_NE(body.find("<allow_any>auth_admin_keep</allow_any>"), std::string::npos) << action.id;
        EXPECT_NE(body.find("<allow_inactive>auth_admin_keep</allow_inactive>"), std::string::npos) << action.id;
        // In polkit's terms, an admin_only action asks even the active session for an
        // administrator's password, while the others are granted there at once. Remote and
        // inactive sessions need the password for both kinds.
        const std::string active = action.admin_only ? "auth_admin_keep" : "yes";
        EXPECT_NE(body.find("<allow_active>" + active + "</allow_active>"), std::string::npos) << action.id;
    }
}

// A clean_run of the user's temporary folder, by whoever is asking.
struct Cleaning {
    // Must stay above `file`, whose initialiser uses it: members are built in the order they are
    // declared.
    ServiceFixture f;
    std::filesystem::path file = f.put_file(f.user_temp() / "viejo.tmp", 10);
    Reply run(const ipc::ClientInfo& client) { return f.call({Call::CleanRun{{"user_temp"}}}, client); }
};

// Four ways of not getting a yes must look the same to the caller: same code, same message,
// nothing deleted and one failed record. Only the log tells an unreachable authority from a
// refusal. The second half then checks what is asked when the answer is yes.
TEST(Authorization, APeerIsAskedForAndActsOnlyWithTheAuthoritysYes) {
    using Answer = vd::test::FakeAuthority::Answer;
    const std::vector<std::pair<const char*, Answer>> refusals = {
        {"refused", AuthorityVerdict::refused},
        {"authentication not done", AuthorityVerdict::challenge},
        {"polkit unreachable", fail(ErrorCode::io_error, "no hay bus del sistema: No such file or directory")},
        {"polkit silent", fail(ErrorCode::timeout, "polkit no respondió en 120000 ms")},
    };
    for (const auto& [name, answer] : refusals) {
        SCOPED_TRACE(name);
        // A fresh fixture for each case, so that the history holds this call's record alone and
        // the count of one below means something.
        Cleaning c;
        c.f.authority->answer(answer);
        vd::test::LogCapture log;
        auto reply = c.run(kPeer);
        // Stops here when there is no error, since the next lines dereference the pointer.
        ASSERT_TRUE(error_of(reply));
        EXPECT_EQ(error_of(reply)->code, "needs_admin");
        EXPECT_EQ(error_of(reply)->message, kNeedsAdmin);
        EXPECT_TRUE(std::filesystem::exists(c.file)) << "nothing cleaned";
        // Recorded as every refused call is.
        auto recs = c.f.state->history->snapshot();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].status, "failed");
        EXPECT_EQ(recs[0].error, kNeedsAdmin);
        const std::string lines = log.text();
        // True for the two polkit failures only; a refusal or a challenge is a proper verdict and
        // carries no error. For the failures the log must name the action now left to root and
        // also the underlying cause.
        if (!answer) {
            EXPECT_NE(lines.find("polkit no responde, solo root puede hacer org.veldrin.service.cleaning"),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find(answer.error().message), std::string::npos) << lines;
        }
    }

    // No answer is set here, so this run relies on the fixture's default granting the cleaning
    // action.
    Cleaning c;
    auto reply = c.run(kPeer);
    EXPECT_TRUE(std::holds_alternative<ipc::CleanRunResult>(reply.value)) << code_of(reply);
    // The file's absence proves that the clean really ran, where the reply alone would only claim
    // it.
    EXPECT_FALSE(std::filesystem::exists(c.file));
    const auto asked = c.f.authority->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].action, action_of(Feature::cleaning));
    // Lets polkit prompt the user for a password instead of failing straight away when one is
    // needed.
    EXPECT_TRUE(asked[0].allow_interaction);
    EXPECT_EQ(asked[0].subject.pid, 4242u);
    EXPECT_EQ(asked[0].subject.uid, 65534u);
    // The start time goes with the pid because pids are reused: together they name this process
    // and not a later one with the same number.
    EXPECT_EQ(asked[0].subject.start_ticks, 777u);
}

// The authority is set to fail, so a root call that did consult it would come back refused. The
// empty list of questions shows that it was skipped, not asked and overruled.
TEST(Authorization, RootActsWithoutAskingEvenWithNoAuthority) {
    Cleaning c;
    c.f.authority->answer(fail(ErrorCode::io_error, "no hay bus del sistema"));
    auto reply = c.run(kRoot);
    EXPECT_TRUE(std::holds_alternative<ipc::CleanRunResult>(reply.value)) << code_of(reply);
    EXPECT_TRUE(c.f.authority->asked().empty());
}

TEST(Authorization, LookingNeverAsksAndEveryActAsksAnew) {
    ServiceFixture f;
    f.authority->answer(AuthorityVerdict::refused);
    for (const auto& row : every_call()) {
        // The right side is a std::string so that the text is compared; two plain char pointers
        // would compare addresses.
        if (row.access != Access::look || row.name == std::string("about")) continue;
        // Only the permission code is ruled out. Many rows carry empty arguments, so a call may
        // still fail for reasons of its own without failing this test.
        EXPECT_NE(code_of(f.call(row.call, kPeer)), "needs_admin") << row.name;
    }
    // Checked once after the loop, so a single question from any of the calls sent is enough to
    // fail.
    EXPECT_TRUE(f.authority->asked().empty());

    // One connection's yes is not the next call's.
    const Call clear{ipc::HistoryCall{ipc::HistoryCall::Clear{}}};
    f.authority->answer(AuthorityVerdict::allowed);
    EXPECT_NE(code_of(f.call(clear, kPeer)), "needs_admin");
    f.authority->answer(AuthorityVerdict::refused);
    // Same fixture, call and peer as the allowed one just before; only the authority's answer has
    // changed. A remembered yes would let this through.
    EXPECT_EQ(code_of(f.call(clear, kPeer)), "needs_admin");
    // One question for each of the two clears, none carried over from the loop above.
    EXPECT_EQ(f.authority->asked().size(), 2u);
}

// Sends one recovery call and one server call, both of class admin, and checks that the outcome
// follows the verdict on the admin action and no other.
TEST(Authorization, AdminCallsNeedTheAdministratorsYes) {
    const Call recover_status{R{R::Status{}}};
    const Call server_set{ipc::ServerCall{ipc::ServerCall::Set{std::nullopt}}};
    struct Case {
        const char* name;
        AuthorityVerdict admin;
        std::string recover_code;
        std::string server_code;
    };
    const Case cases[] = {
        // The active session's user without the password: the fixture's default.
        {"no password", AuthorityVerdict::challenge, "needs_admin", "needs_admin"},
        {"administrator authenticated", AuthorityVerdict::allowed, "", ""},
    };
    for (const auto& c : cases) {
        // The setup reports the service as elevated in every case, so the result does not hang on
        // the account the tests run under.
        ServiceFixture f(std::function<void(ServiceSetup&)>(
            [](ServiceSetup& setup) { setup.service_elevated = [] { return true; }; }));
        // Everything is allowed first and the admin action is then given its own verdict. Were a
        // call to ask for another feature's action, it would get a yes and the "no password" case
        // would fail.
        f.authority->answer(AuthorityVerdict::allowed);
        f.authority->answer(action_of(Feature::admin), c.admin);
        EXPECT_EQ(code_of(f.call(recover_status, kPeer)), c.recover_code) << c.name;
        EXPECT_EQ(code_of(f.call(server_set, kPeer)), c.server_code) << c.name;
        // Names the action as well as the outcome: with the administrator's yes, a question about
        // the wrong action would otherwise pass unnoticed.
        for (const auto& asked : f.authority->asked()) EXPECT_EQ(asked.action, action_of(Feature::admin)) << c.name;
    }
}

}  // namespace
}  // namespace vd::service
