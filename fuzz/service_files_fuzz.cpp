// The files the service reads at start: history.jsonl and management.json.
// Any bytes must load or be refused without a crash, and what a history or
// the management store keeps must survive its own format unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history_file.hpp"
#include "manage_store.hpp"
#include "op_history.hpp"
#include "record_text.hpp"
#include "vd/platform/wide_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto store = vd::service::parse_manage_store(text);
    if (store.settings.auto_days < 1 || store.settings.auto_days > 90) std::abort();
    // What the store keeps survives its own file text (no anchor is written as 0).
    auto rewritten = vd::service::parse_manage_store(vd::service::manage_store_text(store));
    rewritten.anchor_at = rewritten.anchor_at.value_or(0);
    store.anchor_at = store.anchor_at.value_or(0);
    if (!(rewritten == store)) std::abort();

    auto parsed = vd::service::parse_history_text(text);
    for (const auto& record : parsed.records) {
        if (record.status == "running") std::abort();
        auto again = vd::service::parse_op_record(vd::service::op_record_json(record));
        if (!again || !(*again == record)) std::abort();
    }

    auto clipped = vd::service::clip_text(text);
    if (vd::service::clip_text(clipped) != clipped && vd::platform::is_valid_utf8(text)) std::abort();
    (void)vd::platform::lower_text(text);
    return 0;
}
