// The security call through the service: exclusions, the event history, the
// update's failures, and the answer of every operation when security could
// not start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "calls/handlers.hpp"
#include "service_fixture.hpp"
#include "vd/security/history.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Reply;
using S = ipc::SecurityCall;
using Op = decltype(S::value);
using testing::ServiceFixture;

Reply security(ServiceFixture& f, Op op) { return f.call(Call{S{std::move(op)}}); }

const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

std::vector<std::string> exclusions_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    if (sec == nullptr) return {"<no security reply>"};
    const auto* ex = std::get_if<ipc::SecurityReply::Exclusions>(&sec->value);
    if (ex == nullptr) return {"<no exclusions>"};
    return ex->paths;
}

std::vector<Op> every_op() {
    return {S::Status{},        S::CheckPath{"C:\\x"},       S::ScanStart{},
            S::ScanCancel{},    S::Quarantine{{"a"}},        S::QuarantineList{},
            S::Restore{"a"},    S::DeleteQuarantined{"a"},   S::ExclusionList{},
            S::ExclusionAdd{"C:\\x\\y"}, S::ExclusionRemove{"C:\\x\\y"}, S::History{},
            S::RealtimeSet{true}, S::Update{}};
}

TEST(SecurityCalls, EveryOperationIsUnavailableWhenTheFolderIsRefused) {
    // A security folder open to others is refused at start.
    ServiceFixture f(true, [](const fs::path& data) {
        fs::create_directories(data / "security");
        ::chmod((data / "security").c_str(), 0755);
    });
    ASSERT_EQ(f.state->security, nullptr);
    auto about = f.call({Call::About{}});
    ASSERT_TRUE(std::holds_alternative<ipc::AboutInfo>(about.value));
    EXPECT_EQ(std::get<ipc::AboutInfo>(about.value).services[2],
              (ipc::ServiceItem{"Seguridad", "warn", "No se pudo iniciar"}));
    for (auto& op : every_op()) {
        const auto index = op.index();
        auto reply = security(f, std::move(op));
        EXPECT_EQ(reply, ipc::security_unavailable_reply()) << "op " << index;
    }
}

TEST(SecurityCalls, ExclusionsMatchAnySpellingAndRefuseWholeDrives) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    struct Case {
        Op op;
        std::vector<std::string> paths;  // the list answered
        const char* refusal;             // or the bad_request text
    };
    const char* not_specific = "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)";
    std::vector<Case> cases = {
        {S::ExclusionList{}, {}, nullptr},
        {S::ExclusionAdd{"  C:\\Users\\Ana\\Juegos  "}, {"C:\\Users\\Ana\\Juegos"}, nullptr},
        {S::ExclusionAdd{"c:\\USERS\\ana\\juegos\\"}, {"C:\\Users\\Ana\\Juegos"}, nullptr},
        {S::ExclusionAdd{"D:\\Datos"}, {"C:\\Users\\Ana\\Juegos", "D:\\Datos"}, nullptr},
        {S::ExclusionAdd{"C:\\"}, {}, "no se puede excluir una unidad entera"},
        {S::ExclusionAdd{"Juegos"}, {}, not_specific},
        {S::ExclusionAdd{"C:"}, {}, not_specific},
        {S::ExclusionRemove{"C:\\Nada"}, {"C:\\Users\\Ana\\Juegos", "D:\\Datos"}, nullptr},
        {S::ExclusionRemove{"C:\\users\\ANA\\JUEGOS"}, {"D:\\Datos"}, nullptr},
        {S::ExclusionList{}, {"D:\\Datos"}, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto reply = security(f, cases[i].op);
        if (cases[i].refusal) {
            ASSERT_NE(error_of(reply), nullptr) << "case " << i;
            EXPECT_EQ(error_of(reply)->code, "bad_request") << "case " << i;
            EXPECT_EQ(error_of(reply)->message, cases[i].refusal) << "case " << i;
        } else {
            EXPECT_EQ(exclusions_of(reply), cases[i].paths) << "case " << i;
        }
    }
    // Exclusion changes are not operations the history keeps.
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

TEST(SecurityCalls, HistoryAnswersTheNewestEntryFirst) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    auto& folder = f.state->security->folder();
    security::append_security_history(folder, "detected", "C:\\a.exe", "Veldrin.EICAR", "veldrin", "scan");
    security::append_security_history(folder, "quarantined", "C:\\a.exe", "Veldrin.EICAR", "veldrin", "user");
    auto reply = security(f, S::History{});
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    ASSERT_NE(sec, nullptr);
    const auto* history = std::get_if<ipc::SecurityReply::History>(&sec->value);
    ASSERT_NE(history, nullptr);
    ASSERT_EQ(history->entries.size(), 2u);
    EXPECT_EQ(history->entries[0].action, "quarantined");
    EXPECT_EQ(history->entries[1].action, "detected");
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

TEST(SecurityCalls, UpdateWithoutAServerFailsAndIsRecorded) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    auto reply = security(f, S::Update{});
    ASSERT_NE(error_of(reply), nullptr);
    EXPECT_EQ(error_of(reply)->code, "server_not_configured");
    EXPECT_EQ(f.state->security->engine()->pack_version(), std::nullopt);
    auto recs = f.state->history->snapshot();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].action, "Actualización de firmas de seguridad");
    EXPECT_EQ(recs[0].section, "security");
    EXPECT_EQ(recs[0].status, "failed");
    EXPECT_EQ(recs[0].error, error_of(reply)->message);
}

TEST(SecurityCalls, OperationsStillToComeAnswerAsBefore) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    for (Op op : {Op{S::Status{}}, Op{S::ScanCancel{}}})
        EXPECT_EQ(security(f, std::move(op)), not_available_reply());
}

TEST(SecurityCalls, QuarantineOperationsAnswerAndAreRecorded) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    EXPECT_EQ(security(f, S::QuarantineList{}),
              Reply{ipc::SecurityReply{ipc::SecurityReply::QuarantineList{}}});
    const ipc::QuarantineResult not_listed{{}, {{"d1", "esa detección ya no está en la lista; vuelve a analizar"}}};
    EXPECT_EQ(security(f, S::Quarantine{{"d1"}}), Reply{ipc::SecurityReply{not_listed}});
    struct Refusal {
        Op op;
        std::string message;
    };
    for (auto& r : std::vector<Refusal>{{S::Restore{"ABC"}, "identificador no válido"},
                                        {S::Restore{std::string(32, 'a')}, "no existe en la cuarentena"},
                                        {S::DeleteQuarantined{std::string(32, 'a')}, "no existe en la cuarentena"}}) {
        auto reply = security(f, std::move(r.op));
        ASSERT_NE(error_of(reply), nullptr) << r.message;
        EXPECT_EQ(error_of(reply)->code, "bad_request");
        EXPECT_EQ(error_of(reply)->message, r.message);
    }
    auto recs = f.state->history->snapshot();
    ASSERT_EQ(recs.size(), 4u);
    std::vector<std::string> actions;
    for (const auto& r : recs) actions.push_back(r.action);
    for (const char* title : {"Cuarentena de 1 elemento(s)", "Restauración desde la cuarentena",
                              "Eliminación definitiva de la cuarentena"})
        EXPECT_NE(std::find(actions.begin(), actions.end(), title), actions.end()) << title;
}

}  // namespace
}  // namespace vd::service
