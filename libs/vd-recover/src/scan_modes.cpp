// The deep scan and the partition search as steps of the scan job: each
// runs its library search with the job's cancel flag and progress, then
// hands back what the frame stores.

#include <string>

#include "vd/recover/carve.hpp"
#include "vd/recover/lost_partitions.hpp"
#include "vd/recover/scan_job.hpp"

namespace vd::recover {

ScanStepResult scan_signatures(const RecoverScanJob& job) {
    CarvePlan plan = plan_carve_area(job.device, job.source);
    auto carved = carve_area(job.device, plan.area, CarveOptions{}, *job.cancel, [&](std::uint64_t done, std::uint64_t total) {
        job.state->set_progress(done, total, std::string(carve_progress_text));
    });
    if (!carved) return vd::fail(ScanFailure(std::move(carved).error()));
    ScanOutcome out;
    out.result.volume = plan.volume;
    out.result.items.reserve(carved->ranges.size());
    out.result.backing.reserve(carved->ranges.size());
    for (std::size_t i = 0; i < carved->ranges.size(); ++i) {
        const CarvedRange& range = carved->ranges[i];
        out.result.items.push_back(carved_item(i, range));
        out.result.backing.emplace_back(ByteRange{range.offset, range.size});
    }
    out.notes = std::move(plan.notes);
    out.notes.insert(out.notes.end(), carved->notes.begin(), carved->notes.end());
    return out;
}

ScanStepResult search_lost_partitions(const RecoverScanJob& job) {
    auto found = search_partitions(job.device, *job.cancel, [&](std::uint64_t done, std::uint64_t total) {
        job.state->set_progress(done, total, std::string(partition_search_progress_text));
    });
    if (!found) return vd::fail(ScanFailure(std::move(found).error()));
    ScanOutcome out;
    out.result.partitions = std::move(found->partitions);
    out.notes = std::move(found->notes);
    return out;
}

}  // namespace vd::recover
