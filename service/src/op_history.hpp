#pragma once
// The operation history: every recorded operation as an OpRecord, kept in
// memory and mirrored to history.jsonl after every change.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/ipc/status_records.hpp"

namespace vd::service {

inline constexpr std::size_t kHistoryLimit = 5000;
inline constexpr std::uint32_t kHistoryPageMax = 200;
inline constexpr std::string_view kInterruptedText =
    "Interrumpida: el servicio se cerró antes de terminar.";

// Whether the record passes every condition of the query. `text_filter` is
// the query's text already trimmed and lower-cased; empty means no filter.
bool op_record_matches(const ipc::OpRecord& record, const ipc::OpQuery& query,
                       std::string_view text_filter);

// The records of a history file's text, as loading keeps them: unreadable
// lines skipped, running records closed as interrupted, the later of two
// lines with one id kept at the later place. `unreadable`: the text held
// something, yet not one line read (such a file is set aside, not replaced).
struct ParsedHistory {
    std::vector<ipc::OpRecord> records;
    bool unreadable = false;
};
ParsedHistory parse_history_text(std::string_view text);

class OpHistory {
public:
    // Reads `history.jsonl` in `data_dir` (creating the folder) and saves the
    // cleaned result once. A file that cannot be read is set aside under a
    // new name first; when even that fails, nothing is returned (the history
    // is then unavailable rather than overwriting what it could not read).
    static std::shared_ptr<OpHistory> load(const std::filesystem::path& data_dir);

    const std::filesystem::path& path() const { return path_; }

    // Appends a record and saves.
    void append(ipc::OpRecord record);

    // Closes the record if it is still running; saves only when it changed.
    void update_op_record(std::string_view id, std::string_view status, std::string_view summary,
                          std::optional<std::string_view> error);

    // A keyed call (one that starts a background job) is about to run. Its
    // job may end before the call has answered; such an early end is kept
    // until `file_running` or `end_keyed`.
    void begin_keyed(std::string_view key);
    // The keyed call has started its job: (key, id) becomes the one running
    // operation of that key, or the record is closed at once when the job
    // has already ended.
    void file_running(std::string_view key, std::string id);
    // The keyed call was refused; it started no job.
    void end_keyed(std::string_view key);

    // Closes the record that a background job filed under `key`.
    void finish_operation(std::string_view key, std::string_view status, std::string_view summary,
                          std::optional<std::string_view> error);

    // The `history` call.
    ipc::Reply query(const ipc::HistoryCall& call);
    ipc::OpPage list(const ipc::OpQuery& query) const;

    // Writes the newest records to the file through a sibling `.tmp`; a
    // failure leaves the old file and the records in memory as they were,
    // removes the `.tmp` and is logged once for a run of failing saves.
    void save();

    std::vector<ipc::OpRecord> snapshot() const;
    std::vector<std::pair<std::string, std::string>> running_snapshot() const;

private:
    OpHistory(std::filesystem::path path, std::vector<ipc::OpRecord> records);

    std::filesystem::path path_;
    // Serialises whole saves; always taken before `mutex_`, never while holding it.
    std::mutex save_mutex_;
    bool save_failing_ = false;  // guarded by save_mutex_: the last save failed
    // Guards `records_` (oldest first, unique ids) and `lines_`, each
    // record's file line kept beside it so that a save only concatenates.
    mutable std::mutex mutex_;
    std::vector<ipc::OpRecord> records_;
    std::vector<std::string> lines_;
    struct Ending {
        std::string status;
        std::string summary;
        std::optional<std::string> error;
    };
    struct Keyed {
        int in_flight = 0;
        std::optional<Ending> early;
    };
    // Guards `running_` and `keyed_`; never held together with `mutex_`.
    mutable std::mutex running_mutex_;
    std::vector<std::pair<std::string, std::string>> running_;
    std::vector<std::pair<std::string, Keyed>> keyed_;
    Keyed& keyed(std::string_view key);
};

// The one store of the process, loaded on the first call only; later calls
// give the same store whatever folder they name.
std::shared_ptr<OpHistory> load_op_history_once(const std::filesystem::path& data_dir);

// "{seconds}-{16 hex digits}" for a new record.
std::string new_record_id();

}  // namespace vd::service
