// The security call end to end: the service program (built to accept the
// test key) in console mode on a private socket and data folder, its server
// a loopback HTTPS peer with a throwaway authority that serves packs signed
// with the test key. Scans run over a generated tree with Debian's clamscan
// and a database made by sigtool, or with small stand-in scanners where a
// real one cannot be made to misbehave.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signing.hpp"
#include "tls_peer.hpp"
#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/security/scan.hpp"
#include "vd/test/service_process.hpp"
#include "vd/test/temp_dir.hpp"

extern char** environ;

namespace vd {
namespace {

namespace fs = std::filesystem;
using ipc::Reply;
using S = ipc::SecurityCall;
using Op = decltype(S::value);

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The test-key service in console mode, the installation's C: in `root/c`.
class Service : public test::ServiceProcess {
public:
    // The generated installation sits at root/c, beside the service's own data folder, which the
    // tests read at root/data.
    Service(const fs::path& root, const std::vector<std::string>& extra_env)
        : ServiceProcess(VD_SERVICE_PROGRAM, root, root / "c", extra_env) {}
    using ServiceProcess::call;
    // Op is the variant inside SecurityCall, so a test can pass S::Update{} directly. The using
    // line keeps the base class's call visible; this overload would hide it otherwise.
    Reply call(Op op) { return call(ipc::Call{S{std::move(op)}}); }
};

// Null for any other kind of reply. The pointer reaches into the reply, so the caller must keep
// the reply in a variable while using it.
const ipc::UpdateResult* update_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    return sec ? std::get_if<ipc::UpdateResult>(&sec->value) : nullptr;
}
// Any other reply gives a marker entry, so an error cannot be mistaken for an empty list of
// exclusions.
std::vector<std::string> exclusions_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    const auto* ex = sec ? std::get_if<ipc::SecurityReply::Exclusions>(&sec->value) : nullptr;
    return ex ? ex->paths : std::vector<std::string>{"<no exclusions>"};
}
const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

// The pack server: answers every download with the body set last.
struct PackServer {
    server::test::Authority authority{"Veldrin e2e"};
    server::test::Credential credential = authority.issue("IP:127.0.0.1,DNS:localhost");
    server::test::HttpsPeer peer{credential};
    std::mutex mutex;  // guards body and status
    std::string body = "{}";
    int status = 200;

    PackServer() {
        // The handler takes the lock because requests are answered while the test thread may be
        // setting the next body.
        peer.post("/v1/security/pack", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body, "application/json");
        });
        peer.start();
    }
    // The answer stays in force until the next call, so several updates in a row can receive the
    // same pack.
    void serve(std::string text, int code = 200) {
        std::lock_guard lock(mutex);
        body = std::move(text);
        status = code;
    }
    // The token is put between quotes unescaped, so it must hold no character that JSON would need
    // escaped.
    void serve_token(const std::string& token) { serve("{\"pack\":\"" + token + "\",\"version\":null}"); }
};

class SecurityE2E : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "c");
        ca_file = authority_file();
    }
    fs::path authority_file() { return server.authority.write_pem(tmp.path(), "ca.pem"); }
    // Valid after SetUp, which writes the authority's certificate and sets ca_file. The service
    // needs that file to accept the throwaway server.
    std::vector<std::string> env() const {
        return {"VELDRIN_SERVER=" + server.peer.address(), "VELDRIN_CA_FILE=" + ca_file.string()};
    }
    fs::path token_file() const { return tmp.path() / "data" / "security" / "pack.token"; }

    test::TempDir tmp{"vd-security-e2e"};
    PackServer server;
    fs::path ca_file;
};

TEST_F(SecurityE2E, ExclusionsOverThePipe) {
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionAdd{"C:\\Users\\Ana\\Juegos"})),
              std::vector<std::string>{"C:\\Users\\Ana\\Juegos"});
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionAdd{"c:\\users\\ANA\\juegos\\"})),
              std::vector<std::string>{"C:\\Users\\Ana\\Juegos"});
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionAdd{"\\\\?\\C:\\Users\\\\Ana\\Juegos"})),
              std::vector<std::string>{"C:\\Users\\Ana\\Juegos"});
    struct Refusal {
        std::string path;
        std::string message;
    };
    // The message tells apart a whole drive, with or without the prefix, from a path that is not
    // on a drive of the installation or is not complete.
    for (const auto& r : std::vector<Refusal>{
             {"C:\\", "no se puede excluir una unidad entera"},
             {"\\\\?\\C:\\", "no se puede excluir una unidad entera"},
             // No drive of the installation: never a path that is scanned.
             {"\\\\servidor\\datos", "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)"},
             {"Juegos", "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)"},
         }) {
        auto reply = svc.call(S::ExclusionAdd{r.path});
        ASSERT_NE(error_of(reply), nullptr) << r.path;
        EXPECT_EQ(error_of(reply)->code, "bad_request") << r.path;
        EXPECT_EQ(error_of(reply)->message, r.message) << r.path;
    }
    // Removal ignores case as well, and the list comes back empty, not as the marker of
    // exclusions_of.
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionRemove{"C:\\USERS\\ana\\Juegos"})), std::vector<std::string>{});
}

TEST_F(SecurityE2E, UpdateInstallsKeepsAndRefusesTamperedPacks) {
    const std::string token = security::test::make_token(security::test::pack_payload(
        7, "rule extra_sample { strings: $a = \"veldrin-extra-sample\" condition: $a }",
        R"([["275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f","Veldrin.Hash"]])"));
    {
        // The inner scope ends this service before the second one starts on the same data folder.
        Service svc(tmp.path(), env());
        ASSERT_TRUE(svc.connect());
        server.serve_token(token);
        auto first = svc.call(S::Update{});
        const auto* installed = update_of(first);
        ASSERT_NE(installed, nullptr) << (error_of(first) ? error_of(first)->message : "");
        EXPECT_TRUE(installed->updated);
        EXPECT_EQ(installed->version, 7u);
        EXPECT_EQ(installed->message, "Firmas actualizadas a la versión 7 (3 reglas, 1 huellas).");
        // What is stored is the token exactly as served, so its signature can be checked again at
        // the next start.
        EXPECT_EQ(read_all(token_file()), token);

        // The server still answers with the same version 7, which must be reported as nothing new
        // and not installed a second time.
        auto second = svc.call(S::Update{});
        ASSERT_NE(update_of(second), nullptr);
        EXPECT_EQ(*update_of(second), (ipc::UpdateResult{false, 7u, "Ya tienes la última versión."}));

        // Each download is a signed POST saying what is installed.
        auto seen = server.peer.seen();
        // The first request says nothing is installed, the second says 7, so the installed version
        // is remembered between calls.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].path, "/v1/security/pack");
        EXPECT_EQ(seen[0].body, "{\"have\":null}");
        EXPECT_EQ(seen[1].body, "{\"have\":7}");
        EXPECT_TRUE(seen[0].header("X-VD-Signature").has_value());
    }

    // A new start from the same data folder verifies and keeps the stored pack.
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    // A null pack is the server's way of saying there is nothing newer. The version 7 in the reply
    // can then come only from the stored token, since this service has downloaded nothing.
    server.serve("{\"pack\":null}");
    auto kept = svc.call(S::Update{});
    ASSERT_NE(update_of(kept), nullptr);
    EXPECT_EQ(*update_of(kept), (ipc::UpdateResult{false, 7u, "Ya tienes la última versión."}));

    // A newer pack whose signature was changed is refused, as is one signed
    // by a key the program does not hold.
    std::string tampered = security::test::make_token(security::test::pack_payload(8));
    // The signature follows the first dot. Its first character becomes B if it was A, and A
    // otherwise, so the text is different in either case while the payload for version 8 stays
    // intact.
    const auto sig = tampered.find('.') + 1;
    tampered[sig] = tampered[sig] == 'A' ? 'B' : 'A';
    struct Bad {
        std::string body;
        std::string code;
        std::string message;
        // The cases that leave this out answer 200: those refusals come from the content of the
        // body, not from the HTTP status.
        int status = 200;
    };
    for (const auto& bad : std::vector<Bad>{
             // The server's own code reaches the client unchanged.
             {R"({"error":{"code":"device_blocked","message":"Equipo bloqueado."}})", "device_blocked",
              "Equipo bloqueado.", 403},
             {"{\"pack\":\"" + tampered + "\"}", "invalid_token", "la firma no es válida"},
             {"{\"pack\":\"" + security::test::make_token(security::test::pack_payload(9, "", "[]", "otra-clave"),
                                                           security::test::stranger_private_key()) + "\"}",
              "invalid_token", "firmado con una clave no reconocida"},
             {"{\"pack\":1}", "server_error", "respuesta del servidor ilegible"},
         }) {
        server.serve(bad.body, bad.status);
        auto reply = svc.call(S::Update{});
        ASSERT_NE(error_of(reply), nullptr) << bad.body;
        EXPECT_EQ(error_of(reply)->code, bad.code) << bad.body;
        EXPECT_EQ(error_of(reply)->message, bad.message) << bad.body;
    }
    // After all the refusals the stored pack is still the first one, byte for byte.
    EXPECT_EQ(read_all(token_file()), token);
    // An answer without a pack field is no error and leaves version 7 in use.
    server.serve("{}");
    auto after = svc.call(S::Update{});
    ASSERT_NE(update_of(after), nullptr);
    EXPECT_EQ(update_of(after)->version, 7u);
}

// ---- scans -------------------------------------------------------------------------

std::string fmt_summary(std::size_t files, std::size_t threats) {
    // The wording of the history summary, for example "12 archivos analizados, 6 amenaza(s)
    // detectada(s)".
    return std::to_string(files) + " archivos analizados, " + std::to_string(threats) + " amenaza(s) detectada(s)";
}

// The standard antivirus test text, 68 characters long. The padded samples below compute their
// fill from its size.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kSample = "VELDRIN-TEST-SAMPLE-HARMLESS-V1";
constexpr const char* kClamscan = "/usr/bin/clamscan";

// The stream is a temporary that closes at the end of its statement, so the content is on file
// before the mode is set. That order lets a mode without any rights be asked for, and lets a
// script be run as soon as this returns.
void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

// Standard output of a program run with argv (no shell); empty when it failed.
std::string output_of(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The strings are copied because the spawn call wants writable char pointers. The vector must
    // not change once they are taken.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting for the program, so a full pipe cannot block both sides.
    // When the spawn failed, the condition stops the loop before the first read.
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    // Output of a program that ended with an error is thrown away. Callers notice through their
    // own checks, such as the count of signature lines.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

// The tool prints the hash, blanks and the name, and the text up to the first blank is kept. Do
// not pass a name with a line feed or a backslash: sha256sum then puts a backslash before the
// hash.
std::string sha256sum_of(const fs::path& file) {
    const std::string out = output_of({"sha256sum", "--", file.string()});
    return out.substr(0, out.find(' '));
}

const ipc::SecurityStatus* status_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    return sec ? std::get_if<ipc::SecurityStatus>(&sec->value) : nullptr;
}

// Polls the status until `done` holds; the bound only stops a hang.
ipc::SecurityStatus poll_status(Service& svc, const std::function<bool(const ipc::SecurityStatus&)>& done) {
    // When the bound passes, the last status is returned as it is, so callers check the state
    // themselves. The status is returned by value because the pointer refers to a reply that dies
    // with each round.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (;;) {
        auto reply = svc.call(S::Status{});
        const auto* status = status_of(reply);
        if (status == nullptr) {
            ADD_FAILURE() << "no status: " << (error_of(reply) ? error_of(reply)->message : "?");
            return {};
        }
        if (done(*status) || std::chrono::steady_clock::now() > bound) return *status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
// A failed or cancelled scan ends the wait too, not just a finished one. Polling straight after
// ScanStart relies on the state being running by the time that call is answered.
bool scan_ended(const ipc::SecurityStatus& s) { return s.progress.state != ipc::ScanState::running; }

// The newest scan record (titled `action` when given) once it is closed.
std::optional<ipc::OpRecord> scan_record(Service& svc, std::string_view action = {}) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // The status can report the end of a scan while its record still says running, so the
        // history is asked again until the record is closed. No matching record gives nullopt at
        // once, without waiting.
        ipc::OpQuery query;
        query.section = "security";
        auto reply = svc.call(ipc::Call{ipc::HistoryCall{ipc::HistoryCall::List{query}}});
        const auto* history = std::get_if<ipc::HistoryReply>(&reply.value);
        const auto* page = history ? std::get_if<ipc::OpPage>(&history->value) : nullptr;
        if (page == nullptr) return std::nullopt;
        // Newest first.
        auto it = std::find_if(page->entries.begin(), page->entries.end(), [&](const ipc::OpRecord& r) {
            // Without a title, any action beginning with "Análisis" matches, and the first match
            // is the newest one.
            return action.empty() ? r.action.starts_with("Análisis") : r.action == action;
        });
        if (it == page->entries.end()) return std::nullopt;
        if (it->status != "running" || std::chrono::steady_clock::now() > bound) return *it;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A detection cut down to the fields the tests compare. Equality covers every field but the order
// looks at the path alone, so two sorted lists line up as long as each path appears once.
struct Found {
    std::string path;
    std::string threat;
    std::string engine;
    std::optional<std::string> sha256;
    std::uint64_t size = 0;
    friend bool operator==(const Found&, const Found&) = default;
    friend bool operator<(const Found& a, const Found& b) { return a.path < b.path; }
    friend std::ostream& operator<<(std::ostream& os, const Found& f) {
        return os << "{" << f.path << ", " << f.threat << ", " << f.engine << ", " << f.sha256.value_or("null") << ", "
                  << f.size << "}";
    }
};
// The order in which a scan reports its detections is left open by sorting. The detection's state
// is dropped here and has to be checked separately where it matters.
std::vector<Found> found_in(const ipc::ScanProgress& progress) {
    std::vector<Found> out;
    for (const auto& d : progress.detections) out.push_back({d.path, d.threat, d.engine, d.sha256, d.size});
    std::sort(out.begin(), out.end());
    return out;
}

class ScanE2E : public SecurityE2E {
protected:
    struct Sample {
        std::string windows;   // below C:\Datos
        std::string content;
        const char* threat;    // the built-in rule's name, or none
    };

    // EICAR and the test sample as the rules take them (at offset 0, in a
    // file under 128 bytes) and as they must not (shifted, cut, too large).
    std::vector<Sample> samples() const {
        // Twelve files, six of them threats. The size limit is tested on both sides: the 68
        // characters of EICAR plus 59 blanks make 127 bytes and are found, plus 60 make 128 and
        // are not. The test sample is padded with dots to 128 in the same way.
        return {
            {"eicar.com", kEicar, "Veldrin.EICAR_Test_File"},
            {"Sub\\EICAR-LF.TXT", kEicar + "\n", "Veldrin.EICAR_Test_File"},
            {"Sub\\eicar-crlf.txt", kEicar + "\r\n", "Veldrin.EICAR_Test_File"},
            {"eicar-127.txt", kEicar + std::string(127 - kEicar.size(), ' '), "Veldrin.EICAR_Test_File"},
            {"eicar-128.txt", kEicar + std::string(128 - kEicar.size(), ' '), nullptr},
            {"eicar-desplazado.txt", " " + kEicar, nullptr},
            {"eicar-cortado.txt", kEicar.substr(0, kEicar.size() - 1), nullptr},
            {"muestra.txt", kSample + "\n", "Veldrin.Test_Sample"},
            {"Sub\\Más\\muestra.bin", kSample, "Veldrin.Test_Sample"},
            {"muestra-128.bin", kSample + std::string(128 - kSample.size(), '.'), nullptr},
            {"limpio.txt", "nada que ver aquí\n", nullptr},
            {"vacío.txt", "", nullptr},
        };
    }
    // Turns "Sub\EICAR-LF.TXT" into c/Datos/Sub/EICAR-LF.TXT under the test's folder. Names
    // already written with forward slashes pass through unchanged.
    fs::path host_of(const std::string& windows) const {
        std::string rel = windows;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return tmp.path() / "c" / "Datos" / rel;
    }
    void write_samples() {
        for (const auto& s : samples()) write_file(host_of(s.windows), s.content);
    }
    // What the built-in rules must report for the samples.
    std::vector<Found> builtin_findings() const {
        // The hashes come from sha256sum over the files on disk, not from the service's code. So
        // write_samples must run first and the files must still be there. The result is sorted to
        // match found_in.
        std::vector<Found> out;
        for (const auto& s : samples())
            if (s.threat)
                out.push_back({"C:\\Datos\\" + s.windows, s.threat, "veldrin", sha256sum_of(host_of(s.windows)),
                               s.content.size()});
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path data() const { return tmp.path() / "data"; }
    // The folders up to the database closed to others, as the service demands.
    fs::path clamav_db() {
        const fs::path db = data() / "engines" / "clamav-db";
        fs::create_directories(db);
        // The mode is set explicitly because the one given at creation depends on the umask of
        // whoever runs the tests.
        for (const auto& p : {data(), data() / "engines", db}) fs::permissions(p, fs::perms(0755));
        return db;
    }
    std::vector<std::string> env_with(std::string clamscan) const {
        auto out = env();
        out.push_back("VELDRIN_CLAMSCAN=" + std::move(clamscan));
        return out;
    }
    // A stand-in scanner: `body` runs after the version answer, with the last
    // root in $last.
    fs::path stand_in(const std::string& name, const std::string& body) {
        // The version question is answered first and ends the script, so body runs for real scans
        // alone. The loop leaves the last argument in $last, which is the folder being scanned.
        const fs::path program = tmp.path() / "tools" / name;
        write_file(program,
                   "#!/bin/sh\n"
                   "[ \"$1\" = --version ] && { echo 'ClamAV 0.0.0/sustituto'; exit 0; }\n"
                   "for a; do last=$a; done\n" + body,
                   fs::perms(0755));
        return program;
    }
};

TEST_F(ScanE2E, ACustomScanFindsExactlyWhatTheRulesGive) {
    write_samples();
    // A scanner path that does not exist leaves the built-in rules to work alone. That must not
    // show up as a note in the progress message, as checked below.
    Service svc(tmp.path(), env_with("/nonexistent/clamscan"));
    ASSERT_TRUE(svc.connect());
    ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
    const auto end = poll_status(svc, scan_ended);
    EXPECT_EQ(end.progress.state, ipc::ScanState::finished);
    // Every sample counts as scanned, the empty file included.
    EXPECT_EQ(end.progress.files_scanned, samples().size());
    EXPECT_EQ(end.progress.message, std::nullopt);
    EXPECT_EQ(found_in(end.progress), builtin_findings());
    for (const auto& d : end.progress.detections) EXPECT_EQ(d.state, ipc::DetectionState::detected) << d.path;

    const auto record = scan_record(svc);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->action, "Análisis de una ruta");
    // The record names the last part of the path, not the whole of C:\Datos.
    EXPECT_EQ(record->target, "Datos");
    EXPECT_EQ(record->status, "completed");
    EXPECT_EQ(record->summary, fmt_summary(samples().size(), builtin_findings().size()));
}

TEST_F(ScanE2E, AFileFoundByBothEnginesCarriesBothIds) {
    ASSERT_TRUE(fs::exists(kClamscan)) << "Debian's clamav package is needed";
    write_samples();
    write_file(host_of("solo-clamav.bin"), "contenido que solo conoce la base de ClamAV\n");
    // Hash signatures for one file the rules find and one they do not.
    std::string signatures = output_of({"sigtool", "--sha256", host_of("eicar.com").string()}) +
                             output_of({"sigtool", "--sha256", host_of("solo-clamav.bin").string()});
    // One line per file. A sigtool that failed gives no text, so this stops the test before it
    // blames the service.
    ASSERT_EQ(std::count(signatures.begin(), signatures.end(), '\n'), 2) << signatures;
    // ClamAV reads SHA-256 file signatures from files ending in .hsb. The database must be there
    // before the service starts.
    write_file(clamav_db() / "veldrin-prueba.hsb", signatures);

    Service svc(tmp.path(), env_with(kClamscan));
    ASSERT_TRUE(svc.connect());
    ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
    const auto end = poll_status(svc, scan_ended);
    ASSERT_EQ(end.progress.state, ipc::ScanState::finished);
    EXPECT_EQ(end.progress.message, std::nullopt);

    auto expected = builtin_findings();
    // Just this one sample is merged: the signature is a hash of the whole file, so the variants
    // with a line ending or padding do not match it.
    for (auto& f : expected)
        if (f.path == "C:\\Datos\\eicar.com") f.engine = "veldrin, clamav";
    // The signature is named after the file, as sigtool prints it, and ClamAV adds .UNOFFICIAL to
    // names from a database that is not its own. A file found by ClamAV alone carries no hash.
    expected.push_back({"C:\\Datos\\solo-clamav.bin", "ClamAV.solo-clamav.bin.UNOFFICIAL", "clamav", std::nullopt,
                        fs::file_size(host_of("solo-clamav.bin"))});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found_in(end.progress), expected);

    ASSERT_EQ(end.engines.size(), 3u);
    EXPECT_EQ(end.engines[1].id, "clamav");
    EXPECT_TRUE(end.engines[1].available);
    EXPECT_TRUE(end.engines[1].detail.starts_with("ClamAV ")) << end.engines[1].detail;
    // The version line must not be followed by the remark that the signature database is missing.
    EXPECT_EQ(end.engines[1].detail.find("sin base de firmas"), std::string::npos) << end.engines[1].detail;
    EXPECT_EQ(end.engines[2], (ipc::EngineInfo{"defender", "Microsoft Defender", false, "No disponible en este equipo"}));

    // One history line per detection, the merged one included once.
    auto history = svc.call(S::History{});
    const auto* sec = std::get_if<ipc::SecurityReply>(&history.value);
    ASSERT_NE(sec, nullptr);
    const auto& entries = std::get<ipc::SecurityReply::History>(sec->value).entries;
    // Both engines found eicar.com, but it must make one line here, not two.
    EXPECT_EQ(entries.size(), expected.size());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const ipc::HistoryEntry& e) { return e.engine == "veldrin, clamav"; }),
              1);
}

// A folder named "x" and a line feed, holding the host path of a clean file
// again below it, with a real threat at its end: clamscan would print a line
// that reads as a detection of the clean file. It is never that; the threat
// is still found, by the built-in engine, and named in a note.
TEST_F(ScanE2E, ANameWithALineFeedCannotForgeAClamavDetection) {
    ASSERT_TRUE(fs::exists(kClamscan)) << "Debian's clamav package is needed";
    write_samples();
    const fs::path clean = host_of("limpio.txt");
    // relative_path drops the leading slash so the clean file's full path can be repeated below
    // the folder. A plain listing would break after the x, and its next line would begin with the
    // real path of limpio.txt.
    const fs::path forged = host_of("x\n") / clean.relative_path();
    write_file(forged, kEicar);
    // The forged file has the same content as eicar.com, so this one signature matches both and
    // ClamAV has a reason to report the forged name.
    const std::string signatures = output_of({"sigtool", "--sha256", host_of("eicar.com").string()});
    ASSERT_EQ(std::count(signatures.begin(), signatures.end(), '\n'), 1) << signatures;
    write_file(clamav_db() / "veldrin-prueba.hsb", signatures);

    // The line feed is shown as %0A in the Windows form. The clean path begins with a slash, which
    // becomes the separator after it.
    std::string forged_win = "C:\\Datos\\x%0A" + clean.string();
    std::replace(forged_win.begin(), forged_win.end(), '/', '\\');
    Service svc(tmp.path(), env_with(kClamscan));
    ASSERT_TRUE(svc.connect());
    ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
    const auto end = poll_status(svc, scan_ended);
    ASSERT_EQ(end.progress.state, ipc::ScanState::finished);
    EXPECT_EQ(end.progress.files_scanned, samples().size() + 1);

    auto expected = builtin_findings();
    for (auto& f : expected)
        if (f.path == "C:\\Datos\\eicar.com") f.engine = "veldrin, clamav";
    // The hash is taken from eicar.com, which has the same bytes, because sha256sum_of cannot take
    // a name with a line feed. The engine stays "veldrin" alone, since ClamAV's line for this file
    // is not used.
    expected.push_back({forged_win, "Veldrin.EICAR_Test_File", "veldrin", sha256sum_of(host_of("eicar.com")), kEicar.size()});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found_in(end.progress), expected);
    EXPECT_EQ(end.progress.message,
              "ClamAV: 1 archivo(s) con un salto de línea en la ruta solo los analizó Veldrin, por ejemplo " +
                  forged_win);
    EXPECT_TRUE(fs::exists(clean));
}

TEST_F(ScanE2E, AFailingOrBabblingClamavLeavesTheScanToFinish) {
    write_samples();
    struct Case {
        std::string name;
        // A function and not a plain path, because it also writes the database or script of its
        // case. It has to run after the engines folder was cleared.
        std::function<std::string()> scanner;  // VELDRIN_CLAMSCAN
        std::optional<std::string> message_start;
        std::vector<Found> clamav_findings;
    };
    const std::vector<Case> cases = {
        {"broken database",
         [&] {
             write_file(clamav_db() / "roto.hsb", "esto no es una firma\n");
             return std::string(kClamscan);
         },
         "ClamAV: ClamAV terminó con error 2: ",
         {}},
        {"garbage output",
         [&] {
             return stand_in("clamscan-garbage",
                             "printf '\\377\\376 basura\\r\\nsin dos puntos FOUND\\n%s/limpio.txt: Nombre OK\\n' \"$last\"\n"
                             "printf '%s/desaparecido.exe: Falso.Firma FOUND\\n' \"$last\"\n"
                             "head -c 3000 /dev/urandom | tr -d '\\n'\n"
                             "exit 0\n")
                 .string();
         },
         // A path the walk never saw is no detection: it is a note.
         "ClamAV: resultado descartado, no es un archivo analizado: C:\\Datos\\desaparecido.exe",
         {}},
        {"exit code 40",
         [&] { return stand_in("clamscan-fails", "echo 'preparando'; echo '  algo salió mal  '; exit 40\n").string(); },
         "ClamAV: ClamAV terminó con error 40: algo salió mal",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the broken database of the first case, so it does not reach the later ones.
        fs::remove_all(data() / "engines");
        const std::string scanner = c.scanner();
        Service svc(tmp.path(), env_with(scanner));
        ASSERT_TRUE(svc.connect());
        ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
        const auto end = poll_status(svc, scan_ended);
        EXPECT_EQ(end.progress.state, ipc::ScanState::finished);
        EXPECT_EQ(end.progress.files_scanned, samples().size());
        if (c.message_start) {
            ASSERT_TRUE(end.progress.message.has_value());
            EXPECT_TRUE(end.progress.message->starts_with(*c.message_start)) << *end.progress.message;
            // An expected text ending in a blank is a prefix, because what follows is clamscan's
            // own wording. The other texts must match whole: for exit code 40 that is the last
            // line printed, with its surrounding blanks trimmed.
            if (c.message_start->back() != ' ') EXPECT_EQ(*end.progress.message, *c.message_start);
        } else {
            EXPECT_EQ(end.progress.message, std::nullopt);
        }
        auto expected = builtin_findings();
        expected.insert(expected.end(), c.clamav_findings.begin(), c.clamav_findings.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found_in(end.progress), expected);
        const auto record = scan_record(svc);
        ASSERT_TRUE(record.has_value());
        // Trouble with ClamAV is told in the message; the history still shows the scan as
        // completed.
        EXPECT_EQ(record->status, "completed");
    }
}

TEST_F(ScanE2E, CancelEndsALongClamscanAtOnce) {
    write_samples();
    // The script writes its number to a second name and renames it, so the test cannot read a
    // half-written file. exec then keeps the same process number, so it belongs to the sleep that
    // has to be stopped.
    const fs::path pid_file = tmp.path() / "tools" / "scanner.pid";
    // Runs until it is stopped; says when it has started.
    const fs::path scanner = stand_in(
        "clamscan-endless", "echo $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                                pid_file.string() + "'\nexec sleep 3600\n");
    Service svc(tmp.path(), env_with(scanner.string()));
    ASSERT_TRUE(svc.connect());
    ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::full}), Reply{Reply::Done{}});
    // Also stops when the scan ends early, so a scanner that did not start fails the next
    // assertion quickly instead of using up the whole bound.
    const auto running = poll_status(svc, [&](const ipc::SecurityStatus& s) { return fs::exists(pid_file) || scan_ended(s); });
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_EQ(running.progress.state, ipc::ScanState::running);
    EXPECT_EQ(running.progress.stage, "ClamAV analizando…");
    // This number is probed at the end with signal 0, which sends nothing. The probe still
    // succeeds for a process that has ended but was not waited for, so its failure shows that the
    // service did both.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);

    // A second start while it runs is refused and the scan goes on.
    auto busy = svc.call(S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"});
    ASSERT_NE(error_of(busy), nullptr);
    EXPECT_EQ(error_of(busy)->code, "busy");

    // The time taken is written to the test report and not asserted. A cancel that hangs is caught
    // by the bound in poll_status, which would return a state that is still running.
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_EQ(svc.call(S::ScanCancel{}), Reply{Reply::Done{}});
    const auto end = poll_status(svc, scan_ended);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    RecordProperty("cancel_to_end_ms", static_cast<int>(took.count()));
    EXPECT_EQ(end.progress.state, ipc::ScanState::cancelled);
    EXPECT_EQ(end.progress.stage, "");
    // The walk had finished before ClamAV started: its findings stay.
    EXPECT_EQ(found_in(end.progress), builtin_findings());
    // The scanner is gone (stopped and reaped by the service).
    EXPECT_NE(::kill(pid, 0), 0);

    // The refused start has a record of its own, newer than that of the scan it ran into. That is
    // why both are looked up by title.
    const auto refused = scan_record(svc, "Análisis de una ruta");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, "failed");
    const auto record = scan_record(svc, "Análisis completo");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, "cancelled");
    // Findings made before the cancel are counted in the summary just as for a complete scan.
    EXPECT_EQ(record->summary, fmt_summary(samples().size(), builtin_findings().size()));
}

TEST_F(ScanE2E, PathsThatCannotBeScanned) {
    write_samples();
    // The file is written before its folder is closed; the other way round, a user other than root
    // could not create it.
    write_file(host_of("Cerrada/secreto.com"), kEicar, fs::perms::none);
    fs::permissions(host_of("Cerrada"), fs::perms::none);
    Service svc(tmp.path(), env_with("/nonexistent/clamscan"));
    ASSERT_TRUE(svc.connect());
    struct Refusal {
        std::optional<std::string> path;
        std::string code;
        std::string message;
    };
    // A path that does not exist, one that is not complete and none at all. The first has its own
    // code; the other two share not_absolute and differ in the message.
    for (const auto& r : std::vector<Refusal>{
             {"C:\\Datos\\No existe", "not_found",
              "Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada."},
             {"Datos", "not_absolute",
              "La ruta debe ser completa (por ejemplo C:\\Carpeta o D:\\Archivo.zip), no relativa."},
             {std::nullopt, "not_absolute", "Escribe o elige la ruta de una carpeta o archivo."},
         }) {
        auto reply = svc.call(S::ScanStart{ipc::ScanKind::custom, r.path});
        ASSERT_NE(error_of(reply), nullptr) << r.path.value_or("(none)");
        EXPECT_EQ(error_of(reply)->code, r.code);
        EXPECT_EQ(error_of(reply)->message, r.message);
        // Each refusal adds a record, so the newest one belongs to the call just made and carries
        // the same message as the reply.
        const auto record = scan_record(svc);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->status, "failed");
        EXPECT_EQ(record->error, r.message);
    }
    // Refusals leave the status as it was.
    EXPECT_EQ(status_of(svc.call(S::Status{}))->progress, ipc::ScanProgress{});

    // A folder the service cannot read is left out and the scan goes on
    // (a service running as root reads it, and finds what it holds).
    ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
    const auto end = poll_status(svc, scan_ended);
    EXPECT_EQ(end.progress.state, ipc::ScanState::finished);
    auto expected = builtin_findings();
    // Root reads past permission bits, so what is expected depends on who runs the test. For root
    // the thirteenth file is a seventh finding.
    if (::geteuid() == 0) {
        fs::permissions(host_of("Cerrada"), fs::perms(0700));
        fs::permissions(host_of("Cerrada/secreto.com"), fs::perms(0600));
        expected.push_back({"C:\\Datos\\Cerrada\\secreto.com", "Veldrin.EICAR_Test_File", "veldrin",
                            sha256sum_of(host_of("Cerrada/secreto.com")), kEicar.size()});
        std::sort(expected.begin(), expected.end());
    } else {
        // Opened again so that the test's folder can be removed afterwards.
        fs::permissions(host_of("Cerrada"), fs::perms(0700));
    }
    EXPECT_EQ(found_in(end.progress), expected);
}

// --- quarantine and real-time protection ---------------------------------------------

const std::string eicar_text =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The container's keystream written down a second time, apart from the
// service's code: SHA-256(key || u64le(p / 32)), byte p % 32.
constexpr const char* decode_script = R"(import hashlib, json, struct, sys
meta = json.load(open(sys.argv[1], encoding="utf-8"))
key = bytes.fromhex(meta["key"])
data = open(sys.argv[2], "rb").read()
if data[:4] != b"VDQ1":
    sys.exit(3)
body = data[4:]
out = bytearray()
for p, byte in enumerate(body):
    if p % 32 == 0:
        block = hashlib.sha256(key + struct.pack("<Q", p // 32)).digest()
    out.append(byte ^ block[p % 32])
open(sys.argv[3], "wb").write(bytes(out))
)";

// Runs the script on one item; its output, or "<failed>".
std::string decode_item(const fs::path& quarantine, const std::string& id, const fs::path& out) {
    // With -c, Python puts the arguments after the script in sys.argv from position 1 on: the key
    // file, the container and the output. Byte 40 after the header, for example, is decoded with
    // byte 8 of block 1.
    std::string python = "python3", dash_c = "-c", script = decode_script;
    std::string meta = (quarantine / (id + ".json")).string(), container = (quarantine / (id + ".vdq")).string();
    std::string target = out.string();
    char* argv[] = {python.data(), dash_c.data(), script.data(), meta.data(), container.data(), target.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return "<failed>";
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A script that stops on a wrong header ends with code 3 and lands here, so the caller
    // compares "<failed>" with the expected content.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed>";
    return read_all(out);
}

// An error gives an empty list too, so a test that expects no items cannot tell the two apart by
// this alone.
std::vector<ipc::QuarantineItem> items_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    const auto* list = sec ? std::get_if<ipc::SecurityReply::QuarantineList>(&sec->value) : nullptr;
    return list ? list->items : std::vector<ipc::QuarantineItem>{};
}
std::vector<ipc::HistoryEntry> history_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    const auto* h = sec ? std::get_if<ipc::SecurityReply::History>(&sec->value) : nullptr;
    return h ? h->entries : std::vector<ipc::HistoryEntry>{};
}
bool is_done(const Reply& reply) { return std::holds_alternative<Reply::Done>(reply.value); }

// Polls the service until `done` holds; the bound only ends a hang.
template <class F>
bool wait_until(F done) {
    // The condition is tried at least once, before the clock is looked at. Reaching the bound
    // returns false, which the callers assert on.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(SecurityE2E, AThreatInAWatchedFolderIsQuarantinedRestoredAndDeleted) {
    const fs::path downloads = tmp.path() / "c" / "Users" / "ana" / "Downloads";
    // The folder must exist before protection is switched on: with nothing to watch, the call is
    // refused.
    fs::create_directories(downloads);
    const fs::path quarantine = tmp.path() / "data" / "security" / "quarantine";
    const std::string win = "C:\\Users\\ana\\Downloads\\eicar.com";
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    ASSERT_TRUE(is_done(svc.call(S::RealtimeSet{true})));

    // Saved three times in quick succession: one check, one alert, one item.
    for (int i = 0; i < 3; ++i) std::ofstream(downloads / "eicar.com", std::ios::binary | std::ios::trunc) << eicar_text;
    std::vector<ipc::HistoryEntry> history;
    // Waits for two entries, the detection and the move to quarantine. The exact count is checked
    // afterwards, to catch extra entries from the repeated saves.
    ASSERT_TRUE(wait_until([&] {
        history = history_of(svc.call(S::History{}));
        return history.size() >= 2;
    }));
    ASSERT_EQ(history.size(), 2u);
    // Entries come newest first, so the detection stands behind the quarantine that followed it.
    EXPECT_EQ(history[0].action, "quarantined");
    EXPECT_EQ(history[1].action, "detected");
    for (const auto& e : history) {
        EXPECT_EQ(e.path, win);
        EXPECT_EQ(e.source, "realtime");
        EXPECT_EQ(e.engine, "veldrin");
    }
    EXPECT_FALSE(fs::exists(downloads / "eicar.com"));
    auto items = items_of(svc.call(S::QuarantineList{}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].original_path, win);
    EXPECT_EQ(items[0].size, eicar_text.size());
    // Read back with the separate script, so a mistake made alike in the service's writing and
    // reading would still show.
    EXPECT_EQ(decode_item(quarantine, items[0].id, tmp.path() / "decoded-1"), eicar_text);
    const auto status = svc.call(S::Status{});
    ASSERT_NE(status_of(status), nullptr);
    EXPECT_TRUE(status_of(status)->realtime_enabled);
    EXPECT_EQ(status_of(status)->quarantined, 1u);
    // Two lines in the history but one event here, whose state has moved on from detected to
    // quarantined.
    ASSERT_EQ(status_of(status)->realtime_events.size(), 1u);
    EXPECT_EQ(status_of(status)->realtime_events[0].state, ipc::DetectionState::quarantined);

    // Off, so the restored file stays; then back to its place.
    ASSERT_TRUE(is_done(svc.call(S::RealtimeSet{false})));
    // An id of the wrong form is refused as such, while a well-formed id of an item already
    // restored gets a different message further down.
    const auto bad_id = svc.call(S::Restore{"ABC"});
    ASSERT_NE(error_of(bad_id), nullptr);
    EXPECT_EQ(error_of(bad_id)->code, "bad_request");
    EXPECT_EQ(error_of(bad_id)->message, "identificador no válido");
    ASSERT_TRUE(is_done(svc.call(S::Restore{items[0].id})));
    EXPECT_EQ(read_all(downloads / "eicar.com"), eicar_text);
    EXPECT_TRUE(items_of(svc.call(S::QuarantineList{})).empty());
    const auto again = svc.call(S::Restore{items[0].id});
    ASSERT_NE(error_of(again), nullptr);
    EXPECT_EQ(error_of(again)->message, "no existe en la cuarentena");

    // The alert names the file that was seen: the restored copy is another
    // file, so it is refused and stays until a scan sees it.
    const std::string alert_id = security::detection_id(win, history[0].threat);
    const auto stale = svc.call(S::Quarantine{{alert_id}});
    const auto* stale_sec = std::get_if<ipc::SecurityReply>(&stale.value);
    const auto* stale_result = stale_sec ? std::get_if<ipc::QuarantineResult>(&stale_sec->value) : nullptr;
    ASSERT_NE(stale_result, nullptr);
    ASSERT_EQ(stale_result->failed.size(), 1u);
    EXPECT_EQ(stale_result->failed[0].reason, "el archivo cambió durante la operación");
    EXPECT_TRUE(fs::exists(downloads / "eicar.com"));

    // A scan's detection of it is one the user can quarantine by hand.
    ASSERT_EQ(svc.call(S::ScanStart{ipc::ScanKind::custom, win}), Reply{Reply::Done{}});
    (void)poll_status(svc, scan_ended);
    // The same id twice must be acted on once: one entry in done, and no failure for the
    // repetition.
    const auto put = svc.call(S::Quarantine{{alert_id, alert_id}});
    const auto* sec = std::get_if<ipc::SecurityReply>(&put.value);
    const auto* result = sec ? std::get_if<ipc::QuarantineResult>(&sec->value) : nullptr;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->done, std::vector<std::string>{alert_id});
    EXPECT_TRUE(result->failed.empty());
    EXPECT_FALSE(fs::exists(downloads / "eicar.com"));
    items = items_of(svc.call(S::QuarantineList{}));
    ASSERT_EQ(items.size(), 1u);
    // A second output name keeps the first decoded file from standing in for this one.
    EXPECT_EQ(decode_item(quarantine, items[0].id, tmp.path() / "decoded-2"), eicar_text);

    ASSERT_TRUE(is_done(svc.call(S::DeleteQuarantined{items[0].id})));
    EXPECT_TRUE(items_of(svc.call(S::QuarantineList{})).empty());
    // Deleting an item must take both of its files, the key file and the container.
    EXPECT_TRUE(fs::is_empty(quarantine));
    history = history_of(svc.call(S::History{}));
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].action, "deleted");
    // The deletion is recorded under the file's original path, not under its name in quarantine.
    EXPECT_EQ(history[0].path, win);
}

TEST_F(SecurityE2E, RealtimeWithNothingToWatchIsRefusedButRemembered) {
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    // No user folder was created under c, so there is nothing to watch.
    const auto reply = svc.call(S::RealtimeSet{true});
    ASSERT_NE(error_of(reply), nullptr);
    EXPECT_EQ(error_of(reply)->code, "realtime_failed");
    EXPECT_EQ(error_of(reply)->message, "no hay carpetas que vigilar");
    // The wish is stored even though the call failed.
    EXPECT_NE(read_all(tmp.path() / "data" / "security" / "settings.json").find("true"), std::string::npos);
}

TEST_F(SecurityE2E, ProtectionLeftOnIsBackAfterARestart) {
    const fs::path desktop = tmp.path() / "c" / "Users" / "ana" / "Desktop";
    fs::create_directories(desktop);
    {
        // Switches protection on and ends, which leaves just the stored setting for the next
        // service to go by.
        Service svc(tmp.path(), env());
        ASSERT_TRUE(svc.connect());
        ASSERT_TRUE(is_done(svc.call(S::RealtimeSet{true})));
    }
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    // Written after the new service has accepted a connection. No call has asked this service for
    // protection, so the quarantine must come from the setting it read at its start.
    std::ofstream(desktop / "eicar.com", std::ios::binary) << eicar_text;
    std::vector<ipc::HistoryEntry> history;
    ASSERT_TRUE(wait_until([&] {
        history = history_of(svc.call(S::History{}));
        // Looks at the newest entry, since the detection alone is recorded first and would end the
        // wait too early.
        return !history.empty() && history[0].action == "quarantined";
    }));
    EXPECT_FALSE(fs::exists(desktop / "eicar.com"));
}

}  // namespace
}  // namespace vd
