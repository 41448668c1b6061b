#pragma once
// Where each message's codec is compiled: every call and reply of a feature
// in that feature's own unit (codec_security.cpp, codec_recover.cpp, ...), the
// envelopes in codec.cpp. A unit that holds one of these types reads and
// writes it through the declarations below, without its description, so no
// unit compiles the whole protocol at once.
//
// A new feature adds its calls and replies here, describes its records in
// vd/ipc/describe/<feature>.hpp and compiles them in src/codec_<feature>.cpp.

#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/json/describe.hpp"

// The call is adjacently tagged ("method" and "params") with forms no generic
// reader covers; it is read and written by hand in codec.cpp.
template <>
struct vd::json::Codec<vd::ipc::Call> {
    static ReadStatus read(Reader& r, vd::ipc::Call& out);
    static ReadStatus read(Value& v, vd::ipc::Call& out);
    static void write(std::string& out, const vd::ipc::Call& call);
};

// codec.cpp
VD_JSON_SEPARATE(vd::ipc::Request);
VD_JSON_SEPARATE(vd::ipc::Reply);
VD_JSON_SEPARATE(vd::ipc::Response);

// codec_status.cpp
VD_JSON_SEPARATE(vd::ipc::ServiceStatus);
VD_JSON_SEPARATE(vd::ipc::AboutInfo);

// codec_server.cpp
VD_JSON_SEPARATE(vd::ipc::ServerCall);
VD_JSON_SEPARATE(vd::ipc::ServerStatus);

// codec_support.cpp
VD_JSON_SEPARATE(vd::ipc::SupportCall);
VD_JSON_SEPARATE(vd::ipc::SupportReply);

// codec_manage.cpp
VD_JSON_SEPARATE(vd::ipc::ManageCall);
VD_JSON_SEPARATE(vd::ipc::ManageSettings);
VD_JSON_SEPARATE(vd::ipc::ManageLog);
VD_JSON_SEPARATE(vd::ipc::ManageState);

// codec_history.cpp
VD_JSON_SEPARATE(vd::ipc::HistoryCall);
VD_JSON_SEPARATE(vd::ipc::OpRecord);
VD_JSON_SEPARATE(vd::ipc::HistoryReply);

// codec_clean.cpp
VD_JSON_SEPARATE(vd::ipc::Call::CleanRun);
VD_JSON_SEPARATE(vd::ipc::CleanScan);
VD_JSON_SEPARATE(vd::ipc::CleanRunResult);

// codec_optimize.cpp
VD_JSON_SEPARATE(vd::ipc::Call::OptimizeApply);
VD_JSON_SEPARATE(vd::ipc::Call::StartupSet);
VD_JSON_SEPARATE(vd::ipc::Call::ProcessEnd);
VD_JSON_SEPARATE(vd::ipc::Call::AdvancedApply);
VD_JSON_SEPARATE(vd::ipc::SystemSummary);
VD_JSON_SEPARATE(vd::ipc::OptimizeReport);
VD_JSON_SEPARATE(vd::ipc::StartupList);
VD_JSON_SEPARATE(vd::ipc::ProcessList);
VD_JSON_SEPARATE(vd::ipc::AdvancedState);

// codec_security.cpp
VD_JSON_SEPARATE(vd::ipc::SecurityCall);
VD_JSON_SEPARATE(vd::ipc::SecurityReply);

// codec_recover.cpp
VD_JSON_SEPARATE(vd::ipc::RecoverCall);
VD_JSON_SEPARATE(vd::ipc::RecoverReply);

// codec_uninstall.cpp
VD_JSON_SEPARATE(vd::ipc::UninstallCall);
VD_JSON_SEPARATE(vd::ipc::UninstallReply);
