/*
 * Tests the security state as a service uses it: built from a data directory, updated with signed
 * packs, and built again after a restart. The fixture holds one configuration, so each start in a
 * test sees the files left by the one before. Packs come from a scripted fetcher instead of a
 * network, and log lines are captured for counting. Across the tests one rule holds: a pack that
 * is refused or cannot be stored leaves the engine and pack.token as they were, and the built-in
 * rules go on detecting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "scan_fixture.hpp"
#include "signing.hpp"
#include "vd/base/log.hpp"
#include "vd/security/settings.hpp"
#include "vd/security/history.hpp"
#include "vd/security/state.hpp"
#include "vd/test/file_size_limit.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security {
namespace {

namespace fs = std::filesystem;
using test::make_token;
using test::pack_payload;

std::string eicar() {
    // Joined at run time from two literals, so the string does not stand whole in this source.
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}


class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        config.data_dir = (tmp.path() / "data").string();
        config.owner = ::geteuid();
        config.keys = builtin_signing_keys();
    }
    // A service start: the state built afresh from the same data directory.
    std::shared_ptr<SecurityState> start() {
        // EXPECT is used because ASSERT returns without a value and cannot be used in a function
        // that returns one. A test still goes on with a null state after a failure here unless it
        // checks for itself.
        auto state = start_security(config);
        EXPECT_TRUE(state);
        return state;
    }
    fs::path security() const { return fs::path(config.data_dir) / "security"; }
    // A file that cannot be opened reads as an empty string, so comparing with a non-empty token
    // also proves that the file exists.
    std::string read(const std::string& name) const {
        std::ifstream in(security() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(security() / name, std::ios::binary) << bytes;
    }
    // Writes the test file again on each call, then scans it with the given engine. An empty
    // result can mean no match or a failed scan; the failed scan is also recorded as a test
    // failure.
    std::optional<std::string> scan_eicar(const ScanEngine& engine) {
        const auto path = tmp.path() / "eicar.com";
        std::ofstream(path, std::ios::binary) << eicar();
        auto hit = yara_scan_file(engine, path.string());
        EXPECT_TRUE(hit);
        return hit ? *hit : std::nullopt;
    }
    // A server that answers each request with the next token (none: no pack).
    PackFetcher server(std::vector<std::optional<std::string>> answers) {
        // The queue is shared, so copies of the fetcher take from the same list of answers. An
        // empty optional in it means that the server has no pack, while running out of answers
        // gives a server_error. Each request is recorded before the queue is looked at, so failed
        // calls are in the list too. The fetcher holds a pointer to the fixture and must not
        // outlive it.
        auto queue = std::make_shared<std::vector<std::optional<std::string>>>(std::move(answers));
        return [queue, this](const PackRequest& request) -> vd::Result<std::optional<std::string>> {
            requests.push_back(request);
            if (queue->empty()) return vd::fail(vd::ErrorCode::server_error, "sin respuesta preparada");
            auto next = queue->front();
            queue->erase(queue->begin());
            return next;
        };
    }

    vd::test::TempDir tmp;
    SecurityConfig config;
    std::vector<PackRequest> requests;
    test::LogCapture log;
};

// With the 2 built-in rules these make the 5 that the update message reports, so the private rule
// is counted as well.
const char* three_rules =
    "rule R1 { strings: $a = \"uno-malo\" condition: $a }\n"
    "rule R2 { strings: $a = \"dos-malo\" condition: $a }\n"
    "private rule R3 { condition: filesize == 3 }\n";

std::string ten_hashes() {
    std::string out = "[";
    for (int i = 0; i < 10; ++i) {
        if (i) out += ",";
        // 63 letters and one digit make 64 hexadecimal characters, and the digit keeps the ten
        // hashes different.
        out += "[\"" + std::string(63, 'a') + static_cast<char>('0' + i) + "\",\"Malo." + std::to_string(i) + "\"]";
    }
    return out + "]";
}

// With the umask cleared, nothing but the code's own mode can close the folders to others. Under a
// umask of 077 a careless 0777 would also come out as 0700 and the test would prove nothing.
TEST_F(StateTest, NewFoldersAreClosedToOthers) {
    ::umask(0);
    auto state = start();
    ::umask(022);
    ASSERT_TRUE(state);
    for (const auto& dir : {security(), security() / "quarantine"}) {
        // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    EXPECT_EQ(state->security_dir(), security().string());
    EXPECT_EQ(state->quarantine_dir(), (security() / "quarantine").string());
    EXPECT_EQ(state->engines_dir(), (fs::path(config.data_dir) / "engines").string());
    // The state knows the path of the engines folder, but starting does not create it.
    EXPECT_FALSE(fs::exists(state->engines_dir()));
    EXPECT_EQ(state->engine()->rules_loaded(), 2u);
}

// Each case spoils one thing in a fresh data directory. The lambdas capture nothing, so they
// convert to plain function pointers.
struct FolderCase {
    const char* what;
    void (*spoil)(const fs::path& data, const fs::path& elsewhere);
    const char* says;
};

TEST_F(StateTest, UnsafeFoldersLeaveSecurityUnavailableAndSayWhy) {
    const FolderCase cases[] = {
        {"security is a link",
         [](const fs::path& data, const fs::path& elsewhere) {
             fs::create_directories(data);
             fs::create_directory(elsewhere);
             // The target gets mode 0700, so being a link is the only thing left to object to.
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, data / "security");
         },
         "no es una carpeta (es un enlace o un archivo)"},
        {"quarantine is a link",
         [](const fs::path& data, const fs::path& elsewhere) {
             fs::create_directories(data / "security");
             // The outer folder must pass its own check, or the start would stop there and never
             // reach the quarantine folder.
             fs::permissions(data / "security", fs::perms::owner_all);
             fs::create_directory(elsewhere);
             fs::create_directory_symlink(elsewhere, data / "security" / "quarantine");
         },
         "quarantine no es una carpeta (es un enlace o un archivo)"},
        {"security is a file",
         [](const fs::path& data, const fs::path&) {
             fs::create_directories(data);
             std::ofstream(data / "security") << "x";
         },
         "no es una carpeta"},
        {"security open to others",
         [](const fs::path& data, const fs::path&) {
             fs::create_directories(data / "security");
             // 0700 with read (4) and execute (1) for others gives the 0705 that the message must
             // quote.
             fs::permissions(data / "security", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
         },
         "está abierta a otros usuarios (permisos 0705; se esperan 0700)"},
        {"quarantine open to the group",
         [](const fs::path& data, const fs::path&) {
             fs::create_directories(data / "security" / "quarantine");
             fs::permissions(data / "security", fs::perms::owner_all);
             fs::permissions(data / "security" / "quarantine", fs::perms::owner_all | fs::perms::group_write);
         },
         "está abierta a otros usuarios (permisos 0720; se esperan 0700)"},
    };
    for (const auto& c : cases) {
        // The position in the array gives each case its own pair of folders, d-0 with e-0, d-1
        // with e-1, so no case meets the leftovers of another.
        const fs::path data = tmp.path() / (std::string("d-") + std::to_string(&c - cases));
        c.spoil(data, tmp.path() / (std::string("e-") + std::to_string(&c - cases)));
        config.data_dir = data.string();
        auto state = start_security(config);
        EXPECT_FALSE(state) << c.what;
        auto built = build_security_state(config);
        ASSERT_FALSE(built) << c.what;
        EXPECT_EQ(built.error().code, vd::ErrorCode::security_unavailable);
        EXPECT_TRUE(built.error().message.starts_with("no se pudo preparar la carpeta de seguridad: ")) << c.what;
        EXPECT_TRUE(built.error().message.ends_with(". Veldrin Seguridad no estará disponible.")) << c.what;
        EXPECT_NE(built.error().message.find(c.says), std::string::npos) << c.what << ": " << built.error().message;
    }
    // Both functions run for each case, yet one line per case is expected, so only one of the two
    // may log the failure.
    EXPECT_EQ(log.count("ERROR vd_service: no se pudo preparar la carpeta de seguridad: "), std::size(cases));
}

TEST_F(StateTest, AFolderOfAnotherUserIsRefused) {
    auto state = start();
    ASSERT_TRUE(state);
    state.reset();
    // The folders now on disk belong to the user running the test, so expecting the next user id
    // makes their owner wrong.
    config.owner = config.owner + 1;
    auto built = build_security_state(config);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message.find(": su dueño es "), std::string::npos) << built.error().message;
}

TEST_F(StateTest, UpdateInstallsThenSaysLatestAndARestartKeepsThePack) {
    const std::string token = make_token(pack_payload(7, three_rules, ten_hashes()));
    auto state = start();
    ASSERT_TRUE(state);
    // The second token is never asked for: the count of two requests further down shows that each
    // update fetches once.
    auto updated = op_update(*state, server({token, token}));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(*updated, (vd::ipc::UpdateResult{true, 7, "Firmas actualizadas a la versión 7 (5 reglas, 10 huellas)."}));
    EXPECT_EQ(read("pack.token"), token);
    EXPECT_FALSE(fs::exists(security() / "pack.token.tmp"));

    // The server sends version 7 again although the request already said so. It counts as up to
    // date and is not installed a second time.
    auto again = op_update(*state, server({token}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (vd::ipc::UpdateResult{false, 7, "Ya tienes la última versión."}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].have, std::nullopt);
    EXPECT_EQ(requests[1].have, 7u);

    auto none = op_update(*state, server({std::nullopt}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (vd::ipc::UpdateResult{false, 7, "Ya tienes la última versión."}));

    // The old state is gone before the new one is built, so version 7 can only come back from
    // pack.token.
    state.reset();
    auto restarted = start();
    EXPECT_EQ(current_pack_version(*restarted), 7u);
    EXPECT_EQ(restarted->engine()->rules_loaded(), 5u);
    EXPECT_EQ(restarted->engine()->hashes_loaded(), 10u);
    EXPECT_EQ(scan_eicar(*restarted->engine()), "Veldrin.EICAR_Test_File");

    auto newer = op_update(*restarted, server({make_token(pack_payload(8))}));
    ASSERT_TRUE(newer);
    // A new pack replaces the old one instead of adding to it: version 8 brings no rules or
    // hashes, which leaves the 2 built-in rules and 0 hashes.
    EXPECT_EQ(newer->message, "Firmas actualizadas a la versión 8 (2 reglas, 0 huellas).");
}

TEST_F(StateTest, NoPackWhileOnlyBuiltInRulesAnswersNullVersion) {
    auto state = start();
    auto none = op_update(*state, server({std::nullopt}));
    ASSERT_TRUE(none);
    // Without a pack the version is empty, not zero, because zero is a version that a pack can
    // have.
    EXPECT_EQ(*none, (vd::ipc::UpdateResult{false, std::nullopt, "Ya tienes la última versión."}));
    auto failed = op_update(*state, server({}));
    ASSERT_FALSE(failed);
    // An error from the fetcher reaches the caller with its code and text unchanged.
    EXPECT_EQ(failed.error(), vd::make_error(vd::ErrorCode::server_error, "sin respuesta preparada"));
}

// Zero must count as newer than no pack at all, so the version has to be compared as an optional
// and not tested as a number.
TEST_F(StateTest, VersionZeroInstallsOverTheBuiltInRules) {
    auto state = start();
    auto updated = op_update(*state, server({make_token(pack_payload(0))}));
    ASSERT_TRUE(updated);
    EXPECT_TRUE(updated->updated);
    EXPECT_EQ(updated->version, 0u);
}

struct RefusedCase {
    const char* what;
    std::string token;
    const char* code;
    const char* message;  // start of it
};

TEST_F(StateTest, RefusedPacksLeaveTheEngineAndTheStoredTokenAsTheyWere) {
    const std::string good = make_token(pack_payload(5, "rule Cinco { condition: false }"));
    // The signature of one pack under the payload of another.
    const std::string signed9 = make_token(pack_payload(9));
    // The part cut from the other token starts at its dot, so the result has the right form and
    // fails only on the signature.
    const std::string tampered = base64url_encode(pack_payload(10)) + signed9.substr(signed9.find('.'));
    // Only pack_invalid errors carry this introduction. Errors with the code invalid_token start
    // with the reason itself.
    const std::string wrapped = "el paquete de firmas no se pudo instalar y se conserva el anterior: ";
    // The kid picks the key before the signature is checked. An unknown kid is therefore reported
    // as an unrecognised key, while the stranger's key under a known kid fails on the signature.
    // The later cases are properly signed and are refused for what they contain.
    const RefusedCase cases[] = {
        {"tampered", tampered, "invalid_token", "la firma no es válida"},
        {"unknown key", make_token(pack_payload(9, "", "[]", "otra"), test::stranger_private_key()), "invalid_token",
         "firmado con una clave no reconocida"},
        {"stranger under the test kid", make_token(pack_payload(9), test::stranger_private_key()), "invalid_token",
         "la firma no es válida"},
        {"not a token", "hola", "invalid_token", "formato incorrecto"},
        {"rules do not compile", make_token(pack_payload(9, "rule {")), "pack_invalid", "reglas no válidas: "},
        {"rule named like a built-in", make_token(pack_payload(9, "rule EICAR_Test_File { condition: true }")),
         "pack_invalid", "reglas no válidas: "},
        {"include", make_token(pack_payload(9, "include \"/etc/passwd\"")), "pack_invalid", "reglas no válidas: "},
        {"not a pack", make_token(R"({"kid":"veldrin-test-1","kind":"paquete","v":9})"), "pack_invalid",
         "no es un paquete de firmas"},
        {"unreadable", make_token(R"({"kid":"veldrin-test-1","kind":"pack"})"), "pack_invalid",
         "paquete ilegible: missing field `v`"},
        {"bad hash", make_token(pack_payload(9, "", R"([["abc","X"]])")), "pack_invalid",
         "huella no válida en el paquete: abc"},
    };
    auto state = start();
    // Version 5 goes in first. The packs that follow carry higher versions where they have one, so
    // none can be turned away for being old.
    ASSERT_TRUE(op_update(*state, server({good})));
    const auto engine = state->engine();
    for (const auto& c : cases) {
        auto got = op_update(*state, server({c.token}));
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(vd::wire_name(got.error().code), c.code) << c.what;
        const std::string expected = std::string(c.code) == "pack_invalid" ? wrapped + c.message : c.message;
        EXPECT_TRUE(got.error().message.starts_with(expected)) << c.what << ": " << got.error().message;
        // This compares pointers, so even an equal engine built again in its place would fail.
        EXPECT_EQ(state->engine(), engine) << c.what;
        EXPECT_EQ(read("pack.token"), good) << c.what;
    }
    EXPECT_EQ(scan_eicar(*state->engine()), "Veldrin.EICAR_Test_File");
}

TEST_F(StateTest, AnEngineInUseKeepsWorkingAfterItIsReplaced) {
    auto state = start();
    // This copy of the pointer keeps the first engine alive after the state moves on to the new
    // one.
    const auto before = state->engine();
    ASSERT_TRUE(op_update(*state, server({make_token(pack_payload(3))})));
    EXPECT_NE(state->engine(), before);
    EXPECT_EQ(scan_eicar(*before), "Veldrin.EICAR_Test_File");
    EXPECT_FALSE(before->pack_version());
}

TEST_F(StateTest, ScansDuringInstallationsAlwaysHaveACompleteEngine) {
    auto state = start();
    const auto path = tmp.path() / "eicar.com";
    std::ofstream(path, std::ios::binary) << eicar();
    std::atomic<bool> installing{true};
    std::atomic<int> scans{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // At least one scan each, then as many as the installations leave time for.
            do {
                // The engine is taken once per scan and held until the scan ends, so an
                // installation in the middle cannot change it.
                const auto engine = state->engine();
                auto hit = yara_scan_file(*engine, path.string());
                // A failed scan and a wrong answer are both counted here and judged after the
                // threads have ended.
                if (!hit || *hit != std::optional<std::string>("Veldrin.EICAR_Test_File")) ++wrong;
                ++scans;
            } while (installing.load());
        });
    for (std::uint64_t v = 1; v <= 6; ++v)
        ASSERT_TRUE(op_update(*state, server({make_token(pack_payload(v, "rule V" + std::to_string(v) +
                                                                             " { condition: false }"))})));
    // Cleared before the joins, since the readers loop for as long as it is true.
    installing = false;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(scans.load(), 4);
    EXPECT_EQ(current_pack_version(*state), 6u);
    // The 2 built-in rules and the single rule of version 6: the rules of the five packs before it
    // are gone.
    EXPECT_EQ(state->engine()->rules_loaded(), 3u);
}

TEST_F(StateTest, AStoreThatFailsKeepsThePreviousPack) {
    const std::string good = make_token(pack_payload(2));
    auto state = start();
    ASSERT_TRUE(op_update(*state, server({good})));
    // The new token cannot be written whole: the store fails before the swap.
    auto got = [&] {
        const std::string token = make_token(pack_payload(3));
        // The signature alone is 64 bytes, at least 86 characters in base64url, so no token fits
        // in 16. The limit ends with this lambda, before the checks below.
        vd::test::FileSizeLimit limit(16);
        return op_update(*state, server({token}));
    }();
    ASSERT_FALSE(got);
    // A failed write is reported as pack_invalid, the same code as a pack with bad contents.
    EXPECT_EQ(got.error().code, vd::ErrorCode::pack_invalid);
    EXPECT_EQ(current_pack_version(*state), 2u);
    EXPECT_EQ(read("pack.token"), good);
}

struct StoredCase {
    const char* what;
    std::string bytes;
    bool warns;
};

TEST_F(StateTest, AStoredTokenIsVerifiedAgainAtEveryStart) {
    const std::string good = make_token(pack_payload(4));
    const std::string tampered = base64url_encode(pack_payload(40)) + good.substr(good.find('.'));
    // Line breaks after a token are tolerated, but a file of white space only is a bad token and
    // gives a warning. A file that is not UTF-8 is passed over in silence, as if no pack had been
    // stored.
    const StoredCase cases[] = {
        {"valid with line break", good + "\r\n", false},
        {"white space only", " \n", true},
        {"tampered signature", tampered, true},
        {"unknown key", make_token(pack_payload(4, "", "[]", "otra"), test::stranger_private_key()), true},
        {"rules that do not compile", make_token(pack_payload(4, "rule {")), true},
        {"not UTF-8", "\xff\xfe", false},
    };
    start();  // creates the folders
    for (const auto& c : cases) {
        write("pack.token", c.bytes);
        // The captured log grows through the whole test, so each case counts only the lines added
        // since this point.
        const auto warnings = log.count("el paquete de firmas guardado no es válido y se ignora: ");
        auto state = start();
        ASSERT_TRUE(state) << c.what;
        const bool loaded = current_pack_version(*state).has_value();
        EXPECT_EQ(loaded, std::string(c.what) == "valid with line break") << c.what;
        EXPECT_EQ(log.count("el paquete de firmas guardado no es válido y se ignora: ") - warnings, c.warns ? 1u : 0u)
            << c.what;
        EXPECT_EQ(read("pack.token"), c.bytes) << c.what;  // never changed at start
        EXPECT_EQ(scan_eicar(*state->engine()), "Veldrin.EICAR_Test_File") << c.what;
    }
    // Of all the cases only the tampered one may give this reason; the unknown key has a text of
    // its own.
    EXPECT_EQ(log.count("WARN vd_service::security: el paquete de firmas guardado no es válido y se ignora: la firma no es válida"),
              1u);
}

TEST_F(StateTest, ExclusionAndHistoryOperationsAnswerTheirRecords) {
    auto state = start();
    EXPECT_EQ(op_exclusion_list(*state).paths, std::vector<std::string>{});
    auto added = op_exclusion_add(*state, "C:\\Juegos");
    ASSERT_TRUE(added);
    ASSERT_TRUE(op_exclusion_add(*state, "D:\\Datos"));
    auto again = op_exclusion_add(*state, "c:/JUEGOS/");
    ASSERT_TRUE(again);
    // An add answers with the whole list. The third spelling names a folder already in it, so
    // there are still two paths, in their first spelling and order.
    EXPECT_EQ(again->paths, (std::vector<std::string>{"C:\\Juegos", "D:\\Datos"}));
    auto refused = op_exclusion_add(*state, "C:\\");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), vd::make_error(vd::ErrorCode::bad_request, "no se puede excluir una unidad entera"));
    auto removed = op_exclusion_remove(*state, "C:\\nada");
    ASSERT_TRUE(removed);
    // Removing a path that was never added succeeds and leaves both entries.
    EXPECT_EQ(removed->paths.size(), 2u);

    // Written straight to the state's folder, so the operation has to read the history from disk.
    append_security_history(state->folder(), "deleted", "C:\\x", "T", "veldrin", "manual");
    auto history = op_history(*state);
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].action, "deleted");
}

}  // namespace
}  // namespace vd::security
