/*
 * Keeps a history of operations in memory and mirrors it in a file of one JSON record per line.
 * Loading parses that file, or moves it aside when it cannot be used, and writes the result back;
 * later changes are made under mutex_ and followed by a rewrite of the whole file. records_ and
 * lines_ run in parallel: the same index holds a record and its serialized text. A call that
 * starts a job and the job that ends it meet through a key, in either order, under running_mutex_,
 * which is released before a record is updated.
 */
#include "op_history.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_set>

#include "data_dir.hpp"
#include "history_file.hpp"
#include "record_text.hpp"
#include "vd/base/make_folders.hpp"
#include "vd/base/replace_file.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/base/log.hpp"
#include "vd/base/unique_fd.hpp"

namespace vd::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vd_service::history";
// Far above 5000 clipped records; a larger file is not ours to load whole.
constexpr std::size_t kMaxFileBytes = 128u << 20;

// A missing file starts an empty history, while an unreadable one must first be moved aside,
// because loading ends by writing the file.
enum class ReadOutcome { missing, read, unreadable };

// `text` counts only when the outcome is `read`, as a failure part way leaves it partly filled;
// `why` is set only for `unreadable`.
ReadOutcome read_history_file(const fs::path& path, std::string& text, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG check
    // then refuses. With O_NOFOLLOW a symbolic link in the file's place fails to open and counts
    // as unreadable.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // ENOTDIR: a file stands where a folder of the path should be, so
        // no history can be there; saves then fail, each with its reason.
        if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::missing;
        why = std::strerror(errno);
        return ReadOutcome::unreadable;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) { why = std::strerror(errno); return ReadOutcome::unreadable; }
    if (!S_ISREG(st.st_mode)) { why = "no es un archivo normal"; return ReadOutcome::unreadable; }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        why = "archivo demasiado grande";
        return ReadOutcome::unreadable;
    }
    text.clear();
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            return ReadOutcome::unreadable;
        }
        if (n == 0) break;
        // The size from fstat may be out of date if the file grows while it is read, so the limit
        // is checked again before each block is added.
        if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            why = "archivo demasiado grande";
            return ReadOutcome::unreadable;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    // One invalid byte makes the whole file unreadable, not just its line.
    if (!platform::is_valid_utf8(text)) { why = "no es texto UTF-8"; return ReadOutcome::unreadable; }
    return ReadOutcome::read;
}

// Moves an unreadable history out of the way under a name that is new, so
// neither it nor any earlier set-aside copy is ever overwritten.
std::optional<fs::path> set_aside(const fs::path& path) {
    uint64_t now = unix_now();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path target = path;
        target += attempt == 0 ? fmt::format(".corrupt-{}", now) : fmt::format(".corrupt-{}-{}", now, attempt);
        // RENAME_NOREPLACE checks and renames in one step. With the time at 1700000000 the names
        // tried end in .corrupt-1700000000, then .corrupt-1700000000-1, up to -99.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        // Only a taken name is worth another attempt; for other errors errno stays set for the
        // message in load().
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Lines that do not parse are skipped, so one damaged line does not cost the rest. The text counts
// as unreadable only if it has content and no line of it gives a record.
ParsedHistory parse_history_text(std::string_view text) {
    std::vector<ipc::OpRecord> parsed;
    bool any_content = false;
    bool any_record = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are not content: an empty file or one of white space is a valid empty
        // history.
        if (!trim_ascii(line).empty()) any_content = true;
        auto record = parse_op_record(line);
        if (!record) continue;
        any_record = true;
        // No running key outlives the process, so nothing could end this record any more. It is
        // closed here, with its start as its end because the real one is not known.
        if (record->status == "running") {
            record->status = "cancelled";
            record->end = record->start;
            record->error = std::string(kInterruptedText);
        }
        parsed.push_back(std::move(*record));
    }
    // A later line with the same id wins, at the later line's position.
    std::unordered_set<std::string_view> seen;
    std::vector<bool> keep(parsed.size(), false);
    // Walking from the back makes the last line of an id the first one seen. Ids a, b, a give keep
    // = false, true, true, and the result is b, a.
    for (std::size_t i = parsed.size(); i-- > 0;) {
        keep[i] = seen.insert(parsed[i].id).second;
    }
    ParsedHistory out;
    out.records.reserve(seen.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (keep[i]) out.records.push_back(std::move(parsed[i]));
    }
    out.unreadable = any_content && !any_record;
    return out;
}

namespace {

// Replaces the file; a save leaves no temporary file behind, and two saves
// never share one. Returns why it failed, or nothing.
std::string write_history_file(const fs::path& path, std::string_view data) {
    // The result is an errno value, 0 for success; mode 0600 leaves the file to its owner alone.
    if (const int err = vd::replace_file(AT_FDCWD, path.string(), data, 0600, vd::Replace::yes); err != 0)
        return fmt::format("{}: {}", path.string(), std::strerror(err));
    return {};
}

}  // namespace

// `text_filter` must already be lower case, as only the record's fields are lowered here. An empty
// section or status filters nothing. Both time bounds are inclusive and look at the start alone:
// with from = 100, a record that ran from 99 to 150 does not match.
bool op_record_matches(const ipc::OpRecord& record, const ipc::OpQuery& query,
                       std::string_view text_filter) {
    if (query.section && !query.section->empty() && record.section != *query.section) return false;
    if (query.status && !query.status->empty() && record.status != *query.status) return false;
    if (query.from && record.start < *query.from) return false;
    if (query.to && record.start > *query.to) return false;
    if (text_filter.empty()) return true;
    auto has = [&](std::string_view field) {
        return platform::lower_text(field).find(text_filter) != std::string::npos;
    };
    return has(record.action) || has(record.summary) || (record.error && has(*record.error)) ||
           (record.target && has(*record.target));
}

// Each record is serialized once here, so that save() only has to join the lines.
OpHistory::OpHistory(fs::path path, std::vector<ipc::OpRecord> records)
    : path_(std::move(path)), records_(std::move(records)) {
    lines_.reserve(records_.size());
    for (const auto& record : records_) lines_.push_back(op_record_json(record));
}

// Gives null when an unreadable file could not be moved aside: a store on that path would
// overwrite it with its first save.
std::shared_ptr<OpHistory> OpHistory::load(const fs::path& data_dir) {
    (void)vd::make_folders(data_dir);
    fs::path path = data_dir / "history.jsonl";
    std::string text;
    std::string why;
    std::vector<ipc::OpRecord> records;
    bool unreadable = false;
    switch (read_history_file(path, text, why)) {
        case ReadOutcome::missing:
            break;
        case ReadOutcome::unreadable:
            unreadable = true;
            break;
        case ReadOutcome::read: {
            auto parsed = parse_history_text(text);
            records = std::move(parsed.records);
            // A file with content of which not one line reads is not a history
            // we understand; keep it rather than replace it with nothing.
            if (parsed.unreadable) {
                unreadable = true;
                why = "ninguna línea es un registro";
            }
            break;
        }
    }
    if (unreadable) {
        auto moved = set_aside(path);
        if (!moved) {
            log::error(kLogTarget, "no se pudo leer el historial {} ({}) ni apartarlo: {}",
                       path.string(), why, std::strerror(errno));
            return nullptr;
        }
        log::warn(kLogTarget, "no se pudo leer el historial ({}); se ha guardado aparte como {}", why,
                  moved->string());
    }
    std::shared_ptr<OpHistory> store(new OpHistory(std::move(path), std::move(records)));
    // Writing at once brings the file in line with what was parsed: closed records, dropped
    // duplicates and the length limit.
    store->save();
    return store;
}

// save_mutex_ is held from the copy to the end of the write, so an older copy can never replace a
// newer one on disk. mutex_ is held only for the copy, so readers do not wait for the disk;
// callers must have released it.
void OpHistory::save() {
    std::lock_guard save_lock(save_mutex_);
    std::string buffer;
    {
        std::lock_guard lock(mutex_);
        if (records_.size() > kHistoryLimit) {
            // The oldest records stand at the front. Both vectors lose the same number, or their
            // indexes would no longer agree.
            auto drop = static_cast<std::ptrdiff_t>(records_.size() - kHistoryLimit);
            records_.erase(records_.begin(), records_.begin() + drop);
            lines_.erase(lines_.begin(), lines_.begin() + drop);
        }
        std::size_t size = 0;
        for (const auto& line : lines_) size += line.size() + 1;
        buffer.reserve(size);
        for (const auto& line : lines_) {
            buffer += line;
            buffer += '\n';
        }
    }
    const std::string failure = write_history_file(path_, buffer);
    // A full disk fails every save until it has room again: one warning for
    // such a run of failures; a save that comes through ends the run.
    if (failure.empty()) {
        save_failing_ = false;
    } else if (!std::exchange(save_failing_, true)) {
        log::warn(kLogTarget, "no se pudo guardar el historial: {}", failure);
    }
}

void OpHistory::append(ipc::OpRecord record) {
    // Serialized before the lock to keep it short, and before the record is moved from.
    std::string line = op_record_json(record);
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        lines_.push_back(std::move(line));
    }
    save();
}

// Only a running record can be ended: an unknown id or a second ending changes nothing and saves
// nothing. The search starts at the newest record, where a running one is most likely to be.
void OpHistory::update_op_record(std::string_view id, std::string_view status,
                                 std::string_view summary, std::optional<std::string_view> error) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(records_.rbegin(), records_.rend(),
                               [&](const ipc::OpRecord& r) { return r.id == id; });
        if (it == records_.rend() || it->status != "running") return;
        it->end = unix_now();
        it->status = std::string(status);
        it->summary = clip_text(summary);
        it->error.reset();
        if (error) {
            std::string cleaned = clip_text(*error);
            // An error text that is empty after clipping is stored as no error.
            if (!cleaned.empty()) it->error = std::move(cleaned);
        }
        // Turns the reverse iterator into a forward index: with three records and `it` at the
        // newest, rend - it is 3 and the index 2.
        lines_[static_cast<std::size_t>(records_.rend() - it) - 1] = op_record_json(*it);
    }
    save();
}

// The caller holds running_mutex_. A key not seen before gets an entry with its first use.
OpHistory::Keyed& OpHistory::keyed(std::string_view key) {
    for (auto& [k, v] : keyed_) {
        if (k == key) return v;
    }
    return keyed_.emplace_back(std::string(key), Keyed{}).second;
}

// Must come before the job can end, since finish_operation keeps an early ending only while a call
// is in flight. Each begin is paired with one file_running or one end_keyed.
void OpHistory::begin_keyed(std::string_view key) {
    std::lock_guard lock(running_mutex_);
    ++keyed(key).in_flight;
}

// The record must already be in the history as running. If the job is still at work, its id is
// filed for finish_operation to find; if it has already ended, the ending kept under the key is
// applied here.
void OpHistory::file_running(std::string_view key, std::string id) {
    std::optional<Ending> early;
    {
        std::lock_guard lock(running_mutex_);
        Keyed& k = keyed(key);
        if (k.in_flight > 0) --k.in_flight;
        early = std::exchange(k.early, std::nullopt);
        if (!early) {
            // A key has at most one running id, and the newest call takes its place.
            std::erase_if(running_, [&](const auto& entry) { return entry.first == key; });
            running_.emplace_back(std::string(key), std::move(id));
            return;
        }
    }
    update_op_record(id, early->status, early->summary,
                     early->error ? std::optional<std::string_view>(*early->error) : std::nullopt);
}

// For a call that ends without filing an id. The last one in flight discards a kept ending, which
// would otherwise be applied to a later operation with the same key.
void OpHistory::end_keyed(std::string_view key) {
    std::lock_guard lock(running_mutex_);
    Keyed& k = keyed(key);
    if (k.in_flight > 0) --k.in_flight;
    if (k.in_flight == 0) k.early.reset();
}

void OpHistory::finish_operation(std::string_view key, std::string_view status,
                                 std::string_view summary, std::optional<std::string_view> error) {
    std::optional<std::string> id;
    {
        std::lock_guard lock(running_mutex_);
        auto it = std::find_if(running_.begin(), running_.end(),
                               [&](const auto& entry) { return entry.first == key; });
        if (it == running_.end()) {
            // The job ended before its call could file it: keep the ending
            // for the call to apply.
            Keyed& k = keyed(key);
            if (k.in_flight > 0) {
                // The texts are copied because the caller's views may be gone when file_running
                // applies them.
                k.early = Ending{std::string(status), std::string(summary),
                                 error ? std::optional<std::string>(std::string(*error)) : std::nullopt};
            }
            return;
        }
        id = std::move(it->second);
        // With the entry gone, a second ending for the same operation finds no id to update.
        running_.erase(it);
    }
    update_op_record(*id, status, summary, error);
}

// Newest first. The count goes on after the page is full, so `total` covers all matches: with five
// matches, offset 2 and limit 2, the third and fourth are returned and total is 5. A limit of 0 is
// raised to 1.
ipc::OpPage OpHistory::list(const ipc::OpQuery& query) const {
    std::string filter = query.text ? platform::lower_text(platform::trim_white_space(*query.text)) : std::string();
    std::uint32_t limit = std::clamp<std::uint32_t>(query.limit, 1, kHistoryPageMax);
    ipc::OpPage page;
    std::lock_guard lock(mutex_);
    std::uint64_t matched = 0;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (!op_record_matches(*it, query, filter)) continue;
        if (matched >= query.offset && page.entries.size() < limit) page.entries.push_back(*it);
        ++matched;
    }
    page.total = static_cast<std::uint32_t>(matched);
    return page;
}

// What is neither a list nor a get clears the history. Running records stay, so that their jobs
// can still record how they ended.
ipc::Reply OpHistory::query(const ipc::HistoryCall& call) {
    if (auto* list_call = std::get_if<ipc::HistoryCall::List>(&call.value)) {
        return ipc::Reply{ipc::HistoryReply{list(list_call->query)}};
    }
    if (auto* get = std::get_if<ipc::HistoryCall::Get>(&call.value)) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(records_.rbegin(), records_.rend(),
                               [&](const ipc::OpRecord& r) { return r.id == get->id; });
        if (it == records_.rend()) return ipc::error_reply(ErrorCode::not_found, "Ese registro ya no existe.");
        return ipc::Reply{ipc::HistoryReply{*it}};
    }
    {
        std::lock_guard lock(mutex_);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (records_[i].status != "running") continue;
            // Moves the kept entries forward in both vectors, in order: if only indexes 1 and 3
            // are running, they go to 0 and 1 and the size becomes 2. The test avoids moving an
            // entry onto itself.
            if (kept != i) {
                records_[kept] = std::move(records_[i]);
                lines_[kept] = std::move(lines_[i]);
            }
            ++kept;
        }
        records_.resize(kept);
        lines_.resize(kept);
    }
    save();
    return ipc::Reply{ipc::HistoryReply{ipc::HistoryReply::Done{}}};
}

std::vector<ipc::OpRecord> OpHistory::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::pair<std::string, std::string>> OpHistory::running_snapshot() const {
    std::lock_guard lock(running_mutex_);
    return running_;
}

// The first call decides the folder, and later arguments are ignored. A null result is kept too,
// so a failed load is not tried again.
std::shared_ptr<OpHistory> load_op_history_once(const fs::path& data_dir) {
    static std::once_flag once;
    static std::shared_ptr<OpHistory> store;
    std::call_once(once, [&] { store = OpHistory::load(data_dir); });
    return store;
}

// The time in seconds, a hyphen and 16 hexadecimal digits, such as 1700000000-00ff10a2b3c4d5e6;
// the random part tells apart records of the same second.
std::string new_record_id() {
    unsigned char bytes[8];
    ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    // After a failure or a short read all eight bytes are drawn again, so none is used unset.
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string id = fmt::format("{}-", unix_now());
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

}  // namespace vd::service
