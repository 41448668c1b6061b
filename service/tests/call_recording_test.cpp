/*
 * Checks how a call becomes a history entry, using tables of inputs and expected values. The plan
 * made from the call gives the action text, target, section and running key, or nothing when the
 * call leaves no entry. The outcome made from the reply gives the closing status, summary and
 * error. The path helper supplies the short name that a plan shows in place of a full path. These
 * checks need no service and no files, so a row fails only when a text or a rule changes.
 */
#include "call_recording.hpp"

#include <gtest/gtest.h>

namespace vd::service {
namespace {

using ipc::Call;

// One row of the table: a call and the plan it must give. An empty expected value would mean that
// the call is not recorded.
struct PlanCase {
    const char* name;
    Call call;
    std::optional<RecordingPlan> expected;
};

// Builds an expected plan in the order in which the rows read best, which differs from the field
// order of RecordingPlan. A row that leaves out target or key asserts that the plan has none,
// which is not the same as an empty text. The section and key are views, so pass literals or
// constants that outlive the table.
RecordingPlan P(std::string action, std::string_view section, std::optional<std::string> target = std::nullopt,
                std::optional<std::string_view> key = std::nullopt) {
    return RecordingPlan{std::move(action), std::move(target), section, key};
}

// Compares field by field and names the row in each message. A failed ASSERT leaves just this
// function, so the caller's loop still goes on to the next row.
void expect_plan(const PlanCase& c) {
    auto plan = recording_plan(c.call);
    ASSERT_EQ(plan.has_value(), c.expected.has_value()) << c.name;
    // The check above has shown that both sides agree, so an empty plan here means an empty
    // expected value too, and reading through either one would be undefined.
    if (!plan) return;
    EXPECT_EQ(plan->action, c.expected->action) << c.name;
    EXPECT_EQ(plan->target, c.expected->target) << c.name;
    EXPECT_EQ(plan->section, c.expected->section) << c.name;
    EXPECT_EQ(plan->running_key, c.expected->running_key) << c.name;
}

TEST(RecordingPlan, RecordedCalls) {
    using S = ipc::SecurityCall;
    using R = ipc::RecoverCall;
    // Rows worth knowing before changing a text: an empty category list gives the target "" and
    // not an absent one. A full scan drops its path even when one is sent ("C:\x" gives no
    // target), while a custom scan keeps the last component, so "D:\Fotos\" becomes "Fotos".
    // Counts come from the list size, so three quarantine ids give "Cuarentena de 3 elemento(s)".
    // Volume letters are raised to upper case, "c" to "Unidad C:". Scan starts and the recovery
    // restore carry a running key, but the restore from the bin does not.
    const PlanCase cases[] = {
        {"clean_run", Call{Call::CleanRun{{"user_temp", "thumbnails"}}},
         P("Limpieza de archivos", "clean", "user_temp, thumbnails")},
        {"clean_run empty", Call{Call::CleanRun{{}}}, P("Limpieza de archivos", "clean", "")},
        {"optimize_apply", Call{Call::OptimizeApply{{"clean_temp", "disable_broken_startup"}}},
         P("Optimización aplicada", "optimize", "clean_temp, disable_broken_startup")},
        {"startup on", Call{Call::StartupSet{"x", true}}, P("Programa de inicio activado", "optimize")},
        {"startup off", Call{Call::StartupSet{"x", false}}, P("Programa de inicio desactivado", "optimize")},
        {"process_end", Call{Call::ProcessEnd{4242, 7}}, P("Proceso cerrado", "optimize", "PID 4242")},
        {"power plan", Call{Call::AdvancedApply{{ipc::AdvancedAction::SetPowerPlan{"g"}}}},
         P("Ajuste avanzado del sistema", "optimize", "Plan de energía")},
        {"hibernation on", Call{Call::AdvancedApply{{ipc::AdvancedAction::SetHibernation{true}}}},
         P("Ajuste avanzado del sistema", "optimize", "Hibernación activada")},
        {"hibernation off", Call{Call::AdvancedApply{{ipc::AdvancedAction::SetHibernation{false}}}},
         P("Ajuste avanzado del sistema", "optimize", "Hibernación desactivada")},
        {"quick scan", Call{S{S::ScanStart{ipc::ScanKind::quick, std::nullopt}}},
         P("Análisis rápido", "security", std::nullopt, kSecurityScanKey)},
        {"full scan", Call{S{S::ScanStart{ipc::ScanKind::full, "C:\\x"}}},
         P("Análisis completo", "security", std::nullopt, kSecurityScanKey)},
        {"custom scan", Call{S{S::ScanStart{ipc::ScanKind::custom, "D:\\Fotos\\"}}},
         P("Análisis de una ruta", "security", "Fotos", kSecurityScanKey)},
        {"custom scan of a root", Call{S{S::ScanStart{ipc::ScanKind::custom, "D:\\"}}},
         P("Análisis de una ruta", "security", "(raíz)", kSecurityScanKey)},
        {"custom scan without path", Call{S{S::ScanStart{ipc::ScanKind::custom, std::nullopt}}},
         P("Análisis de una ruta", "security", std::nullopt, kSecurityScanKey)},
        {"quarantine", Call{S{S::Quarantine{{"a", "b", "c"}}}}, P("Cuarentena de 3 elemento(s)", "security")},
        {"q restore", Call{S{S::Restore{"a"}}}, P("Restauración desde la cuarentena", "security")},
        {"q delete", Call{S{S::DeleteQuarantined{"a"}}}, P("Eliminación definitiva de la cuarentena", "security")},
        {"realtime on", Call{S{S::RealtimeSet{true}}}, P("Protección en tiempo real activada", "security")},
        {"realtime off", Call{S{S::RealtimeSet{false}}}, P("Protección en tiempo real desactivada", "security")},
        {"update", Call{S{S::Update{}}}, P("Actualización de firmas de seguridad", "security")},
        {"recover volume", Call{R{R::ScanStart{{ipc::SourceKind::volume, "c"}, ipc::RecoverMode::deleted}}},
         P("Búsqueda de archivos eliminados", "recovery", "Unidad C:", kRecoverScanKey)},
        {"recover image",
         Call{R{R::ScanStart{{ipc::SourceKind::image, "E:\\copias\\disco.img"}, ipc::RecoverMode::deep}}},
         P("Análisis profundo", "recovery", "Imagen disco.img", kRecoverScanKey)},
        {"recover disk", Call{R{R::ScanStart{{ipc::SourceKind::disk, "1"}, ipc::RecoverMode::partitions}}},
         P("Análisis de particiones", "recovery", "Disco 1", kRecoverScanKey)},
        {"recover restore", Call{R{R::Restore{{"1", "2"}, "E:\\dest", false}}},
         P("Recuperación de 2 archivo(s)", "recovery", std::nullopt, kRecoverRestoreKey)},
        {"bin restore", Call{R{R::BinRestore{"d", {"1"}, "E:\\", false}}},
         P("Restauración de 1 elemento(s) de la papelera", "recovery", "Unidad D:")},
        {"uninstall remove", Call{ipc::UninstallCall{ipc::UninstallCall::Remove{{"a", "b"}}}},
         P("Eliminación de 2 resto(s) de programas", "uninstall")},
        {"ticket", Call{ipc::SupportCall{ipc::SupportCall::Create{"s", "b"}}}, P("Ticket de soporte creado", "support")},
        {"ticket reply", Call{ipc::SupportCall{ipc::SupportCall::Reply{"i", "b"}}},
         P("Respuesta enviada al soporte", "support")},
        {"remote yes", Call{ipc::SupportCall{ipc::SupportCall::Remote{"i", true, false}}},
         P("Acceso remoto aceptado", "support")},
        {"remote no", Call{ipc::SupportCall{ipc::SupportCall::Remote{"i", false, false}}},
         P("Acceso remoto rechazado", "support")},
        {"manage set", Call{ipc::ManageCall{ipc::ManageCall::Set{}}}, P("Ajustes de gestión remota cambiados", "management")},
        {"manage run", Call{ipc::ManageCall{ipc::ManageCall::RunNow{}}}, P("Mantenimiento automático", "management")},
        {"server set", Call{ipc::ServerCall{ipc::ServerCall::Set{"https://x"}}},
         P("Dirección del servidor cambiada", "settings")},
    };
    for (const auto& c : cases) expect_plan(c);
}

// Calls that must give no plan. Reading calls are the bulk of them, but the list also holds some
// that change state, such as clearing the history, cancelling a scan or adding an exclusion.
// Giving one of those a plan is a visible change to the history and fails here.
TEST(RecordingPlan, ReadingCallsAreNotRecorded) {
    using S = ipc::SecurityCall;
    using R = ipc::RecoverCall;
    const Call calls[] = {
        Call{Call::Ping{}}, Call{Call::Status{}}, Call{Call::CleanScan{}}, Call{Call::OptimizeSummary{}},
        Call{Call::StartupList{}}, Call{Call::ProcessList{}}, Call{Call::AdvancedState{}}, Call{Call::About{}},
        Call{ipc::HistoryCall{ipc::HistoryCall::Clear{}}}, Call{S{S::Status{}}}, Call{S{S::ScanCancel{}}},
        Call{S{S::ExclusionAdd{"C:\\"}}}, Call{R{R::Volumes{}}}, Call{R{R::Cancel{}}}, Call{R{R::Preview{"1"}}},
        Call{ipc::UninstallCall{ipc::UninstallCall::List{}}}, Call{ipc::SupportCall{ipc::SupportCall::Get{"i"}}},
        Call{ipc::ManageCall{ipc::ManageCall::Get{}}}, Call{ipc::ServerCall{ipc::ServerCall::Check{}}},
    };
    // The rows have no names, so a failure prints the index of the outer call variant. Calls of
    // the same family, such as the security ones, therefore print the same number.
    for (const auto& call : calls) EXPECT_FALSE(recording_plan(call).has_value()) << call.value.index();
}

// The rules for the short name: both slashes separate, trailing separators and a final "." are
// ignored, so "C:\a\b\." gives "b". A path that ends in ".." has no name of its own and gives the
// root text, as do an empty path and a bare drive. A name may follow the drive directly, so
// "D:foto.jpg" gives "foto.jpg". A server without a share is no root: "\\nas" gives "nas", but
// "\\nas\fotos" gives the root text.
TEST(RecordingPlan, LastPathComponent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"D:\\Fotos\\", "Fotos"}, {"D:\\Fotos", "Fotos"},   {"D:\\", "(raíz)"},
        {"D:", "(raíz)"},         {"", "(raíz)"},           {"C:\\a\\..", "(raíz)"},
        {"C:/a/b.txt", "b.txt"},  {"C:\\a\\b\\.", "b"},     {"relative", "relative"},
        {"\\\\", "(raíz)"},       {"C:\\a\\b//\\", "b"},    {"D:foto.jpg", "foto.jpg"},
        // A share, a verbatim or a device prefix is a root like a drive.
        {"\\\\nas\\fotos", "(raíz)"},          {"\\\\nas\\fotos\\", "(raíz)"},
        {"//nas/fotos/2024", "2024"},           {"\\\\nas", "nas"},
        {"\\\\?\\C:\\", "(raíz)"},             {"\\\\?\\C:\\Fotos", "Fotos"},
        {"\\\\?\\UNC\\nas\\fotos", "(raíz)"},  {"\\\\?\\UNC\\nas\\fotos\\a", "a"},
        {"\\\\.\\PhysicalDrive0", "(raíz)"},
    };
    // The path is printed on failure because the pairs carry no separate name.
    for (auto [path, expected] : cases) EXPECT_EQ(last_path_component(path), expected) << path;
}

// Checks how a reply closes the record that the plan opened.
TEST(RecordOutcome, FromReply) {
    using ipc::Reply;
    // Makes an optimize reply with one item per flag. The outcome depends on the flags, their
    // number and the freed bytes, so the id and the detail can stay the same throughout.
    auto report = [](std::vector<bool> oks, uint64_t freed) {
        ipc::OptimizeReport r;
        for (bool ok : oks) r.items.push_back({"x", ok, ""});
        r.freed_bytes = freed;
        return Reply{r};
    };
    struct Case {
        const char* name;
        Reply reply;
        // Written in the rows as status, summary, error.
        RecordOutcome expected;
    };
    // Work done in part still counts as completed. A result is failed when it has errors and no
    // success: three failed actions out of three give "failed", one out of three gives "completed"
    // with the error counted in the summary. An empty report has no errors and so is completed. An
    // error reply leaves the summary empty and puts its message in the error field. The code
    // "cancelled" alone turns the status into cancelled, and it is compared with case, so
    // "Cancelled" ends as failed.
    const Case cases[] = {
        {"clean_run", Reply{ipc::CleanRunResult{{}, 12, 4096}},
         {"completed", "12 archivo(s) eliminados, 4096 bytes liberados", std::nullopt}},
        {"report all failed", report({false, false, false}, 0),
         {"failed", "3 acción(es), 3 con error, 0 bytes liberados", std::nullopt}},
        {"report one failed", report({true, false, true}, 10),
         {"completed", "3 acción(es), 1 con error, 10 bytes liberados", std::nullopt}},
        {"report empty", report({}, 0), {"completed", "0 acción(es), 0 con error, 0 bytes liberados", std::nullopt}},
        {"quarantine failed", Reply{ipc::SecurityReply{ipc::QuarantineResult{{}, {ipc::QuarantineFailure{}}}}},
         {"failed", "0 aislados, 1 con error", std::nullopt}},
        {"quarantine ok", Reply{ipc::SecurityReply{ipc::QuarantineResult{{"a"}, {ipc::QuarantineFailure{}}}}},
         {"completed", "1 aislados, 1 con error", std::nullopt}},
        {"update", Reply{ipc::SecurityReply{ipc::UpdateResult{true, 3, "Firmas al día"}}},
         {"completed", "Firmas al día", std::nullopt}},
        {"removed none", Reply{ipc::UninstallReply{ipc::RemoveSummary{{}, {ipc::RemoveFailure{}}, 0, {}}}},
         {"failed", "0 eliminados, 1 con error", std::nullopt}},
        {"error", ipc::error_reply(vd::ErrorCode::bad_request, "mal"), {"failed", "", "mal"}},
        {"cancelled", ipc::error_reply(vd::ErrorCode::cancelled, "parado"), {"cancelled", "", "parado"}},
        {"Cancelled is not cancelled", ipc::Reply{ipc::Reply::Error{"Cancelled", "x"}}, {"failed", "", "x"}},
        {"done", Reply{Reply::Done{}}, {"completed", "", std::nullopt}},
    };
    for (const auto& c : cases) {
        // The three fields are compared one by one so that a failure shows which of them differs.
        auto got = record_outcome(c.reply);
        EXPECT_EQ(got.status, c.expected.status) << c.name;
        EXPECT_EQ(got.summary, c.expected.summary) << c.name;
        EXPECT_EQ(got.error, c.expected.error) << c.name;
    }
}

}  // namespace
}  // namespace vd::service
