/*
 * Checks the figures and texts behind the status reply and the about page. The builders for
 * uptime, service rows, version text and drive entries are given made-up inputs, so their results
 * are compared exactly. collect_system_info reads the real host, so its test checks only limits
 * and which values are present. What it collects has the shape that build_about_info takes as its
 * `system` input.
 */
#include "status_about.hpp"

#include <gtest/gtest.h>

#include "host_facts.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::service {
namespace {

TEST(Status, UptimeAndVersion) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(build_service_status(t0, t0, false), (ipc::ServiceStatus{"0.1.0", 0, false}));
    // Whole seconds are cut, not rounded: 2900 ms gives 2.
    EXPECT_EQ(build_service_status(t0, t0 + std::chrono::milliseconds(2900), true),
              (ipc::ServiceStatus{"0.1.0", 2, true}));
    // The uptime is unsigned, so a start later than now must give 0 instead of wrapping to a huge
    // number.
    EXPECT_EQ(build_service_status(t0, t0 - std::chrono::seconds(5), true).uptime_secs, 0u);
}

// Fixes the wording, the level and the order of the five rows. The order matters to callers that
// pick a row by its index.
TEST(About, ServiceItems) {
    struct Case {
        const char* name;
        ServiceFacts facts;
        std::vector<ipc::ServiceItem> expected;
    };
    // The first row uses default facts, so it shows what each part says when nothing is known. A
    // server or remote management that isn't set up is "off", while a part that should be running
    // and isn't is "warn".
    const Case cases[] = {
        {"nothing available", {},
         {{"Servicio de Veldrin", "warn",
           "En marcha sin permisos de administrador (Recuperación y Desinstalar los necesitan)"},
          {"Servidor", "off", "No configurado"},
          {"Seguridad", "warn", "No se pudo iniciar"},
          {"Historial", "warn", "No disponible"},
          {"Gestión remota", "off", "Desactivada"}}},
        {"all well", {true, "https://s.example", ServerContact::answered, true, true, true},
         {{"Servicio de Veldrin", "ok", "En marcha con permisos de administrador"},
          {"Servidor", "ok", "Responde (https://s.example)"},
          {"Seguridad", "ok", "Disponible"},
          {"Historial", "ok", "Registrando operaciones"},
          {"Gestión remota", "ok", "Activada"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_service_items(c.facts), c.expected) << c.name;

    // An address alone gives "off", since nobody has tried it yet; only a failed contact turns the
    // row into a warning.
    ServiceFacts f;
    f.server_url = "https://s";
    EXPECT_EQ(build_service_items(f)[1], (ipc::ServiceItem{"Servidor", "off", "Sin comprobar todavía (https://s)"}));
    f.server_contact = ServerContact::failed;
    EXPECT_EQ(build_service_items(f)[1], (ipc::ServiceItem{"Servidor", "warn", "Sin conexión con https://s"}));
}

TEST(About, OsVersionText) {
    struct Case {
        platform::WindowsVersion v;
        std::optional<std::string> expected;
    };
    // The build number decides between 10 and 11, because the product name can still say 10: build
    // 22631 turns "Windows 10 Pro" into "Windows 11 Pro", while 19045 leaves it. Without a name
    // the text is the version and the build, so 22000 gives "11 (22000)" even though the major
    // number passed in is 10.
    const Case cases[] = {
        {{"Windows 10 Pro", "22631", 10}, "Windows 11 Pro"},
        {{"Windows 10 Pro", "19045", 10}, "Windows 10 Pro"},
        {{"  Windows Server 2022 ", "20348", 10}, "Windows Server 2022"},
        {{"", "22000", 10}, "11 (22000)"},
        {{std::nullopt, "19045", 10}, "10 (19045)"},
        {{std::nullopt, std::nullopt, std::nullopt}, "0 ()"},
    };
    for (const auto& c : cases) EXPECT_EQ(os_version_text(c.v), c.expected);
}

// Names are trimmed on the way in, and values that weren't given stay unset instead of showing as
// zero or empty.
TEST(About, AllFieldsFromInputs) {
    AboutInputs in;
    in.device_name = "  pc-ana ";
    in.arch = "x86_64";
    in.system.cpu = {"  Intel Core ", 8};
    in.system.memory = {0, 123};
    in.system.drives = {{"C:\\", std::nullopt, 10, 5, false}};
    in.service_started = 42;
    auto about = build_about_info(in);
    EXPECT_EQ(about.device_name, "pc-ana");
    EXPECT_EQ(about.os_name, "Windows");
    EXPECT_EQ(about.cpu, "Intel Core");
    EXPECT_EQ(about.cpu_cores, 8u);
    EXPECT_EQ(about.mem_total, std::nullopt) << "a total of 0 leaves both memory figures out";
    EXPECT_EQ(about.mem_available, std::nullopt);
    EXPECT_EQ(about.app_version, "0.1.0");
    EXPECT_EQ(about.service_started, 42u);
    EXPECT_EQ(about.drives.size(), 1u);
    EXPECT_EQ(about.services.size(), 5u);
    EXPECT_EQ(about.boot_time, std::nullopt);
}

TEST(SystemInfo, DrivesOfTheMapAndTheLiveHost) {
    vd::test::TempDir dir;
    // Both letters share one folder, so the removable flag can come only from the map and not from
    // the disk beneath.
    auto map = platform::DriveMap::from_list({{'C', dir.path().string(), platform::DriveType::fixed},
                                              {'E', dir.path().string(), platform::DriveType::removable}});
    ASSERT_TRUE(map.has_value());
    auto info = collect_system_info(*map);
    ASSERT_EQ(info.drives.size(), 2u);
    EXPECT_EQ(info.drives[0].mount, "C:\\");
    EXPECT_FALSE(info.drives[0].removable);
    EXPECT_EQ(info.drives[1].mount, "E:\\");
    EXPECT_TRUE(info.drives[1].removable);
    // These are live figures, so only limits that hold on a working host are checked.
    EXPECT_GT(info.drives[0].total, 0u);
    EXPECT_LE(info.drives[0].free, info.drives[0].total);
    EXPECT_GT(info.memory.total, 0u);
    EXPECT_GT(info.cpu.count, 0u);
    ASSERT_TRUE(info.boot_time.has_value());
    EXPECT_TRUE(info.system_uptime_secs.has_value());

    // A drive whose folder is gone reports nothing rather than zeros.
    auto gone = platform::DriveMap::from_list({{'Z', (dir / "missing").string(), platform::DriveType::fixed}});
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(collect_system_info(*gone).drives.empty());
}

TEST(SystemInfo, DriveEntries) {
    using platform::DriveSpace;
    using platform::DriveType;
    struct Case {
        DriveSpace space;
        std::optional<std::string_view> host_type;
        std::optional<ipc::DriveInfo> expected;
    };
    // The host's file system names become the Windows ones: ntfs3 is shown as NTFS and vfat as
    // FAT32. An unknown type leaves the name out but keeps the drive. A total of 0 drops the
    // entry, while a full drive with 0 bytes free stays, as D shows.
    const Case cases[] = {
        {{'C', DriveType::fixed, 100, 40}, "ntfs3", ipc::DriveInfo{"C:\\", "NTFS", 100, 40, false}},
        {{'E', DriveType::removable, 8, 8}, "vfat", ipc::DriveInfo{"E:\\", "FAT32", 8, 8, true}},
        {{'D', DriveType::fixed, 5, 0}, std::nullopt, ipc::DriveInfo{"D:\\", std::nullopt, 5, 0, false}},
        {{'F', DriveType::cdrom, 0, 0}, "iso9660", std::nullopt},  // no medium
    };
    for (const auto& c : cases) EXPECT_EQ(drive_info_entry(c.space, c.host_type), c.expected) << c.space.letter;
}

// USER is consulted only when USERNAME is missing or isn't valid UTF-8.
TEST(SystemInfo, InteractiveUser) {
    struct Case {
        const char* username;
        const char* user;
        std::optional<std::string> expected;
    };
    // SYSTEM in any letter case, a name ending in $ and an empty name all mean that nobody is
    // signed in, so "PC01$" gives no name even though USER says "ana". With "ana" plus the byte FF
    // the name is unreadable and "luis" is taken from USER.
    const Case cases[] = {
        {"SYSTEM", "ana", std::nullopt}, {"sYsTeM", nullptr, std::nullopt}, {nullptr, "ana", "ana"},
        {"  luis ", "ana", "luis"},      {"PC01$", "ana", std::nullopt},    {"", "ana", std::nullopt},
        {nullptr, nullptr, std::nullopt}, {"ana\xff", "luis", "luis"},  {"ana\xff", "\xc0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(interactive_user_name(c.username, c.user), c.expected);
}

}  // namespace
}  // namespace vd::service
