/*
 * Pins the catalogue's rows, their order and texts, the exactness of the id lookup, and the
 * wildcard matching of single names. No test here touches the disk: the checks work on the static
 * table and on pairs of strings.
 */
#include "vd/clean/clean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vd::clean;

namespace {

// The texts are written out again here instead of being taken from the catalogue, so a changed
// word or a swapped row makes the test fail.
TEST(Catalogue, RowsInOrderWithTheirTexts) {
    // Here deep comes before min_age, the reverse of CleanCategoryDef, so rows cannot be copied
    // across unchanged.
    struct Row { std::string_view id, label, description; bool deep; std::uint64_t min_age; };
    const std::vector<Row> expected = {
        {"user_temp", "Archivos temporales del usuario",
         "Restos que los programas dejan en la carpeta Temp de cada usuario.", false, 3600},
        {"win_temp", "Archivos temporales de Windows", "Carpeta Temp del sistema (Windows\\Temp).", false, 3600},
        {"thumbnails", "Caché de miniaturas",
         "Miniaturas de imágenes y vídeos que Windows vuelve a generar. Si el Explorador las está usando, se "
         "respetan.",
         false, 0},
        {"recycle_bin", "Papelera de reciclaje",
         "Elimina definitivamente lo que hay en la papelera de todas las unidades. No se puede deshacer.", false, 0},
        {"browser_cache", "Caché de navegadores",
         "Caché de Chrome, Edge y Firefox. No toca contraseñas, cookies, historial ni marcadores.", true, 0},
        {"windows_update_cache", "Descargas de Windows Update",
         "Paquetes de actualización ya descargados (SoftwareDistribution\\Download). Windows los vuelve a bajar "
         "si hacen falta.",
         true, 3600},
        {"crash_dumps", "Volcados de errores",
         "Archivos de diagnóstico tras cierres inesperados (CrashDumps, Minidump y MEMORY.DMP).", true, 0},
    };
    const auto rows = clean_categories();
    // Ends the test on a size mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, expected[i].id);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(rows[i].description, expected[i].description);
        EXPECT_EQ(rows[i].is_deep, expected[i].deep);
        EXPECT_EQ(rows[i].min_age, expected[i].min_age);
        // Compares addresses: the lookup must return the catalogue's own row. It would also fail
        // if an earlier row had the same id.
        EXPECT_EQ(clean_category_by_id(expected[i].id), &rows[i]);
    }
    EXPECT_EQ(clean_category_by_id("recycle_bin")->keep_names.size(), 1u);
    // Three patterns for Chrome, three for Edge and one for Firefox.
    EXPECT_EQ(clean_category_by_id("browser_cache")->patterns.size(), 7u);
    // MEMORY.DMP has to be the last pattern of its row and match a file, while the row's other two
    // name folders.
    EXPECT_EQ(clean_category_by_id("crash_dumps")->patterns.back().pattern, "MEMORY.DMP");
    EXPECT_TRUE(clean_category_by_id("crash_dumps")->patterns.back().files_only);
}

TEST(Catalogue, LookupIsExact) {
    // Differences in case, a trailing space and a part of an id must all miss.
    for (std::string_view id : {"User_Temp", "user_temp ", "", "temp", "USER_TEMP"})
        EXPECT_EQ(clean_category_by_id(id), nullptr) << id;
}

// In "thumbcache_a.db.db" the text after "*" first fits the inner ".db", which leaves ".db" of the
// name over. The matcher then lets "*" take one more character at a time until the final ".db"
// fits and both strings end together.
TEST(NameMatching, WildcardsAndUnicodeCase) {
    struct Case { std::string_view pattern, name; bool match; };
    const std::vector<Case> cases = {
        {"thumbcache_*.db", "thumbcache_32.db", true},
        {"thumbcache_*.db", "THUMBCACHE_1024.DB", true},
        {"thumbcache_*.db", "thumbcache_.db", true},
        {"thumbcache_*.db", "thumbcache_32.db.bak", false},
        {"thumbcache_*.db", "iconcache_32.db", false},
        {"thumbcache_*.db", "thumbcache_a.db.db", true},  // backtracks to the last "*"
        {"*", "", true},
        {"*", "anything", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"CAFÉ*", "café.txt", true},     // non-ASCII letters fold too
        {"straße", "STRASSE", false},    // one-to-one case, as Windows compares
        {"i*", "\xC4\xB0x", false},      // İ is only itself to Windows
        {"\xC4\xB1*", "Ix", true},       // ...while ı upper-cases to I
        {"k*", "\xE2\x84\xAA" "elvin", false},  // the Kelvin sign has no upper case but itself
        {"σ*", "ΣΟΦΊΑ", true},
        {"*ς", "ΟΔΟΣ", true},
        {"a?c", "abc", false},           // "?" is no wildcard
        {"*", "bad\xFF", true},
        {"\xEF\xBF\xBD", "\xFF", true},  // an invalid byte reads as U+FFFD
    };
    // The pair is printed on failure, since all cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(name_matches(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

}  // namespace
