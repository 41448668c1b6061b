// The deep scan and the partition search are not built yet: their modes end
// the job with a clear error instead of an empty result.

#include "vd/recover/scan_job.hpp"

namespace vd::recover {

ScanStepResult scan_signatures(const RecoverScanJob&) {
    return vd::fail(ScanFailure(RecoverError::unsupported("el análisis profundo aún no está disponible")));
}

ScanStepResult search_lost_partitions(const RecoverScanJob&) {
    return vd::fail(ScanFailure(RecoverError::unsupported("la búsqueda de particiones aún no está disponible")));
}

}  // namespace vd::recover
