/*
 * Feeds text to the manifest reader and inspects the tree of values that comes back. A table runs
 * whole texts through ParseManifest, giving for each the expected success or refusal and, for
 * accepted texts, a check on the tree. Two further tests cover the process locale, which must be
 * put back before anything can fail, and ParseManifestValue, where the caller holds the cursor and
 * can see where reading stopped. The rows pin a reader that takes more than strict JSON, such as
 * hexadecimal numbers, a leading plus and unknown escapes, yet refuses trailing commas, NaN and
 * infinities.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

#include "app/ManifestJson.h"

namespace {

// Nested(3) gives "[[[]]]": the innermost array is empty, so the argument is exactly the number of
// array levels.
std::string Nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

// One row of the table below. Rows that expect a refusal carry nullptr as their check.
struct ReadCase {
    const char* name;
    // A std::string rather than a char pointer, so that a row can give its length in bytes, as the
    // raw bytes row does with 6: two quotes and four bytes between them.
    std::string text;
    bool ok;
    std::function<void(const ManifestValue&)> check;  // run on a successful read
};

TEST(ManifestJson, ReadsOrRefusesEachCase) {
    const ReadCase cases[] = {
        {"empty object", "{}", true, [](const ManifestValue& v) { EXPECT_EQ(v.type, kManifestObject); EXPECT_TRUE(v.members.empty()); }},
        {"empty object with spaces", "{ \t\r\n }", true, [](const ManifestValue& v) { EXPECT_EQ(v.type, kManifestObject); EXPECT_TRUE(v.members.empty()); }},
        {"empty array", "[]", true, [](const ManifestValue& v) { EXPECT_EQ(v.type, kManifestArray); EXPECT_TRUE(v.items.empty()); }},
        {"empty array with spaces", "[\n  ]", true, [](const ManifestValue& v) { EXPECT_EQ(v.type, kManifestArray); EXPECT_TRUE(v.items.empty()); }},
        {"comma before ]", "[1,2,]", false, nullptr},
        {"comma before }", "{\"a\":1,}", false, nullptr},
        {"key missing", "{,}", false, nullptr},
        {"colon missing", "{\"a\" 1}", false, nullptr},
        {"unclosed object", "{\"a\":1", false, nullptr},
        {"repeated key keeps both, first found", "{\"k\":1,\"x\":true,\"k\":2}", true,
         [](const ManifestValue& v) {
             // An ASSERT inside a check leaves only that lambda, so the remaining rows still run.
             ASSERT_EQ(v.members.size(), 3u);
             EXPECT_EQ(v.members[2].key, "k");
             EXPECT_EQ(v.members[2].value.number, 2.0);
             // The lookup returns the first of the repeated keys, so the value is 1, although the
             // 2 is still kept as the third member.
             const ManifestValue* k = FindManifestMember(v, "k");
             ASSERT_NE(k, nullptr);
             EXPECT_EQ(k->number, 1.0);
             // Keys are compared whole: neither a longer name that begins with "k" nor an empty
             // one may match.
             EXPECT_EQ(FindManifestMember(v, "kk"), nullptr);
             EXPECT_EQ(FindManifestMember(v, ""), nullptr);
         }},
        {"\\u00E9 as C3 A9", "\"caf\\u00E9\"", true, [](const ManifestValue& v) { EXPECT_EQ(v.text, "caf\xC3\xA9"); }},
        {"\\u0041 and \\u20aC", "\"\\u0041\\u20aC\"", true, [](const ManifestValue& v) { EXPECT_EQ(v.text, "A\xE2\x82\xAC"); }},
        {"surrogate pair as ??", "\"\\uD83D\\uDE00\"", true, [](const ManifestValue& v) { EXPECT_EQ(v.text, "??"); }},
        {"short \\u", "\"\\u00E\"", false, nullptr},
        {"bad hex in \\u", "\"\\u00G9\"", false, nullptr},
        {"simple escapes", "\"\\b\\f\\n\\r\\t\\\"\\\\\\/\\q\"", true,
         [](const ManifestValue& v) { EXPECT_EQ(v.text, std::string("\x08\x0C\n\r\t\"\\/q")); }},
        {"raw bytes pass unchanged", std::string("\"a\x01\xC3\xA9\"", 6), true,
         [](const ManifestValue& v) { EXPECT_EQ(v.text, std::string("a\x01\xC3\xA9", 4)); }},
        {"backslash last", "\"ab\\", false, nullptr},
        {"unclosed string", "\"abc", false, nullptr},
        {"32 nested arrays", Nested(32), true,
         [](const ManifestValue& v) {
             // Follows the first item down to the array that has none. The count starts at 1 for
             // the outermost array, so 31 steps give 32.
             const ManifestValue* p = &v;
             int depth = 1;
             while (!p->items.empty()) {
                 p = &p->items[0];
                 ++depth;
             }
             // 32 levels is the deepest accepted nesting. The next two rows go one further, once
             // with arrays alone and once with an object inside 32 arrays, so objects count
             // towards the same limit.
             EXPECT_EQ(depth, 32);
         }},
        {"33 nested arrays", Nested(33), false, nullptr},
        {"33 levels through objects", std::string(32, '[') + "{\"a\":1}" + std::string(32, ']'), false, nullptr},
        {"tru", "tru", false, nullptr},
        {"true false null", "[true,false,null]", true,
         [](const ManifestValue& v) {
             ASSERT_EQ(v.items.size(), 3u);
             EXPECT_EQ(v.items[0].type, kManifestBoolean);
             EXPECT_EQ(v.items[0].boolean, 1);
             EXPECT_EQ(v.items[1].boolean, 0);
             EXPECT_EQ(v.items[2].type, kManifestNull);
         }},
        {"numbers", "[1.5, -2e3, +7, 0x10, -0X1f, 1e-400, 0.1, 12345678901234567890]", true,
         [](const ManifestValue& v) {
             ASSERT_EQ(v.items.size(), 8u);
             EXPECT_EQ(v.items[0].number, 1.5);
             EXPECT_EQ(v.items[1].number, -2000.0);
             EXPECT_EQ(v.items[2].number, 7.0);
             EXPECT_EQ(v.items[3].number, 16.0);
             // The sign applies to the hexadecimal form too: 0X1f is 16 + 15 = 31, so the value is
             // -31.
             EXPECT_EQ(v.items[4].number, -31.0);
             // 1e-400 is too small for a double and reads as zero, whereas 1e999 further down is
             // too large and is refused.
             EXPECT_EQ(v.items[5].number, 0.0);
             EXPECT_EQ(v.items[6].number, 0.1);
             // The literal has more digits than a double holds. Both sides round to the nearest
             // double, so the exact comparison works.
             EXPECT_EQ(v.items[7].number, 12345678901234567890.0);
         }},
        {"a minus sign alone", "[-]", false, nullptr},
        {"nan", "nan", false, nullptr},
        {"NaN in an array", "[NaN]", false, nullptr},
        {"inf", "inf", false, nullptr},
        {"-Infinity", "-Infinity", false, nullptr},
        {"1e999", "1e999", false, nullptr},
        {"not a value", "@", false, nullptr},
        {"only spaces", "   ", false, nullptr},
        {"empty text", "", false, nullptr},
        {"text after the value is not read", "{\"a\":1} trailing", true,
         [](const ManifestValue& v) { EXPECT_EQ(FindManifestMember(v, "a")->number, 1.0); }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh value for each row, so nothing from the previous text can satisfy a check.
        ManifestValue value;
        EXPECT_EQ(ParseManifest(c.text, value), c.ok);
        if (c.ok && c.check) c.check(value);
    }
}

TEST(ManifestJson, NumbersIgnoreTheProgramLocale) {
    // A null locale only asks for the current one. The returned text belongs to the C library and
    // may change with the next setlocale call, hence the copy.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // German writes decimals with a comma, so a number reader that follows the locale would stop
    // at the point and turn 1.5 into 1.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    ManifestValue value;
    const bool ok = ParseManifest("{\"schemaVersion\": 1.5}", value);
    // The locale holds for the whole process and a failed ASSERT returns at once, so it is
    // restored before the first check.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(ok);
    const ManifestValue* number = FindManifestMember(value, "schemaVersion");
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->type, kManifestNumber);
    EXPECT_EQ(number->number, 1.5);
}

TEST(ManifestJson, CursorStopsAfterTheValueAndKeepsMemberOrder) {
    const std::string text = "{\"b\":[1,{\"c\":\"d\"}],\"a\":\"x\"}  ,rest";
    // The cursor points into text, which must therefore outlive it; its last field is the starting
    // depth.
    ManifestCursor cursor{text.c_str(), text.c_str() + text.size(), 0};
    ManifestValue value;
    ASSERT_TRUE(ParseManifestValue(cursor, value));
    // Reading ends right behind the closing brace, with the spaces left unread. The comparison can
    // take the rest as a C string because c_str() ends in a zero byte.
    EXPECT_EQ(std::string(cursor.next), "  ,rest");
    // The levels entered on the way down have been counted off again, so the cursor could go on to
    // another value.
    EXPECT_EQ(cursor.depth, 0);
    ASSERT_EQ(value.members.size(), 2u);
    // Members keep the order of the text and are not sorted: "b" was written first.
    EXPECT_EQ(value.members[0].key, "b");
    EXPECT_EQ(value.members[1].key, "a");
    const ManifestValue* inner = FindManifestMember(value.members[0].value.items[1], "c");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->text, "d");
    EXPECT_EQ(FindManifestMember(value.members[0].value, "c"), nullptr);  // an array has no members
}

}  // namespace
