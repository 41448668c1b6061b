// Cutting the growing lists of a reply to the frame. Each list is visited in
// the order it is given room: what the user must act on (failures) before
// what went well.

#include "vd/ipc/fit.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe.hpp"

namespace vd::ipc {
namespace {

// Merges several lambdas into one visitor. An exact lambda wins over the generic [](auto&) one,
// which therefore catches just the alternatives that have no list to cut.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The order of the f calls is the order of priority: while cutting, each list takes its share of
// the room before the next one is tried. The same walk serves for measuring, so a list added here
// is both counted and cut.
template <class F>
void visit_lists(RestoreSummary& r, F& f) {
    f(r.failed);
    f(r.files);
}

template <class F>
void visit_lists(ScanProgress& p, F& f) {
    f(p.detections);
}

// A reply type with a growing list needs its own lambda here; otherwise the generic one swallows
// it silently and its bytes count as fixed.
template <class F>
void visit_lists(SecurityReply& reply, F& f) {
    std::visit(Overload{[&](SecurityStatus& s) {
                            visit_lists(s.progress, f);
                            f(s.realtime_events);
                        },
                        [&](QuarantineResult& r) {
                            f(r.failed);
                            f(r.done);
                        },
                        [&](SecurityReply::QuarantineList& l) { f(l.items); },
                        [&](SecurityReply::Exclusions& l) { f(l.paths); },
                        [&](SecurityReply::History& l) { f(l.entries); },
                        [](auto&) {}},
               reply.value);
}

template <class F>
void visit_lists(RecoverReply& reply, F& f) {
    std::visit(Overload{[&](RecoverReply::Volumes& l) { f(l.items); },
                        [&](RecoverReply::Disks& l) { f(l.items); },
                        [&](RecoverReply::Bin& l) { f(l.items); },
                        [&](RestoreSummary& r) { visit_lists(r, f); },
                        [&](RecoverStatus& s) {
                            // Notes come before the restore lists, so the explanations get room
                            // first.
                            f(s.notes);
                            if (s.restore) visit_lists(*s.restore, f);
                        },
                        [&](RecoverReply::Results& l) { f(l.items); },
                        [&](RecoverReply::Partitions& l) { f(l.items); },
                        [](auto&) {}},
               reply.value);
}

template <class F>
void visit_lists(UninstallReply& reply, F& f) {
    std::visit(Overload{[&](UninstallReply::Apps& l) { f(l.items); },
                        [&](LeftoversDto& l) { f(l.items); },
                        [&](RemoveSummary& r) {
                            f(r.failed);
                            f(r.removed);
                        },
                        [](auto&) {}},
               reply.value);
}

template <class F>
void visit_lists(HistoryReply& reply, F& f) {
    if (auto* page = std::get_if<OpPage>(&reply.value)) f(page->entries);
}

template <class F>
void visit_lists(Reply& reply, F& f) {
    std::visit(Overload{[&](CleanScan& s) { f(s.categories); },
                        [&](CleanRunResult& r) { f(r.outcomes); },
                        [&](SystemSummary& s) {
                            f(s.disks);
                            f(s.recommendations);
                        },
                        [&](OptimizeReport& r) { f(r.items); },
                        [&](StartupList& l) { f(l.entries); },
                        [&](ProcessList& l) { f(l.processes); },
                        [&](AdvancedState& s) { f(s.power_plans); },
                        [&](SecurityReply& r) { visit_lists(r, f); },
                        [&](RecoverReply& r) { visit_lists(r, f); },
                        [&](UninstallReply& r) { visit_lists(r, f); },
                        [&](ManageState& s) { f(s.log); },
                        [&](HistoryReply& r) { visit_lists(r, f); },
                        [&](AboutInfo& a) {
                            f(a.drives);
                            f(a.services);
                        },
                        [](auto&) {}},
               reply.value);
}

// The bytes the items of a list take between its brackets, commas included.
template <class T>
std::size_t items_size(const std::vector<T>& items, std::string& scratch) {
    // The two bytes taken off are the brackets: an empty list is written as [] and measures 0.
    scratch.clear();
    json::write(scratch, items);
    return scratch.size() - 2;
}

// Keeps the longest prefix of `items` whose text takes at most `room` bytes;
// takes what it kept from `room` and returns how many it left out.
template <class T>
std::size_t keep_fitting(std::vector<T>& items, std::size_t& room, std::string& scratch) {
    // With items of 10 bytes each and a room of 25, the first costs 10, the second 11 with its
    // comma, and 4 bytes remain; the third needs 11, so two are kept and 1 is returned.
    std::size_t kept = 0;
    for (; kept < items.size(); ++kept) {
        scratch.clear();
        json::write(scratch, items[kept]);
        const std::size_t cost = scratch.size() + (kept ? 1 : 0);
        // Stops at the first item that does not fit, even if a later one is smaller, so what
        // remains is an unbroken prefix. The unused room passes on to the next list.
        if (cost > room) break;
        room -= cost;
    }
    const std::size_t left_out = items.size() - kept;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    return left_out;
}

// Room kept back for the note that says what was cut.
constexpr std::size_t note_room = 160;

// Only a RecoverStatus has notes to carry the message; for other replies the caller learns of the
// cut from the returned count alone.
void add_cut_note(Reply& reply, std::size_t left_out) {
    auto* recover = std::get_if<RecoverReply>(&reply.value);
    if (!recover) return;
    if (auto* status = std::get_if<RecoverStatus>(&recover->value)) status->notes.push_back(cut_note(left_out));
}

}  // namespace

std::string cut_note(std::size_t left_out) {
    return fmt::format("La lista es demasiado larga para una respuesta: no se muestran {} elementos.", left_out);
}

// Works in two passes over the same lists, first measuring and then cutting. A reply of exactly
// limit bytes is left untouched. The result can still exceed the limit when the part outside the
// lists is too big by itself, which is why serve_connection checks the size again.
std::size_t fit_reply(std::uint64_t id, Reply& reply, std::size_t limit) {
    std::string text;
    write_response(id, reply, text);
    if (text.size() <= limit) return 0;

    std::string scratch;
    std::size_t list_bytes = 0;
    auto measure = [&](const auto& items) { list_bytes += items_size(items, scratch); };
    visit_lists(reply, measure);
    // Everything but the list items: envelope, keys, brackets and plain fields. With 1500 bytes of
    // text, 1200 of them in lists, and a limit of 1000, fixed is 300 and room is 1000 - 300 - 160
    // = 540.
    const std::size_t fixed = text.size() - list_bytes;
    // The comparison comes before the subtraction because these sizes are unsigned and would wrap
    // around; a room of 0 empties every visited list.
    std::size_t room = limit > fixed + note_room ? limit - fixed - note_room : 0;

    std::size_t left_out = 0;
    auto cut = [&](auto& items) { left_out += keep_fitting(items, room, scratch); };
    visit_lists(reply, cut);
    // Added after cutting, into the bytes that note_room held back, so the note itself cannot be
    // cut.
    if (left_out) add_cut_note(reply, left_out);
    return left_out;
}

}  // namespace vd::ipc
