/*
 * Checks the .reg text form of registry keys in both directions. export_reg_text turns a key and
 * its subkeys into text and reg_file_bytes encodes that as a file; reg_file_text and
 * parse_reg_text undo the two steps. One test compares the exact text, one sends difficult values
 * through the whole chain, and one gives the readers malformed input and deletion entries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vd/test/installation.hpp"
#include "vd/platform/reg_export.hpp"
#include "vd/test/error_matchers.hpp"

namespace vd::platform {
namespace {

using Fixture = vd::test::InstallationBuilder;

TEST(RegExport, TextFormOfAKeyTree) {
    Fixture inst;
    const RegKey app = Fixture::hklm("SOFTWARE\\App");
    // The value with the empty name is the key's default one, written as @ without quotes.
    inst.set(app, RegValue::sz("", "predeterminado"));
    inst.set(app, RegValue::sz("Ruta \"citada\"", "C:\\Program Files\\App"));
    // 42 is 0x2a, padded to eight digits in the text.
    inst.set(app, RegValue::dword("Cuenta", 42));
    // Expandable strings are written as UTF-16LE bytes with their terminator: "%A%" becomes
    // 25,00,41,00,25,00 and then 00,00.
    inst.set(subkey(app, "Sub"), RegValue::expand_sz("E", "%A%"));
    inst.set(subkey(app, "Sub"), RegValue::binary("B", {0xde, 0xad}));

    auto text = export_reg_text(inst.registry(), app);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\r\n"
              "@=\"predeterminado\"\r\n"
              "\"Ruta \\\"citada\\\"\"=\"C:\\\\Program Files\\\\App\"\r\n"
              "\"Cuenta\"=dword:0000002a\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App\\Sub]\r\n"
              "\"E\"=hex(2):25,00,41,00,25,00,00,00\r\n"
              "\"B\"=hex:de,ad\r\n"
              "\r\n");
}

TEST(RegExport, EveryValueComesBackByteForByte) {
    Fixture inst;
    const RegKey key = Fixture::hku("S-1-5-21-1-2\\Software\\Ñ");
    // The user's hive has to exist before anything is set beneath its SID.
    inst.add_user("S-1-5-21-1-2", "ana");
    const std::vector<std::string> multi{"a", "", "ç"};
    // Several of these would be changed by a quoted string or a plain number: text without a
    // terminator, an odd count of bytes, a surrogate with no partner, a dword of two bytes, and a
    // list with an empty string in the middle, where a reader could take it for the end.
    const std::vector<RegValue> values{
        RegValue::sz("plain", "Configuración"),
        RegValue::sz("line break", "a\r\nb"),
        {"unterminated", RegType::sz, {0x61, 0x00}},
        {"odd", RegType::sz, {0x61, 0x00, 0x00}},
        {"lone surrogate", RegType::sz, {0x00, 0xD8, 0x00, 0x00}},
        RegValue::multi_sz("multi", multi),
        RegValue::qword("q", 1),
        {"short dword", RegType::dword, {1, 2}},
        {"none", RegType::none, {}},
        {"type 0x1234", static_cast<RegType>(0x1234), {9}},
        RegValue::binary("long", std::vector<std::uint8_t>(200, 0xAB)),
    };
    for (const RegValue& v : values) inst.set(key, v);
    inst.set(subkey(key, "child"), RegValue::dword("d", 5));

    auto text = export_reg_text(inst.registry(), key);
    ASSERT_TRUE(text) << text.error().message;
    // Long hex lines are broken as the registry editor breaks them.
    EXPECT_THAT(*text, ::testing::HasSubstr(",\\\r\n  ab,"));

    const std::vector<std::uint8_t> file = reg_file_bytes(*text);
    ASSERT_GE(file.size(), 2u);
    // FF FE is the byte order mark of UTF-16LE.
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xFE);
    auto back_text = reg_file_text(file);
    ASSERT_TRUE(back_text);
    EXPECT_EQ(*back_text, *text);

    auto keys = parse_reg_text(*back_text);
    ASSERT_TRUE(keys) << keys.error().message;
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ(keys->at(0).path, "HKEY_USERS\\S-1-5-21-1-2\\Software\\Ñ");
    // Whole values are compared, so name, type, bytes and order must all survive.
    EXPECT_EQ(keys->at(0).values, values);
    EXPECT_EQ(keys->at(1).path, "HKEY_USERS\\S-1-5-21-1-2\\Software\\Ñ\\child");
    EXPECT_EQ(keys->at(1).values, std::vector<RegValue>{RegValue::dword("d", 5)});
}

TEST(RegExport, ReadingRefusesMalformedText) {
    // Each text breaks one rule: no header, the older header, a value before any key, an open
    // bracket, a dword with two digits instead of eight, a digit that is not hexadecimal, and an
    // open quote in a name.
    const std::vector<std::string> bad{
        "",
        "REGEDIT4\r\n\r\n[HKEY_USERS\\x]\r\n",
        "Windows Registry Editor Version 5.00\r\n\"a\"=\"b\"\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\x\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\x]\r\n\"a\"=dword:12\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\x]\r\n\"a\"=hex:1,zz\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\x]\r\n\"a=\"b\"\r\n",
    };
    for (const std::string& t : bad) {
        auto r = parse_reg_text(t);
        EXPECT_FALSE(r) << t;
        if (!r) {
            EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::invalid_format));
        }
    }
    // A minus before the key path removes the key, and a minus as the data removes the value; both
    // are kept as requests in the result.
    auto deletions = parse_reg_text("Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_USERS\\x]\r\n\r\n[HKEY_USERS\\y]\r\n\"v\"=-\r\n");
    ASSERT_TRUE(deletions);
    EXPECT_TRUE(deletions->at(0).remove);
    EXPECT_EQ(deletions->at(1).removed_values, std::vector<std::string>{"v"});
    // The bytes are a valid UTF-16LE "W", but without the byte order mark they are refused.
    EXPECT_FALSE(reg_file_text(std::vector<std::uint8_t>{'W', 0}));
}

}  // namespace
}  // namespace vd::platform
