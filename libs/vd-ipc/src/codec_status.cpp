// The codecs of the service status and the about page, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/status.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::ServiceStatus)
VD_JSON_SEPARATE_DEFINE(vd::ipc::AboutInfo)
