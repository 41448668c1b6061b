// The exact text of the plain replies, the envelopes and the desktop's requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_goldens.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_goldens;

// Pins the JSON text of the plain replies, of the response envelope that pairs an id with a reply,
// and of requests as the desktop writes them. Replies are checked one way, from struct to text.
// Requests are checked both ways: each is written, compared, then read back and compared with the
// original. The writers append to a caller's string, so a test that wants one message alone starts
// with an empty one.
TEST(ReplyWrite, PlainVariantsAndErrors) {
    expect_goldens({
        {Reply{Reply::Pong{}}, R"({"type":"pong"})"},
        {Reply{Reply::Done{}}, R"({"type":"done"})"},
        {error_reply(vd::ErrorCode::not_found, "No se encontró el registro."),
         R"({"type":"error","code":"not_found","message":"No se encontró el registro."})"},
        {Reply{Reply::Error{"", ""}}, R"({"type":"error","code":"","message":""})"},
        {security_unavailable_reply(),
         R"({"type":"error","code":"security_unavailable","message":"Veldrin Seguridad no se pudo iniciar en este equipo."})"},
        // Quotes, backslashes, named and other control characters; no other escaping.
        {Reply{Reply::Error{"x", "a\"b\\c\nd\te\x01" "f/á ñ €\x7f\x1b\b\f\r"}},
         "{\"type\":\"error\",\"code\":\"x\",\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001f/á ñ €\x7f\\u001b\\b\\f\\r\"}"},
        {Reply{ServiceStatus{"0.1.0", 42, true}},
         R"({"type":"status","version":"0.1.0","uptime_secs":42,"elevated":true})"},
        {Reply{SupportReply{R"({"tickets":[]})", "https://soporte.example"}},
         R"({"type":"support","json":"{\"tickets\":[]}","server":"https://soporte.example"})"},
        {Reply{ManageState{{false, true, 7}, {}, {}}},
         R"({"type":"manage","settings":{"remote_enabled":false,"auto_clean":true,"auto_days":7},"next_auto":null,"log":[]})"},
        {Reply{ManageState{{true, true, 30}, 1766000000, {{1765990000, "clean", true, "Hecho"}}}},
         R"({"type":"manage","settings":{"remote_enabled":true,"auto_clean":true,"auto_days":30},"next_auto":1766000000,"log":[{"at":1765990000,"kind":"clean","ok":true,"detail":"Hecho"}]})"},
        {Reply{ServerStatus{false, {}, "none", {}, "not_configured", "Sin servidor.", {}, 1766000000}},
         R"({"type":"server","configured":false,"url":null,"source":"none","reachable":null,"kind":"not_configured","message":"Sin servidor.","latency_ms":null,"checked_at":1766000000})"},
        {Reply{ServerStatus{true, "https://s.example", "env", true, "ok", "Conectado.", 35, 9}},
         R"({"type":"server","configured":true,"url":"https://s.example","source":"env","reachable":true,"kind":"ok","message":"Conectado.","latency_ms":35,"checked_at":9})"},
    });
}

TEST(ReplyWrite, AboutCarriesAllNineteenKeys) {
    // Only the two versions and the start time are set. The other keys must still appear: null for
    // the optional ones, [] for both lists and false for both flags.
    AboutInfo bare;
    bare.app_version = "0.1.0";
    bare.service_version = "0.1.0";
    bare.service_started = 1766000000;
    // The second drive has no file system name, which shows that null handling also applies inside
    // list elements.
    AboutInfo full{"PC-ANA", "Windows 11 Pro", "10.0", "22631", "x86_64", "ana", "Intel i5",
                   8, 17179869184ull, 8589934592ull,
                   {{"C:\\", "NTFS", 512, 128, false}, {"E:\\", {}, 64, 60, true}},
                   "0.1.0", "0.1.0", 1766000000, true, false,
                   {{"security", "ok", "Listo"}}, 3600, 1765996400};
    expect_goldens({
        {Reply{bare},
         R"({"type":"about","device_name":null,"os_name":null,"os_version":null,"os_build":null,"arch":null,"user":null,"cpu":null,"cpu_cores":null,"mem_total":null,"mem_available":null,"drives":[],"app_version":"0.1.0","service_version":"0.1.0","service_started":1766000000,"elevated":false,"portable":false,"services":[],"system_uptime_secs":null,"boot_time":null})"},
        {Reply{full},
         R"({"type":"about","device_name":"PC-ANA","os_name":"Windows 11 Pro","os_version":"10.0","os_build":"22631","arch":"x86_64","user":"ana","cpu":"Intel i5","cpu_cores":8,"mem_total":17179869184,"mem_available":8589934592,"drives":[{"mount":"C:\\","fs":"NTFS","total":512,"free":128,"removable":false},{"mount":"E:\\","fs":null,"total":64,"free":60,"removable":true}],"app_version":"0.1.0","service_version":"0.1.0","service_started":1766000000,"elevated":true,"portable":false,"services":[{"name":"security","state":"ok","detail":"Listo"}],"system_uptime_secs":3600,"boot_time":1765996400})"},
    });
}

// The id is written as a full unsigned 64-bit integer: 18446744073709551615 is its largest value
// and must not be rounded or turned negative. An id of 0 is written like any other.
TEST(ReplyWrite, Response) {
    EXPECT_EQ(response_text(7, Reply{Reply::Pong{}}), R"({"id":7,"reply":{"type":"pong"}})");
    EXPECT_EQ(response_text(18446744073709551615ull, Reply{Reply::Done{}}),
              R"({"id":18446744073709551615,"reply":{"type":"done"}})");
    EXPECT_EQ(response_text(0, error_reply(vd::ErrorCode::bad_request, "missing field `id` at line 1 column 2")),
              R"({"id":0,"reply":{"type":"error","code":"bad_request","message":"missing field `id` at line 1 column 2"}})");
    // Appends to what the buffer holds.
    std::string out = "x";
    // The leading x must survive, so the writer may not clear the string it is given. A caller
    // that reuses a buffer has to empty it first.
    write_response(1, Reply{Reply::Pong{}}, out);
    EXPECT_EQ(out, R"(x{"id":1,"reply":{"type":"pong"}})");
}

// A call without parameters is written with no `params` key at all. For the security and manage
// families, `method` names the family, and `op` sits inside `params` beside the fields of the
// operation. The action of `advanced_apply` is nested one level deeper, under a key and a tag that
// are both called `action`.
TEST(RequestWrite, DesktopFormReadsBack) {
    const std::vector<std::pair<Request, std::string>> cases = {
        {Request{1, Call{Call::Ping{}}}, R"({"id":1,"call":{"method":"ping"}})"},
        {Request{2, Call{Call::CleanRun{{"temp"}}}},
         R"({"id":2,"call":{"method":"clean_run","params":{"categories":["temp"]}}})"},
        {Request{3, Call{SecurityCall{SecurityCall::ScanStart{ScanKind::custom, "C:\\"}}}},
         R"({"id":3,"call":{"method":"security","params":{"op":"scan_start","kind":"custom","path":"C:\\"}}})"},
        {Request{4, Call{ManageCall{ManageCall::RunNow{}}}},
         R"({"id":4,"call":{"method":"manage","params":{"op":"run_now"}}})"},
        {Request{5, Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetHibernation{true}}}}},
         R"({"id":5,"call":{"method":"advanced_apply","params":{"action":{"action":"set_hibernation","enabled":true}}}})"},
    };
    // Comparing the text alone would not show that the reader accepts it, hence the second half. A
    // failed read ends the whole test, because `back` has no value to dereference; a text mismatch
    // lets the loop go on.
    for (const auto& [request, text] : cases) {
        std::string out;
        write_request(request, out);
        EXPECT_EQ(out, text);
        auto back = read_request(out);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, request);
    }
}

}  // namespace
}  // namespace vd::ipc
