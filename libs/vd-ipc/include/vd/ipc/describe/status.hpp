#pragma once
// The descriptions of the service status and the about page; compiled in src/codec_status.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

// A status without `elevated` reads as not elevated; about has no such default.
VD_JSON_RECORD(vd::ipc::ServiceStatus, "struct ServiceStatus", VD_JSON_FIELD(version),
               VD_JSON_FIELD(uptime_secs), VD_JSON_DEFAULTED(elevated));
VD_JSON_RECORD(vd::ipc::DriveInfo, "struct DriveInfo", VD_JSON_FIELD(mount), VD_JSON_FIELD(fs),
               VD_JSON_FIELD(total), VD_JSON_FIELD(free), VD_JSON_FIELD(removable));
VD_JSON_RECORD(vd::ipc::ServiceItem, "struct ServiceItem", VD_JSON_FIELD(name),
               VD_JSON_FIELD(state), VD_JSON_FIELD(detail));
VD_JSON_RECORD(vd::ipc::AboutInfo, "struct AboutInfo", VD_JSON_FIELD(device_name),
               VD_JSON_FIELD(os_name), VD_JSON_FIELD(os_version), VD_JSON_FIELD(os_build),
               VD_JSON_FIELD(arch), VD_JSON_FIELD(user), VD_JSON_FIELD(cpu),
               VD_JSON_FIELD(cpu_cores), VD_JSON_FIELD(mem_total), VD_JSON_FIELD(mem_available),
               VD_JSON_FIELD(drives), VD_JSON_FIELD(app_version), VD_JSON_FIELD(service_version),
               VD_JSON_FIELD(service_started), VD_JSON_FIELD(elevated), VD_JSON_FIELD(portable),
               VD_JSON_FIELD(services), VD_JSON_FIELD(system_uptime_secs),
               VD_JSON_FIELD(boot_time));
