/*
 * Models one request as nested values: Request pairs an id with a Call, Call::value selects the
 * method, and seven methods hold a further union that selects the operation. The call_methods
 * table gives each alternative its two spellings, a static_assert ties its rows to the variant,
 * and the two name arrays are computed from it, so an alternative's index finds its names. A new
 * method needs an alternative in Call::value and a row at the same place in the table. Equality is
 * defaulted at every level, so whole requests can be compared. No type here validates its fields;
 * a default-constructed union holds its first alternative.
 */
#pragma once
// What the desktop program asks of the service: the request envelope, the call
// and its sub-calls. Plain values; their JSON form lives in codec.hpp.
//
// Every tagged union is a struct holding `value`, a std::variant whose
// alternatives are in declaration order: that order is the order of the names
// in error texts and the position a buffered op may give.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vd::ipc {

// volume is the zero value and the default of Source::kind. The kind also decides how
// Source::target is to be read.
enum class SourceKind : std::uint8_t { volume, image, disk };
// A RecoverCall::ScanStart that sets no mode asks for deleted, the first value.
enum class RecoverMode : std::uint8_t { deleted, deep, partitions };
// custom is the kind that goes with the path in SecurityCall::ScanStart; quick is the default
// there.
enum class ScanKind : std::uint8_t { quick, full, custom };

// What a recovery scan reads. offset/size/from_backup name one partition found
// by a partition search; a whole volume, disk or image leaves them at 0/false/0.
struct Source {
    // A default-constructed Source names a volume but has an empty target, so target must still be
    // filled in before the value means anything.
    SourceKind kind = SourceKind::volume;
    std::string target;  // drive letter, disk number in decimal, or image path
    std::uint64_t offset = 0;
    bool from_backup = false;
    std::uint64_t size = 0;

    // Every member takes part, so two partitions of the same disk with different offsets are
    // different sources, and so are two that differ only in from_backup.
    friend bool operator==(const Source&, const Source&) = default;
};

// Filter and page of the operation-history listing.
struct OpQuery {
    // An absent filter and an empty string are distinct values for these three texts, and equality
    // keeps them apart: nullopt is not equal to "".
    std::optional<std::string> text;
    std::optional<std::string> section;
    std::optional<std::string> status;
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> to;
    std::uint32_t offset = 0;
    // An untouched query asks for 50 entries from offset 0; the page after that has offset 50 with
    // the same limit.
    std::uint32_t limit = 50;

    friend bool operator==(const OpQuery&, const OpQuery&) = default;
};

// ServerCall{} is a Check, the alternative that carries no data, so a Set has to be chosen
// explicitly.
struct ServerCall {
    struct Check {
        // Even an empty alternative needs its own equality. std::variant compares two values of
        // the same alternative with that type's operator, and without it the defaulted comparison
        // of ServerCall, and of Call above it, would be deleted.
        friend bool operator==(const Check&, const Check&) = default;
    };
    struct Set {
        // nullopt and an empty string are separate values, so code that builds or reads a Set must
        // not treat one as the other by accident.
        std::optional<std::string> url;
        friend bool operator==(const Set&, const Set&) = default;
    };
    std::variant<Check, Set> value;
    friend bool operator==(const ServerCall&, const ServerCall&) = default;
};

struct ManageCall {
    struct Get {
        friend bool operator==(const Get&, const Get&) = default;
    };
    // None of the three settings is optional, so a Set cannot say "leave this one as it is". To
    // change one setting the caller fills in the other two with their current values; any left out
    // are sent as false or 0.
    struct Set {
        bool remote_enabled = false;
        bool auto_clean = false;
        std::uint32_t auto_days = 0;  // read unchanged; clamped where stored
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct RunNow {
        friend bool operator==(const RunNow&, const RunNow&) = default;
    };
    // Get comes first, so a default-constructed ManageCall reads the settings and does not change
    // them.
    std::variant<Get, Set, RunNow> value;
    friend bool operator==(const ManageCall&, const ManageCall&) = default;
};

struct HistoryCall {
    // Wraps the filter in a field of its own, so List{} carries OpQuery's defaults: no filters and
    // the first 50 entries.
    struct List {
        OpQuery query;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Get {
        std::string id;
        friend bool operator==(const Get&, const Get&) = default;
    };
    struct Clear {
        friend bool operator==(const Clear&, const Clear&) = default;
    };
    // List is at index 0, which keeps Clear from being what a default-constructed HistoryCall
    // holds.
    std::variant<List, Get, Clear> value;
    friend bool operator==(const HistoryCall&, const HistoryCall&) = default;
};

struct SupportCall {
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    struct Get {
        std::string id;
        friend bool operator==(const Get&, const Get&) = default;
    };
    struct Create {
        std::string subject;
        std::string body;
        friend bool operator==(const Create&, const Create&) = default;
    };
    // Has the same two-string shape as Create but a different meaning for the first one, an id and
    // not a subject. Being separate types is what lets the variant tell them apart.
    struct Reply {
        std::string id;
        std::string body;
        friend bool operator==(const Reply&, const Reply&) = default;
    };
    // allow and control are independent flags that both start false, so a value built from an id
    // alone carries neither.
    struct Remote {
        std::string id;
        bool allow = false;
        bool control = false;
        friend bool operator==(const Remote&, const Remote&) = default;
    };
    std::variant<List, Get, Create, Reply, Remote> value;
    friend bool operator==(const SupportCall&, const SupportCall&) = default;
};

struct UninstallCall {
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    // quiet has to be set to true explicitly; a Command built from an id alone carries false.
    struct Command {
        std::string id;
        bool quiet = false;
        friend bool operator==(const Command&, const Command&) = default;
    };
    struct Leftovers {
        std::string id;
        friend bool operator==(const Leftovers&, const Leftovers&) = default;
    };
    // Looks up by name where Leftovers uses an id. Both hold a single string, so passing the wrong
    // one compiles and only the chosen type records which is meant.
    struct LeftoversByName {
        std::string name;
        friend bool operator==(const LeftoversByName&, const LeftoversByName&) = default;
    };
    // Takes several ids in one call. An empty list is a valid value of this type and differs from
    // having no Remove at all.
    struct Remove {
        std::vector<std::string> ids;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    std::variant<List, Command, Leftovers, LeftoversByName, Remove> value;
    friend bool operator==(const UninstallCall&, const UninstallCall&) = default;
};

// Tagged by "action" rather than "op".
struct AdvancedAction {
    struct SetPowerPlan {
        std::string guid;
        friend bool operator==(const SetPowerPlan&, const SetPowerPlan&) = default;
    };
    struct SetHibernation {
        bool enabled = false;
        friend bool operator==(const SetHibernation&, const SetHibernation&) = default;
    };
    // There is no neutral alternative: AdvancedAction{} is a SetPowerPlan with an empty guid, so
    // the action must be set before use.
    std::variant<SetPowerPlan, SetHibernation> value;
    friend bool operator==(const AdvancedAction&, const AdvancedAction&) = default;
};

struct RecoverCall {
    struct Volumes {
        friend bool operator==(const Volumes&, const Volumes&) = default;
    };
    struct Disks {
        friend bool operator==(const Disks&, const Disks&) = default;
    };
    struct BinList {
        std::string volume;
        friend bool operator==(const BinList&, const BinList&) = default;
    };
    // Carries the volume next to the ids, which Restore below does not have. The two are therefore
    // not interchangeable even though the ids, dest and allow_same_drive fields match.
    struct BinRestore {
        std::string volume;
        std::vector<std::string> ids;
        std::string dest;
        // Off unless the caller turns it on, so restoring onto the same drive has to be asked for
        // by name.
        bool allow_same_drive = false;
        friend bool operator==(const BinRestore&, const BinRestore&) = default;
    };
    struct ScanStart {
        Source source;
        RecoverMode mode = RecoverMode::deleted;
        friend bool operator==(const ScanStart&, const ScanStart&) = default;
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Cancel {
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    // limit starts at 0 here, unlike OpQuery's 50, so a caller who wants rows must set it. For the
    // third page of 100, offset is 200 and limit is 100.
    struct Results {
        std::uint32_t offset = 0;
        std::uint32_t limit = 0;
        std::optional<std::string> query;
        friend bool operator==(const Results&, const Results&) = default;
    };
    struct PartitionList {
        friend bool operator==(const PartitionList&, const PartitionList&) = default;
    };
    struct Restore {
        std::vector<std::string> ids;
        std::string dest;
        bool allow_same_drive = false;
        friend bool operator==(const Restore&, const Restore&) = default;
    };
    struct Preview {
        std::string id;
        friend bool operator==(const Preview&, const Preview&) = default;
    };
    // Positions count from zero: Volumes is 0, Results is 7, PartitionList is 8 and Preview is 10.
    // Inserting an alternative in the middle moves every later one, which changes what a numeric
    // op selects; appending keeps the existing positions.
    std::variant<Volumes, Disks, BinList, BinRestore, ScanStart, Status, Cancel, Results,
                 PartitionList, Restore, Preview>
        value;
    friend bool operator==(const RecoverCall&, const RecoverCall&) = default;
};

struct SecurityCall {
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct CheckPath {
        std::string path;
        friend bool operator==(const CheckPath&, const CheckPath&) = default;
    };
    // The kind and the path are separate members and nothing in the type links them, so the code
    // that builds a custom scan has to set both.
    struct ScanStart {
        ScanKind kind = ScanKind::quick;
        std::optional<std::string> path;  // the file or folder of a custom scan
        friend bool operator==(const ScanStart&, const ScanStart&) = default;
    };
    struct ScanCancel {
        friend bool operator==(const ScanCancel&, const ScanCancel&) = default;
    };
    // Takes a list, while Restore and DeleteQuarantined take one id each, so undoing a Quarantine
    // of three items needs three calls.
    struct Quarantine {
        std::vector<std::string> ids;
        friend bool operator==(const Quarantine&, const Quarantine&) = default;
    };
    struct QuarantineList {
        friend bool operator==(const QuarantineList&, const QuarantineList&) = default;
    };
    struct Restore {
        std::string id;
        friend bool operator==(const Restore&, const Restore&) = default;
    };
    struct DeleteQuarantined {
        std::string id;
        friend bool operator==(const DeleteQuarantined&, const DeleteQuarantined&) = default;
    };
    struct ExclusionList {
        friend bool operator==(const ExclusionList&, const ExclusionList&) = default;
    };
    // Same single path as ExclusionRemove, compared as plain text: two spellings of one folder,
    // differing only in case for example, are unequal values.
    struct ExclusionAdd {
        std::string path;
        friend bool operator==(const ExclusionAdd&, const ExclusionAdd&) = default;
    };
    struct ExclusionRemove {
        std::string path;
        friend bool operator==(const ExclusionRemove&, const ExclusionRemove&) = default;
    };
    struct History {
        friend bool operator==(const History&, const History&) = default;
    };
    struct RealtimeSet {
        bool enabled = false;
        friend bool operator==(const RealtimeSet&, const RealtimeSet&) = default;
    };
    struct Update {
        friend bool operator==(const Update&, const Update&) = default;
    };
    // Status sits at 0 and Update at 13. Names such as Status, Restore and ScanStart also exist in
    // other unions, but they are nested types, so SecurityCall::Restore and RecoverCall::Restore
    // never mix.
    std::variant<Status, CheckPath, ScanStart, ScanCancel, Quarantine, QuarantineList, Restore,
                 DeleteQuarantined, ExclusionList, ExclusionAdd, ExclusionRemove, History,
                 RealtimeSet, Update>
        value;
    friend bool operator==(const SecurityCall&, const SecurityCall&) = default;
};

// The call: one alternative per method. Unit methods are empty structs, record
// methods carry their fields, sub-call methods carry the sub-call itself.
struct Call {
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct CleanScan {
        friend bool operator==(const CleanScan&, const CleanScan&) = default;
    };
    // Categories are open strings and not an enum, so a name nobody knows can be represented here
    // and has to be handled by whoever runs the call.
    struct CleanRun {
        std::vector<std::string> categories;
        friend bool operator==(const CleanRun&, const CleanRun&) = default;
    };
    struct OptimizeSummary {
        friend bool operator==(const OptimizeSummary&, const OptimizeSummary&) = default;
    };
    // An action is the id of a Recommendation whose suggestion is Apply; one whose suggestion is
    // Goto names a page and has nothing to send here.
    struct OptimizeApply {
        std::vector<std::string> actions;
        friend bool operator==(const OptimizeApply&, const OptimizeApply&) = default;
    };
    struct StartupList {
        friend bool operator==(const StartupList&, const StartupList&) = default;
    };
    struct StartupSet {
        std::string id;
        bool enabled = false;
        friend bool operator==(const StartupSet&, const StartupSet&) = default;
    };
    struct ProcessList {
        friend bool operator==(const ProcessList&, const ProcessList&) = default;
    };
    // Both numbers are needed because the system can give an ended process's pid to a new one. The
    // start time then differs, which lets the receiver notice that the pid no longer means the
    // process that was listed.
    struct ProcessEnd {
        std::uint32_t pid = 0;
        std::uint64_t start_time = 0;
        friend bool operator==(const ProcessEnd&, const ProcessEnd&) = default;
    };
    struct AdvancedState {
        friend bool operator==(const AdvancedState&, const AdvancedState&) = default;
    };
    // Holds its union in a field called action, unlike the sub-call methods, which are
    // alternatives of Call::value themselves. Code that visits a Call therefore has one more step
    // to reach the AdvancedAction.
    struct AdvancedApply {
        AdvancedAction action;
        friend bool operator==(const AdvancedApply&, const AdvancedApply&) = default;
    };
    struct About {
        friend bool operator==(const About&, const About&) = default;
    };

    // Methods `security`, `recover`, `uninstall`, `support`, `manage`,
    // `history` and `server` hold their sub-call type directly.
    std::variant<Ping, Status, CleanScan, CleanRun, OptimizeSummary, OptimizeApply, StartupList,
                 StartupSet, ProcessList, ProcessEnd, AdvancedState, AdvancedApply, SecurityCall,
                 RecoverCall, UninstallCall, SupportCall, ManageCall, HistoryCall, About,
                 ServerCall>
        value;
    // The alternatives are compared first and their fields only when they match, so Ping and About
    // are unequal although both are empty.
    friend bool operator==(const Call&, const Call&) = default;
};

// The name of one method as it travels ("clean_run") and as the expectation
// texts spell its variant ("CleanRun").
template <class Alt>
struct Method {
    using type = Alt;
    // Both views point at string literals in call_methods, which live for the whole program, so
    // copies of a view stay valid.
    std::string_view name;
    std::string_view variant;
};

// One row per alternative of Call::value, in its order (checked below): the
// one place a method's names are written.
inline constexpr std::tuple call_methods{
    Method<Call::Ping>{"ping", "Ping"},
    Method<Call::Status>{"status", "Status"},
    Method<Call::CleanScan>{"clean_scan", "CleanScan"},
    Method<Call::CleanRun>{"clean_run", "CleanRun"},
    Method<Call::OptimizeSummary>{"optimize_summary", "OptimizeSummary"},
    Method<Call::OptimizeApply>{"optimize_apply", "OptimizeApply"},
    Method<Call::StartupList>{"startup_list", "StartupList"},
    Method<Call::StartupSet>{"startup_set", "StartupSet"},
    Method<Call::ProcessList>{"process_list", "ProcessList"},
    Method<Call::ProcessEnd>{"process_end", "ProcessEnd"},
    Method<Call::AdvancedState>{"advanced_state", "AdvancedState"},
    Method<Call::AdvancedApply>{"advanced_apply", "AdvancedApply"},
    Method<SecurityCall>{"security", "Security"},
    Method<RecoverCall>{"recover", "Recover"},
    Method<UninstallCall>{"uninstall", "Uninstall"},
    Method<SupportCall>{"support", "Support"},
    Method<ManageCall>{"manage", "Manage"},
    Method<HistoryCall>{"history", "History"},
    Method<Call::About>{"about", "About"},
    Method<ServerCall>{"server", "Server"},
};

namespace detail {
// Left undefined on purpose of matching: only the specialization below has a value, so a table
// that is not a tuple of Method rows stops compilation.
template <class Table, class Variant>
struct rows_match_variant;
// Takes the Alt of each row and rebuilds a variant from them in row order. Swapping the first two
// rows would give variant<Status, Ping, ...>, a different type from variant<Ping, Status, ...>, so
// the result is false; a missing or extra row fails the same way.
template <class... Alt, class Variant>
struct rows_match_variant<std::tuple<Method<Alt>...>, Variant>
    : std::is_same<std::variant<Alt...>, Variant> {};

template <class Table, std::size_t... I>
constexpr auto column(const Table& table, bool variant, std::index_sequence<I...>) {
    // Each row is a different type, so a loop cannot walk the tuple; the pack expansion names one
    // std::get per index, and the array keeps the row order.
    return std::array<std::string_view, sizeof...(I)>{
        (variant ? std::get<I>(table).variant : std::get<I>(table).name)...};
}
}  // namespace detail

// A constexpr variable is const, so decltype gives a const tuple that the specialization would not
// match; remove_cv_t strips that. The check covers types and order, not the spelling of the names.
static_assert(detail::rows_match_variant<std::remove_cv_t<decltype(call_methods)>,
                                         decltype(Call::value)>::value,
              "call_methods has one row per alternative of Call::value, in its order");

// Follows the table, 20 rows at present, so both name arrays grow with it and no count has to be
// kept by hand.
inline constexpr std::size_t call_method_count = std::tuple_size_v<std::remove_cv_t<decltype(call_methods)>>;

// The method names in the order of Call's alternatives: the order of the
// "unknown variant" list.
inline constexpr auto method_names =
    detail::column(call_methods, false, std::make_index_sequence<call_method_count>{});
// Shares its indexes with method_names and with Call::value: index 3 is "clean_run" there,
// "CleanRun" here and Call::CleanRun in the variant.
inline constexpr auto method_variant_names =
    detail::column(call_methods, true, std::make_index_sequence<call_method_count>{});

// Request{} is a valid value with id 0 and a Ping, the first alternative of Call::value.
struct Request {
    std::uint64_t id = 0;
    Call call;
    friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace vd::ipc
