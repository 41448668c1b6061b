/*
 * Checks the two halves of an optimize run without touching a system: turning requested ids into a
 * plan, and turning the outcomes into a report. Outcomes are fed by hand to the report builder,
 * whose result is then passed to the summary and failure functions.
 */
#include "vd/optimize/actions.hpp"

#include <gtest/gtest.h>

namespace vd::optimize {
namespace {

using A = OptimizeAction;

// A single unknown id rejects the whole request, even when valid ids come before it. Accepted ids
// keep the order of their first appearance, and repeats are dropped.
TEST(OptimizeActions, TheListIsCheckedWholeBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<A> plan;             // when accepted
        // Decides which way a case is checked: empty means the plan must be accepted, and when it
        // is set the plan field is not looked at.
        std::optional<std::string> error;  // the bad_request message
    };
    const std::vector<Case> cases = {
        {{}, {}, "no se ha indicado ninguna acción"},
        {{"clean_temp", "clean_temp"}, {A::clean_temp}, std::nullopt},
        {{"disable_broken_startup", "clean_temp"}, {A::disable_broken_startup, A::clean_temp}, std::nullopt},
        {{"clean_temp", "clean_temp", "disable_broken_startup"},
         {A::clean_temp, A::disable_broken_startup},
         std::nullopt},
        {{"clean_temp", "defrag"}, {}, "acción desconocida: defrag"},
        {{"Clean_Temp"}, {}, "acción desconocida: Clean_Temp"},  // case-sensitive
        {{"clean_temp", "", "x"}, {}, "acción desconocida: "},   // the first unknown one
    };
    for (const Case& c : cases) {
        auto plan = plan_optimize_actions(c.ids);
        if (c.error) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error(), (Error{vd::ErrorCode::bad_request, *c.error}));
        } else {
            // Must be an ASSERT, since the next line dereferences the plan.
            ASSERT_TRUE(plan) << plan.error().message;
            EXPECT_EQ(*plan, c.plan);
        }
    }
    // The ids map back to the same strings the plan accepts.
    EXPECT_EQ(action_id(A::clean_temp), "clean_temp");
    EXPECT_EQ(action_id(A::disable_broken_startup), "disable_broken_startup");
}

TEST(OptimizeActions, ReportItemsInRunOrderAndFreedBytesFromCleaningOnly) {
    OptimizeReportBuilder builder;
    // Zero disabled entries is still a success and still yields an item.
    builder.add_disable_broken_startup(Result<std::uint32_t>(0u));
    // The pair is the number of files followed by the bytes: 12 appears in the item text and 4096
    // in freed_bytes.
    builder.add_clean_temp(CleanTempOutcome(std::pair<std::uint64_t, std::uint64_t>{12, 4096}));
    auto report = builder.take();
    EXPECT_EQ(report.items, (std::vector<ipc::ReportItem>{
                                {"disable_broken_startup", true, "0 entradas de inicio rotas desactivadas"},
                                {"clean_temp", true, "12 archivos temporales eliminados"},
                            }));
    EXPECT_EQ(report.freed_bytes, 4096u);
    EXPECT_EQ(optimize_report_summary(report), "2 acción(es), 0 con error, 4096 bytes liberados");
    EXPECT_FALSE(optimize_report_failed(report));
}

// An error becomes an item with ok set to false and the error's message as its detail. The record
// fails only if there are items and every one of them failed.
TEST(OptimizeActions, FailuresBecomeItemsAndOnlyAllFailedFailsTheRecord) {
    OptimizeReportBuilder builder;
    builder.add_clean_temp(CleanTempOutcome(fail(vd::ErrorCode::clean_failed, "categoría desconocida: user_temp")));
    auto only_failed = builder.take();
    EXPECT_EQ(only_failed.items, (std::vector<ipc::ReportItem>{{"clean_temp", false, "categoría desconocida: user_temp"}}));
    EXPECT_EQ(only_failed.freed_bytes, 0u) << "a failed cleaning frees nothing";
    EXPECT_TRUE(optimize_report_failed(only_failed));

    OptimizeReportBuilder mixed;
    // startup_os_error puts "Windows no permitió el cambio: " before the system's own text, as the
    // detail checked below shows.
    mixed.add_disable_broken_startup(
        Result<std::uint32_t>(fail(startup_os_error({vd::ErrorCode::access_denied, "Permiso denegado (os error 13)"}))));
    mixed.add_clean_temp(CleanTempOutcome(std::pair<std::uint64_t, std::uint64_t>{1, 100}));
    auto report = mixed.take();
    // Stops the test here if an item is missing, because the following lines index into the list.
    ASSERT_EQ(report.items.size(), 2u);
    EXPECT_FALSE(report.items[0].ok);
    EXPECT_EQ(report.items[0].detail, "Windows no permitió el cambio: Permiso denegado (os error 13)");
    EXPECT_EQ(optimize_report_summary(report), "2 acción(es), 1 con error, 100 bytes liberados");
    // One success among the two items is enough for the record not to count as failed.
    EXPECT_FALSE(optimize_report_failed(report));
    // An empty report has nothing that failed, so it must not be taken for one where everything
    // did.
    EXPECT_FALSE(optimize_report_failed({}));
}

}  // namespace
}  // namespace vd::optimize
