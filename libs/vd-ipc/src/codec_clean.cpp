// The codecs of the cleaning calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/clean.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::Call::CleanRun)
VD_JSON_SEPARATE_DEFINE(vd::ipc::CleanScan)
VD_JSON_SEPARATE_DEFINE(vd::ipc::CleanRunResult)
