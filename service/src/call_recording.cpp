/*
 * Links calls and replies to the operation history. Before a call's record opens, its plan is read
 * from the call's policy row; when the reply arrives, its variant is visited to get the closing
 * status, summary and error. The path code serves the policy rows in turn: they use
 * last_path_component to name a target by its final component instead of its full path.
 */
#include "call_recording.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vd::service {

namespace {

constexpr std::string_view kRoot = "(raíz)";

// Joins several lambdas into one visitor for std::visit; the deduction guide below takes the types
// from the braces. A lambda for an exact type wins over the generic `const auto&` one, which
// therefore catches only what the others leave.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

bool is_drive(std::string_view text) {
    // Looks at two characters only, so the drive-relative "C:notes.txt" counts too and leaves
    // "notes.txt" as its name.
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Length of the Windows prefix that starts `path`: a drive ("D:"), a share
// ("\\server\share"), a verbatim ("\\?\C:", "\\?\UNC\server\share") or a
// device ("\\.\PhysicalDrive0") path. A prefix names a root, never a file.
std::size_t windows_prefix_len(std::string_view path) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    // The end of the component that starts at `from` (verbatim paths split on "\" only).
    auto component_end = [&](std::size_t from, bool verbatim) {
        std::size_t i = from;
        while (i < path.size() && !(path[i] == '\\' || (!verbatim && path[i] == '/'))) ++i;
        return i;
    };
    // Without two leading separators only a drive can be a prefix: "D:\x" gives 2, "/home/x" gives
    // 0.
    if (path.size() < 2 || !is_sep(path[0]) || !is_sep(path[1])) return is_drive(path) ? 2 : 0;
    auto starts = [&](std::size_t at, std::string_view word) {
        if (path.size() < at + word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = path[at + i];
            // A backslash in `word` matches either separator; other characters must match exactly,
            // case included.
            if (word[i] == '\\' ? !is_sep(c) : c != word[i]) return false;
        }
        return true;
    };
    if (starts(2, "?\\")) {
        if (starts(4, "UNC\\")) {
            // 8 is the length of "\\?\UNC\". For "\\?\UNC\srv\data\f" the server ends at 11 and
            // the share at 16, which is returned; without a share the prefix ends with the server.
            std::size_t server = component_end(8, true);
            return server < path.size() ? component_end(server + 1, true) : server;
        }
        return component_end(4, true);
    }
    if (starts(2, ".\\")) return component_end(4, false);
    std::size_t server = component_end(2, false);
    // An empty server or a missing share is no prefix, so "\\srv" keeps "srv" as its last
    // component.
    if (server == 2 || server >= path.size()) return 0;
    std::size_t share = component_end(server + 1, false);
    return share == server + 1 ? 0 : share;
}

}  // namespace

std::string last_path_component(std::string_view path) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
    // A prefix (a drive, a share, a device) is not a component of its own.
    path.remove_prefix(windows_prefix_len(path));
    // "." components say nothing about the name; skip them from the end.
    for (;;) {
        auto cut = std::find_if(path.rbegin(), path.rend(), is_sep);
        // rend() - cut is the index just after the last separator, or 0 when there is none, so
        // `last` is then the whole text.
        std::string_view last = path.substr(static_cast<std::size_t>(path.rend() - cut));
        // Needs a separator to cut at; a lone "." falls through to the root label. For "C:\docs\."
        // the drive is already gone, "\docs\." is cut to "\docs", and the next round returns
        // "docs".
        if (last == "." && cut != path.rend()) {
            path = path.substr(0, static_cast<std::size_t>(path.rend() - cut) - 1);
            while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return std::string(kRoot);
        return std::string(last);
    }
}

std::optional<RecordingPlan> recording_plan(const ipc::Call& call) { return call_policy(call).recording; }

RecordOutcome record_outcome(const ipc::Reply& reply) {
    auto completed = [](std::string summary = {}) {
        return RecordOutcome{"completed", std::move(summary), std::nullopt};
    };
    return std::visit(
        Overloaded{
            [&](const ipc::CleanRunResult& r) {
                return completed(fmt::format("{} archivo(s) eliminados, {} bytes liberados", r.files_deleted,
                                             r.bytes_freed));
            },
            [&](const ipc::OptimizeReport& r) {
                auto failed = static_cast<std::size_t>(
                    std::count_if(r.items.begin(), r.items.end(), [](const auto& i) { return !i.ok; }));
                // An empty report counts as completed. Three items with three errors close as
                // failed; with one error they close as completed and the summary tells the count.
                bool all_failed = !r.items.empty() && failed == r.items.size();
                return RecordOutcome{all_failed ? "failed" : "completed",
                                     fmt::format("{} acción(es), {} con error, {} bytes liberados",
                                                 r.items.size(), failed, r.freed_bytes),
                                     std::nullopt};
            },
            [&](const ipc::SecurityReply& r) {
                if (auto* q = std::get_if<ipc::QuarantineResult>(&r.value)) {
                    // Fails only if nothing was isolated and something went wrong; a partial
                    // success, or nothing to do at all, is completed.
                    bool failed = q->done.empty() && !q->failed.empty();
                    return RecordOutcome{failed ? "failed" : "completed",
                                         fmt::format("{} aislados, {} con error", q->done.size(), q->failed.size()),
                                         std::nullopt};
                }
                if (auto* u = std::get_if<ipc::UpdateResult>(&r.value)) return completed(u->message);
                return completed();
            },
            [&](const ipc::UninstallReply& r) {
                if (auto* s = std::get_if<ipc::RemoveSummary>(&r.value)) {
                    bool failed = s->removed.empty() && !s->failed.empty();
                    return RecordOutcome{failed ? "failed" : "completed",
                                         fmt::format("{} eliminados, {} con error", s->removed.size(),
                                                     s->failed.size()),
                                         std::nullopt};
                }
                return completed();
            },
            [&](const ipc::Reply::Error& e) {
                // The error's code is compared in its wire form, so a cancelled call is told apart
                // from a failure; both keep the message as the error and leave the summary empty.
                return RecordOutcome{e.code == wire_name(ErrorCode::cancelled) ? "cancelled" : "failed", std::string(), e.message};
            },
            [&](const auto&) { return completed(); },
        },
        reply.value);
}

}  // namespace vd::service
