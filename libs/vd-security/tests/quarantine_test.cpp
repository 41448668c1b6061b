/*
 * Checks the quarantine, from its keystream and metadata text up to putting, restoring, deleting
 * and listing files and marking detections. A put replaces the original with three files named by
 * the item's id: a .vdq container, a .json with the metadata and key, and an .owner record; a
 * restore turns them back into the file. Tests name files by Windows path, then inspect the
 * matching host path under `drive` and the quarantine folder. Some act in the middle of an
 * operation through a probe, which is global and therefore cleared after each test.
 */
#include "vd/security/quarantine.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quarantine_probe.hpp"
#include "scan_fixture.hpp"
#include "vd/security/history.hpp"
#include "vd/security/settings.hpp"

namespace vd::security::test {
namespace {

using vd::ipc::DetectionState;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about absence ask the file system instead.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// SHA-256 straight from OpenSSL, apart from the code under test.
std::vector<unsigned char> sha256(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The keystream byte at content offset p, written down from its definition.
unsigned char keystream_byte(const std::vector<unsigned char>& key, std::uint64_t p) {
    // The hashed input is the key followed by the block number as eight bytes, lowest first. For p
    // = 262145 the block is 8192, so the bytes 00 20 and six zeros follow the key, and the result
    // is byte 1 of that digest.
    std::vector<unsigned char> input = key;
    for (int b = 0; b < 8; ++b) input.push_back(static_cast<unsigned char>((p / 32) >> (8 * b)));
    return sha256(input)[p % 32];
}

// What the probe does at its stage, set by one test at a time.
std::function<void(detail::QuarantineStage)> probe_action;
// Passes the stage on to the current test's action. The check matters because calling an empty
// std::function throws.
void run_probe(detail::QuarantineStage stage) {
    if (probe_action) probe_action(stage);
}

class QuarantineTest : public ScanTest {
protected:
    // The actions capture locals of the test body by reference, and those are gone by now.
    // Dropping the hook and the action keeps a later test from running them.
    void TearDown() override {
        detail::set_quarantine_probe(nullptr);
        probe_action = nullptr;
    }
    SecurityFolder& folder() { return state()->folder(); }
    const platform::DriveMap& drives() { return site()->drives; }
    fs::path qdir() { return fs::path(state()->quarantine_dir()); }
    // Directory order is unspecified, so the names are sorted to compare with fixed lists. For one
    // id that gives .json, .owner, .vdq.
    std::vector<std::string> qfiles() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(qdir())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Uses a fixed threat, engine and time, so that only the path varies. Tests that depend on the
    // order of items call quarantine_put with their own times.
    vd::Result<ipc::QuarantineItem> put_file(const std::string& win) {
        return quarantine_put(folder(), drives(), win, "Veldrin.Test", "veldrin", 1700000000);
    }
    // Keeps the order of read_security_history, so the latest action comes first.
    std::vector<std::string> history_actions() {
        std::vector<std::string> out;
        for (const auto& e : read_security_history(folder())) out.push_back(e.action);
        return out;
    }
    // Places a detection directly in the scan's list, under its lock, so that quarantine_detection
    // can find the id without a scan having run.
    void add_detection(const std::string& id, const std::string& path, DetectionState st = DetectionState::detected) {
        std::lock_guard g(state()->scan_status()->lock);
        ipc::Detection d;
        d.id = id;
        d.path = path;
        d.threat = "Veldrin.Test";
        d.engine = "veldrin";
        d.state = st;
        state()->scan_status()->progress.detections.push_back(d);
    }
    DetectionState detection_state(const std::string& id) {
        std::lock_guard g(state()->scan_status()->lock);
        for (const auto& d : state()->scan_status()->progress.detections)
            if (d.id == id) return d.state;
        // An id that is not in the list also ends here, so the answer means something only for ids
        // that add_detection has put in.
        return DetectionState::detected;
    }
};

TEST(Keystream, EveryByteIsItsBlockByte) {
    std::vector<unsigned char> key(32);
    // The 32 values run from 1 to 218 in steps of 7 and are all different, so key bytes used in
    // the wrong order would change the digest.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    // Offsets at block and buffer edges: block 0, block 1, the 256 KiB edge (block 8192).
    for (std::uint64_t p : {0ull, 1ull, 31ull, 32ull, 33ull, 262143ull, 262144ull, 262145ull, (1ull << 40) + 5}) {
        // XOR with zero leaves the keystream byte itself, which can then be compared directly.
        unsigned char byte = 0;
        apply_keystream(key, {&byte, 1}, p);
        EXPECT_EQ(byte, keystream_byte(key, p)) << "offset " << p;
    }
}

TEST(Keystream, KeysOfAnyLengthFollowTheDefinition) {
    // Lengths around the one-block limit of the padded message, and a restored odd key.
    for (std::size_t length : {0u, 1u, 31u, 32u, 47u, 48u, 55u, 56u, 64u, 100u}) {
        std::vector<unsigned char> key(length);
        for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<unsigned char>(255 - i);
        // Seventy zero bytes from offset 3 take the last 29 bytes of block 0, all 32 of block 1
        // and 9 of block 2. A key of 47 bytes with the 8-byte block number is the longest message
        // that SHA-256 pads into one 64-byte block; 48 needs a second one.
        std::vector<unsigned char> bytes(70, 0);
        apply_keystream(key, bytes, 3);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], keystream_byte(key, 3 + i)) << "key of " << length << " bytes, byte " << i;
    }
}

TEST(Keystream, SplitBuffersGiveTheSameStream) {
    const std::vector<unsigned char> key(32, 0xab);
    std::vector<unsigned char> whole(1000, 0);
    apply_keystream(key, whole, 10);
    for (std::size_t cut : {1u, 31u, 32u, 33u, 500u, 999u}) {
        std::vector<unsigned char> parts(1000, 0);
        apply_keystream(key, {parts.data(), cut}, 10);
        // The offset counts from the start of the stream and not of the buffer, so the second part
        // has to add the cut. With a cut of 31 it starts at offset 41, which is byte 9 of block 1,
        // and so resumes inside a block.
        apply_keystream(key, {parts.data() + cut, parts.size() - cut}, 10 + cut);
        EXPECT_EQ(parts, whole) << "cut at " << cut;
    }
}

TEST(QuarantineMetaFile, WrittenCompactInOrder) {
    // The path holds backslashes and quotes, so the expected text shows both being escaped, and
    // the parse below has to undo it.
    const QuarantineMeta meta{"0123456789abcdef0123456789abcdef", "C:\\Users\\ana\\x \"y\".exe", "Veldrin.EICAR",
                              "veldrin", std::string(64, 'a'), 68, 1700000000, std::string(64, '0')};
    EXPECT_EQ(render_quarantine_meta(meta),
              "{\"id\":\"0123456789abcdef0123456789abcdef\",\"original_path\":\"C:\\\\Users\\\\ana\\\\x \\\"y\\\".exe\","
              "\"threat\":\"Veldrin.EICAR\",\"engine\":\"veldrin\",\"sha256\":\"" + std::string(64, 'a') +
                  "\",\"size\":68,\"quarantined_at\":1700000000,\"key\":\"" + std::string(64, '0') + "\"}");
    EXPECT_EQ(parse_quarantine_meta(render_quarantine_meta(meta)), meta);
}

TEST(QuarantineMetaFile, ReadRules) {
    // One-letter values are accepted for the hash and the key, so this parser checks the structure
    // and the types but not the length or the hex digits of these strings.
    const std::string fields =
        "\"id\":\"i\",\"original_path\":\"p\",\"threat\":\"t\",\"engine\":\"e\",\"sha256\":\"s\",\"size\":1,"
        "\"quarantined_at\":2";
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"{" + fields + ",\"key\":\"k\"}", true},
        {"{\"key\":\"k\"," + fields + "}", true},                       // any order
        {"{" + fields + ",\"key\":\"k\",\"extra\":[1,{}]}", true},      // unknown key skipped
        {" {" + fields + ",\"key\":\"k\"}\n", true},                    // white space around
        {"{" + fields + "}", false},                                    // no key
        {"{" + fields + ",\"key\":\"k\",\"key\":\"k\"}", false},        // twice
        {"{" + fields + ",\"key\":1}", false},                          // wrong type
        {"{" + fields + ",\"key\":\"k\"} x", false},                    // trailing text
        {"[\"i\",\"p\",\"t\",\"e\",\"s\",1,2,\"k\"]", false},           // not an object
        {"{" + fields + ",\"key\":\"k\",\"size\":-1}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_quarantine_meta(c.text).has_value(), c.valid) << c.text;
}

TEST_F(QuarantineTest, PutAndRestoreKeepTheBytes) {
    // The sizes cover an empty file, a single byte, one byte past a 32-byte keystream block, and
    // five bytes past the copy buffer, where the stream has to carry on from one buffer to the
    // next.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{33}, quarantine_buffer_size + 5}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        const fs::path host = put("Users/ana/Downloads/sample.bin", bytes);
        auto item = put_file("C:\\Users\\ana\\Downloads\\sample.bin");
        ASSERT_TRUE(item) << item.error().message;
        // symlink_status does not follow links, so even a dangling link left under the name would
        // count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(host))) << size;
        EXPECT_EQ(item->size, size);
        EXPECT_EQ(item->original_path, "C:\\Users\\ana\\Downloads\\sample.bin");
        EXPECT_EQ(qfiles(),
                  (std::vector<std::string>{item->id + ".json", item->id + ".owner", item->id + ".vdq"}));

        // The container decodes with the key of the metadata file.
        auto meta = read_quarantine_meta(folder(), item->id);
        ASSERT_TRUE(meta);
        const std::string container = read_bytes(qdir() / (item->id + ".vdq"));
        // The container is the four magic bytes plus the content at its own length, which is why
        // content byte p sits at 4 + p below.
        ASSERT_EQ(container.size(), size + 4);
        EXPECT_EQ(container.substr(0, 4), "VDQ1");
        std::vector<unsigned char> key;
        // Two hex digits make one byte, so the 64 characters give the 32-byte key.
        for (std::size_t i = 0; i < 64; i += 2) key.push_back(static_cast<unsigned char>(std::stoi(meta->key.substr(i, 2), nullptr, 16)));
        // Hashing for each byte would be slow on the large size, so only some are sampled. 4099 is
        // 128 * 32 + 3, so successive samples fall three places further inside a block instead of
        // testing the same place each time.
        for (std::size_t p = 0; p < size; p += 4099)
            EXPECT_EQ(static_cast<unsigned char>(container[4 + p]),
                      static_cast<unsigned char>(bytes[p]) ^ keystream_byte(key, p)) << p;
        std::vector<unsigned char> content(bytes.begin(), bytes.end());
        // The stored hash is of the original content and not of the encoded container, so a
        // restore can check what it decoded.
        EXPECT_EQ(meta->sha256, to_hex(sha256(content)));

        ASSERT_TRUE(restore_quarantined(folder(), drives(), item->id));
        EXPECT_EQ(read_bytes(host), bytes);
        EXPECT_TRUE(qfiles().empty());
        fs::remove(host);
    }
    // One entry for each of the four restores and none for the puts: quarantine_put writes no
    // history itself. The "quarantined" entry shows up only when the request goes through
    // quarantine_detection.
    EXPECT_EQ(history_actions(), (std::vector<std::string>(4, "restored")));
}

TEST_F(QuarantineTest, PutRefusesWhatIsNotAPlainFile) {
    put("Users/ana/target.txt", "victim");
    fs::create_directories(drive / "Users/ana/folder");
    fs::create_symlink(drive / "Users/ana/target.txt", drive / "Users/ana/link");
    ::mkfifo((drive / "Users/ana/fifo").c_str(), 0600);
    // Each of these has to be refused by its type before any content is read. A fifo opened for
    // reading in the ordinary blocking way would wait for a writer and hang the test. The bare
    // drive root counts as a folder.
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {"C:\\Users\\ana\\missing", "el archivo ya no existe"},
        {"C:\\Users\\ana\\folder", "solo se ponen en cuarentena archivos normales"},
        {"C:\\Users\\ana\\link", "solo se ponen en cuarentena archivos normales"},
        {"C:\\Users\\ana\\fifo", "solo se ponen en cuarentena archivos normales"},
        {"C:\\", "solo se ponen en cuarentena archivos normales"},
    };
    for (const auto& c : cases) {
        auto out = put_file(c.path);
        ASSERT_FALSE(out) << c.path;
        EXPECT_EQ(out.error().message, c.text) << c.path;
    }
    EXPECT_TRUE(qfiles().empty());
    // Refusing the link must also leave its target as it was.
    EXPECT_EQ(read_bytes(drive / "Users/ana/target.txt"), "victim");
    EXPECT_TRUE(fs::is_symlink(drive / "Users/ana/link"));
}

TEST_F(QuarantineTest, PutThroughALinkedFolderIsRefused) {
    put("elsewhere/secret", "victim");
    fs::create_directories(drive / "Users/ana");
    // The last part of the path is a plain file and only a folder above it is a link, so checking
    // the final name alone would not catch this.
    fs::create_directory_symlink(drive / "elsewhere", drive / "Users/ana/Downloads");
    auto out = put_file("C:\\Users\\ana\\Downloads\\secret");
    ASSERT_FALSE(out);
    EXPECT_EQ(read_bytes(drive / "elsewhere/secret"), "victim");
    EXPECT_TRUE(qfiles().empty());
}

TEST_F(QuarantineTest, PutLeavesANameSwappedForALinkAlone) {
    const fs::path host = put("Users/ana/Downloads/bad.exe", "threat");
    put("Users/ana/precious", "victim");
    // Runs after the content has been copied and just before the original name is removed. The put
    // has to notice that the name no longer stands for the file it copied, and so leave the new
    // link in place and drop the item it had stored.
    probe_action = [&](detail::QuarantineStage stage) {
        if (stage != detail::QuarantineStage::put_before_unlink) return;
        fs::remove(host);
        fs::create_symlink(drive / "Users/ana/precious", host);
    };
    detail::set_quarantine_probe(run_probe);
    auto out = put_file("C:\\Users\\ana\\Downloads\\bad.exe");
    ASSERT_FALSE(out);
    // Only the start is compared, because the text after the colon gives the particular cause.
    EXPECT_TRUE(out.error().message.starts_with("no se pudo retirar el archivo original (¿está en uso?): "))
        << out.error().message;
    EXPECT_TRUE(fs::is_symlink(host));
    EXPECT_EQ(read_bytes(drive / "Users/ana/precious"), "victim");
    EXPECT_TRUE(qfiles().empty()) << "no item is left behind";
}

TEST_F(QuarantineTest, RestoreRefusesAndChangesNothing) {
    const std::string win = "C:\\Users\\ana\\Downloads\\bad.exe";
    const fs::path host = drive / "Users/ana/Downloads/bad.exe";
    struct Case {
        std::string name;
        // Runs between the put and the restore, when the original path is free and the item is
        // complete, so each case has a single reason to fail.
        std::function<void(const std::string& id)> spoil;
        std::string text;
    } cases[] = {
        {"a file at the target", [&](const std::string&) { put("Users/ana/Downloads/bad.exe", "new"); },
         "ya existe un archivo en la ruta original; muévelo y vuelve a intentarlo"},
        {"a folder at the target", [&](const std::string&) { fs::create_directories(host); },
         "ya existe un archivo en la ruta original; muévelo y vuelve a intentarlo"},
        {"a dangling link at the target", [&](const std::string&) { fs::create_symlink(drive / "nowhere", host); },
         "ya existe un archivo en la ruta original; muévelo y vuelve a intentarlo"},
        {"one byte altered",
         [&](const std::string& id) {
             // Opening for both reading and writing keeps the existing bytes. Position 6 is
             // content byte 2, after the four magic bytes, so the header still reads well and the
             // damage shows only in the hash.
             std::fstream f(qdir() / (id + ".vdq"), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(6);
             f.put('\x55');
         },
         "el contenido de la cuarentena no coincide con el original; no se restaura"},
        {"another magic",
         [&](const std::string& id) {
             // Overwrites the first byte, turning "VDQ1" into "XDQ1" with the length unchanged.
             std::fstream f(qdir() / (id + ".vdq"), std::ios::in | std::ios::out | std::ios::binary);
             f.put('X');
         },
         "archivo de cuarentena dañado"},
        {"a short container", [&](const std::string& id) { fs::resize_file(qdir() / (id + ".vdq"), 3); },
         "failed to fill whole buffer"},
        {"damaged metadata",
         [&](const std::string& id) { std::ofstream(qdir() / (id + ".json"), std::ios::binary) << "{\"id\":"; },
         "metadatos dañados"},
    };
    for (const auto& c : cases) {
        put("Users/ana/Downloads/bad.exe", "threat bytes, long enough to alter");
        auto item = put_file(win);
        ASSERT_TRUE(item) << c.name;
        c.spoil(item->id);
        // Taken after the damage, so the comparison shows only what the restore did.
        const auto before = qfiles();
        auto out = restore_quarantined(folder(), drives(), item->id);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message, c.text) << c.name;
        EXPECT_EQ(qfiles(), before) << c.name;
        // A restore that fails late may already have begun writing, so the target folder is
        // searched for its temporary names too.
        for (const auto& e : fs::directory_iterator(drive / "Users/ana/Downloads"))
            EXPECT_FALSE(e.path().filename().string().starts_with(".veldrin-restore-")) << c.name;
        // remove_all clears a file, a folder or a link alike, without following the link, so the
        // next case starts from a free path.
        fs::remove_all(host);
        for (const auto& name : before) fs::remove(qdir() / name);
    }
}

TEST_F(QuarantineTest, RestoreRecreatesMissingFoldersButNeverFollowsALink) {
    put("Users/ana/Downloads/deep/bad.exe", "threat");
    auto item = put_file("C:\\Users\\ana\\Downloads\\deep\\bad.exe");
    ASSERT_TRUE(item);
    // A user swaps the removed folder for a link to a place root must not write.
    fs::remove_all(drive / "Users/ana/Downloads");
    fs::create_directories(drive / "protected");
    fs::create_directory_symlink(drive / "protected", drive / "Users/ana/Downloads");
    auto refused = restore_quarantined(folder(), drives(), item->id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(fs::is_empty(drive / "protected"));
    EXPECT_EQ(qfiles().size(), 3u);

    // Removes only the link and not the folder it points to. The same item can then be restored,
    // which also shows that the refusal left it whole; Downloads and deep are both created again.
    fs::remove(drive / "Users/ana/Downloads");
    ASSERT_TRUE(restore_quarantined(folder(), drives(), item->id));
    EXPECT_EQ(read_bytes(drive / "Users/ana/Downloads/deep/bad.exe"), "threat");
}

TEST_F(QuarantineTest, RestoreNeverReplacesALinkSwappedInAtTheEnd) {
    const fs::path host = put("Users/ana/Downloads/bad.exe", "threat");
    put("Users/ana/precious", "victim");
    auto item = put_file("C:\\Users\\ana\\Downloads\\bad.exe");
    ASSERT_TRUE(item);
    // The target was still free when the restore began, so an early check cannot see this link.
    // The final move itself has to fail on an existing name, since an ordinary rename would
    // replace the link.
    probe_action = [&](detail::QuarantineStage stage) {
        if (stage == detail::QuarantineStage::restore_before_move)
            fs::create_symlink(drive / "Users/ana/precious", host);
    };
    detail::set_quarantine_probe(run_probe);
    auto out = restore_quarantined(folder(), drives(), item->id);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "ya existe un archivo en la ruta original; muévelo y vuelve a intentarlo");
    EXPECT_TRUE(fs::is_symlink(host));
    EXPECT_EQ(read_bytes(drive / "Users/ana/precious"), "victim");
    EXPECT_EQ(qfiles().size(), 3u) << "the item stays";
}

// A hostile user's file (uid 65534) comes back as theirs, private as it was.
TEST_F(QuarantineTest, RestoreKeepsOwnerGroupAndModeAndAnOwnerGetsOnlyTheirs) {
    // Only root can give a file to another uid, and the checks below need a file whose owner is
    // not the user running the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        mode_t mode;
        // With no uid the restore is not tied to a user and goes ahead for a file of any owner.
        // With a uid it has to match the recorded owner: 65534 is accepted here and 1000 is
        // refused.
        std::optional<uid_t> asked_by;
        bool restored;
    } cases[] = {{0600, std::nullopt, true}, {0640, 65534u, true}, {04755, std::nullopt, true}, {0600, 1000u, false}};
    for (const auto& c : cases) {
        const fs::path host = put("Users/eve/secret.txt", "datos");
        ASSERT_EQ(::chown(host.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(host.c_str(), c.mode), 0);
        auto item = put_file("C:\\Users\\eve\\secret.txt");
        ASSERT_TRUE(item) << item.error().message;
        auto out = restore_quarantined(folder(), drives(), item->id, c.asked_by);
        ASSERT_EQ(out.has_value(), c.restored) << c.mode;
        if (!c.restored) {
            EXPECT_EQ(out.error().message, "solo puedes restaurar archivos que eran tuyos");
            EXPECT_FALSE(fs::exists(host));
            // The refused item is still in quarantine, so it can be deleted here. There is no
            // restored file to examine, hence the jump past the checks below.
            ASSERT_TRUE(delete_quarantined(folder(), item->id));
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(host.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        // For 04755 the expected mode is 0755: the mask 0777 drops the set-id bit from the
        // expected side, while 07777 keeps it visible in the result.
        EXPECT_EQ(st.st_mode & 07777, c.mode & 0777) << "set-id bits are never given back";
        fs::remove(host);
    }
}

TEST_F(QuarantineTest, AnItemWithoutOwnerRecordBelongsToItsFolderAndIsPrivate) {
    const fs::path host = put("Users/ana/old.exe", "threat");
    ::chmod(host.c_str(), 0644);
    auto item = put_file("C:\\Users\\ana\\old.exe");
    ASSERT_TRUE(item);
    fs::remove(qdir() / (item->id + ".owner"));  // an item of an earlier version
    // As root, the folder is given to uid 65534 so that its owner differs from the process. A
    // restore that just kept the process's own uid would then fail the comparison below.
    if (::geteuid() == 0) ASSERT_EQ(::chown(host.parent_path().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(restore_quarantined(folder(), drives(), item->id));
    struct stat st {}, dir {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    ASSERT_EQ(::stat(host.parent_path().c_str(), &dir), 0);
    EXPECT_EQ(st.st_uid, dir.st_uid);
    // The file was 0644 when it was put away, but without the record that mode is unknown, so the
    // narrowest one, for the owner alone, is expected.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The folder is moved out of the installation after the checks: nothing lands there.
TEST_F(QuarantineTest, ARestoreIntoAFolderMovedOutFailsAndWritesNothingThere) {
    const fs::path host = put("Users/ana/Downloads/bad.exe", "threat");
    auto item = put_file("C:\\Users\\ana\\Downloads\\bad.exe");
    ASSERT_TRUE(item);
    const fs::path outside = tmp.path() / "fuera";
    // Moves the real folder away and puts an empty one under the same name. The path still
    // resolves, but to a different folder than the one checked, so neither the path nor an already
    // opened folder is enough by itself to decide where to write.
    probe_action = [&](detail::QuarantineStage stage) {
        if (stage != detail::QuarantineStage::restore_before_move) return;
        fs::rename(drive / "Users/ana/Downloads", outside);
        fs::create_directories(drive / "Users/ana/Downloads");
    };
    detail::set_quarantine_probe(run_probe);
    auto out = restore_quarantined(folder(), drives(), item->id);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "la carpeta de la ruta original ya no está donde se comprobó; no se restaura");
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing written outside, no temporary file either";
    EXPECT_FALSE(fs::exists(host));
    EXPECT_EQ(qfiles().size(), 3u) << "the item stays";
}

// kill -9 in the middle of a put or a restore leaves no file anywhere.
TEST_F(QuarantineTest, AKilledPutOrRestoreLeavesNothing) {
    const fs::path host = put("Users/ana/Downloads/bad.exe", std::string(100000, 'x'));
    auto kept = put_file("C:\\Users\\ana\\Downloads\\bad.exe");
    ASSERT_TRUE(kept);
    // A second file at the same path for the put to work on, while the first stays in quarantine
    // for the restore.
    put("Users/ana/Downloads/bad.exe", std::string(100000, 'y'));
    (void)folder();
    const auto before = qfiles();
    for (const auto stage : {detail::QuarantineStage::put_before_link, detail::QuarantineStage::restore_written}) {
        const bool restoring = stage == detail::QuarantineStage::restore_written;
        // The target has to be free, or the restore would be refused before reaching its stage.
        if (restoring) fs::remove(drive / "Users/ana/Downloads/bad.exe");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set after the fork, so it exists only in the child's memory. SIGKILL cannot be
            // caught and runs no destructors, so any cleanup that relies on code running later
            // would leave a file behind and show up in the lists below.
            detail::set_quarantine_probe([](detail::QuarantineStage at) {
                if (at == detail::QuarantineStage::put_before_link || at == detail::QuarantineStage::restore_written)
                    ::raise(SIGKILL);
            });
            if (stage == detail::QuarantineStage::put_before_link)
                (void)quarantine_put(folder(), drives(), "C:\\Users\\ana\\Downloads\\bad.exe", "T", "veldrin", 1);
            else
                (void)restore_quarantined(folder(), drives(), kept->id);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // An ordinary exit would mean the child never got to the probe, and the checks that follow
        // would then prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child reached its stage";
        EXPECT_EQ(qfiles(), before);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(drive / "Users/ana/Downloads"))
            left.push_back(e.path().filename().string());
        // A put killed before its link leaves the original where it was, while a killed restore
        // leaves the target folder empty.
        EXPECT_EQ(left, restoring ? std::vector<std::string>{} : std::vector<std::string>{"bad.exe"});
    }
}

TEST_F(QuarantineTest, TheStartSweepsWhatAnInterruptedPutLeft) {
    const fs::path host = put("Users/ana/keep.exe", "threat");
    auto item = put_file("C:\\Users\\ana\\keep.exe");
    ASSERT_TRUE(item);
    // The orphan has a container and an owner record but no .json, so it is no item; the stale one
    // is a half-written temporary file. Both are swept, while notes.txt, whose name has no id, has
    // to stay.
    const std::string orphan(32, 'a'), stale(32, 'b');
    std::ofstream(qdir() / (orphan + ".vdq")) << "VDQ1";
    std::ofstream(qdir() / (orphan + ".owner")) << "{}";
    std::ofstream(qdir() / (stale + ".tmp")) << "VDQ1xx";
    std::ofstream(qdir() / "notes.txt") << "not ours";
    // Building the state a second time on the same configuration stands for a new start, and this
    // is what runs the sweep.
    auto again = build_security_state(config);
    ASSERT_TRUE(again);
    EXPECT_EQ(qfiles(), (std::vector<std::string>{item->id + ".json", item->id + ".owner", item->id + ".vdq",
                                                  "notes.txt"}));
}

TEST_F(QuarantineTest, IdsAndItemsThatAreNotThere) {
    // An id is 32 lowercase hex digits. The path in the list is exactly 32 characters long, 7 * 3
    // + 11, so only the check of the characters can refuse it. The last id is well formed and
    // fails just because no such item exists.
    struct Case {
        std::string id;
        std::string text;
    } cases[] = {
        {"0123456789ABCDEF0123456789abcdef", "identificador no válido"},
        {std::string(31, 'a'), "identificador no válido"},
        {std::string(33, 'a'), "identificador no válido"},
        {"../../../../../../../etc/passwd0", "identificador no válido"},
        {std::string(32, 'a'), "no existe en la cuarentena"},
    };
    for (const auto& c : cases) {
        auto restored = restore_quarantined(folder(), drives(), c.id);
        ASSERT_FALSE(restored) << c.id;
        EXPECT_EQ(restored.error().message, c.text);
        auto deleted = delete_quarantined(folder(), c.id);
        ASSERT_FALSE(deleted) << c.id;
        EXPECT_EQ(deleted.error().message, c.text);
    }
    // Refused requests leave no trace in the history.
    EXPECT_TRUE(history_actions().empty());
}

TEST_F(QuarantineTest, DeleteRemovesBothFilesOrNeither) {
    put("Users/ana/a.exe", "a");
    put("Users/ana/b.exe", "b");
    auto a = put_file("C:\\Users\\ana\\a.exe");
    auto b = put_file("C:\\Users\\ana\\b.exe");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(delete_quarantined(folder(), a->id));
    // With the container already gone, the delete has to fail and keep the other two files. The
    // first item's delete is the only one that reaches the history.
    fs::remove(qdir() / (b->id + ".vdq"));
    auto out = delete_quarantined(folder(), b->id);
    ASSERT_FALSE(out);
    EXPECT_EQ(qfiles(), (std::vector<std::string>{b->id + ".json", b->id + ".owner"}));
    EXPECT_EQ(history_actions(), (std::vector<std::string>{"deleted"}));
}

TEST_F(QuarantineTest, ListingTakesOnlyWholeItemsNewestFirst) {
    put("Users/ana/old.exe", "o");
    put("Users/ana/new.exe", "n");
    auto old_item = quarantine_put(folder(), drives(), "C:\\Users\\ana\\old.exe", "T", "veldrin", 100);
    auto new_item = quarantine_put(folder(), drives(), "C:\\Users\\ana\\new.exe", "T", "veldrin", 200);
    ASSERT_TRUE(old_item && new_item);
    // Valid metadata is copied under the wrong names below, so those are left out for their name
    // alone. The damaged file is the reverse: a well-formed name whose content does not parse.
    const std::string good = read_bytes(qdir() / (old_item->id + ".json"));
    std::ofstream(qdir() / (std::string(32, 'b') + ".JSON")) << good;
    std::ofstream(qdir() / (std::string(32, 'c') + ".tmp")) << "x";
    std::ofstream(qdir() / (std::string(32, 'd') + ".vdq")) << "VDQ1";
    std::ofstream(qdir() / "not-an-id.json") << good;
    std::ofstream(qdir() / (std::string(32, 'e') + ".json")) << "{damaged";
    const auto items = list_quarantine(folder());
    ASSERT_EQ(items.size(), 2u);
    // The listing reads items back from disk, yet each has to equal what its put returned. Time
    // 200 comes before 100.
    EXPECT_EQ(items[0], *new_item);
    EXPECT_EQ(items[1], *old_item);
}

TEST_F(QuarantineTest, DetectionsAreQuarantinedOnceAndNeverDowngraded) {
    ASSERT_TRUE(add_exclusion(folder(), "C:\\Users\\ana\\Kept"));
    put("Users/ana/Downloads/a.exe", "a");
    put("Users/ana/Kept/k.exe", "k");
    add_detection("aa", "C:\\Users\\ana\\Downloads\\a.exe");
    add_detection("kk", "C:\\Users\\ana\\Kept\\k.exe");
    add_detection("gone", "C:\\Users\\ana\\Downloads\\gone.exe");
    // The second "aa" is skipped without being reported as done or failed, and the failures keep
    // the order of the request. One bad id does not stop the ones after it.
    const auto result = quarantine_detection(*state(), drives(), {"aa", "kk", "nope", "aa", "gone"});
    EXPECT_EQ(result.done, (std::vector<std::string>{"aa"}));
    EXPECT_EQ(result.failed, (std::vector<ipc::QuarantineFailure>{
                                 {"kk", "la ruta está excluida"},
                                 {"nope", "esa detección ya no está en la lista; vuelve a analizar"},
                                 {"gone", "el archivo ya no existe"}}));
    EXPECT_EQ(detection_state("aa"), DetectionState::quarantined);
    // An excluded path is refused without touching the file or its state, whereas a file that no
    // longer exists turns its detection to failed.
    EXPECT_EQ(detection_state("kk"), DetectionState::detected);
    EXPECT_EQ(detection_state("gone"), DetectionState::failed);
    EXPECT_TRUE(fs::exists(drive / "Users/ana/Kept/k.exe"));

    // A later request for the same detection finds nothing to move and keeps its state.
    const auto again = quarantine_detection(*state(), drives(), {"aa"});
    EXPECT_TRUE(again.done.empty());
    // The file has already been moved, so this attempt cannot succeed, but it must not turn
    // quarantined into failed as happened for "gone".
    EXPECT_EQ(detection_state("aa"), DetectionState::quarantined);
    // Newest first: "failed" for gone, then "quarantined" for a.
    EXPECT_EQ(history_actions(), (std::vector<std::string>{"failed", "quarantined"}));
}

TEST_F(QuarantineTest, AnAlertIsFoundAndMarkedLikeAScanDetection) {
    put("Users/ana/Downloads/r.exe", "r");
    {
        // The inner scope releases the lock before quarantine_detection runs, because that call
        // has to change the very list this lock guards.
        std::lock_guard g(state()->realtime_events_lock);
        ipc::Detection d;
        d.id = "rr";
        d.path = "C:\\Users\\ana\\Downloads\\r.exe";
        // Starting from failed shows that an earlier failure does not stop a later request from
        // succeeding and updating the state.
        d.state = DetectionState::failed;
        state()->realtime_events.push_back(d);
    }
    const auto result = quarantine_detection(*state(), drives(), {"rr"});
    EXPECT_EQ(result.done, (std::vector<std::string>{"rr"}));
    std::lock_guard g(state()->realtime_events_lock);
    EXPECT_EQ(state()->realtime_events.front().state, DetectionState::quarantined);
}

}  // namespace
}  // namespace vd::security::test
