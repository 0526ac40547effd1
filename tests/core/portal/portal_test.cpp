/*
 * These tests pin down the portal languages: their order, codes, names and doc texts, and the
 * conversions from plain text and JSON. Reading gives either a language or an error message, and
 * the messages are compared word for word. Writing a language to JSON and reading it back must
 * give the same language.
 */
#include "core/portal/portal.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_core::portal;

// Starts with the backtick that closes the rejected text, so a test puts "unknown variant `" and
// that text in front of it.
constexpr std::string_view kUnknownTail =
    "`, expected one of `bg`, `cs`, `de`, `el`, `en`, `es`, `fr`, `hu`, "
    "`it`, `pl`, `pt`, `ro`, `ru`, `sk`, `tr`";

TEST(LangTest, CodesDocsAndOrder) {
    // Both lists follow the order of all_langs and need one entry for each language, since the
    // loop takes its bound from all_langs and uses the same index for all three.
    const std::string_view codes[] = {"bg", "cs", "de", "el", "en", "es", "fr", "hu",
                                      "it", "pl", "pt", "ro", "ru", "sk", "tr"};
    const std::string_view docs[] = {" Bulgarian.",  " Czech.",    " German.",    " Greek.",   " English.",
                                     " Spanish.",    " French.",   " Hungarian.", " Italian.", " Polish.",
                                     " Portuguese.", " Romanian.", " Russian.",   " Slovak.",  " Turkish."};
    for (std::size_t i = 0; i < all_langs.size(); ++i) {
        const Lang lang = all_langs[i];
        EXPECT_EQ(static_cast<std::size_t>(lang), i);
        EXPECT_EQ(lang_code(lang), codes[i]);
        EXPECT_EQ(variant_doc(lang), docs[i]);
        EXPECT_EQ(lang_from_code(codes[i]), lang);
        // The variant name is the code with a capital.
        std::string upper(codes[i]);
        // For "bg" this is 'b' - 'a' + 'A', which is 'B', giving "Bg".
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_EQ(variant_name(lang), upper);
    }
    EXPECT_EQ(kDefaultLang, Lang::En);
    EXPECT_EQ(kLangTable.type_name(), "Lang");
    EXPECT_EQ(kLangTable.module_path(), "tovrin_core::portal");
    EXPECT_EQ(kLangTable.doc(),
              " A portal language: the path prefix of every page and the game's\n `-language`.\n\n"
              " RE: the launcher page's language picker (`/<code>/launcher/welcome`).");
    // The length counts the line breaks and leading blanks: 65 + 13 for the first two lines, 2 for
    // the breaks, and 70 for the last line.
    EXPECT_EQ(kLangTable.doc().size(), 150u);
}

TEST(LangTest, OnlyTheExactCodesAreLanguages) {
    // Matching is exact: case, surrounding blanks and region suffixes all make a text unknown, and
    // the error repeats it unchanged.
    for (const std::string_view text : {"EN", "En", "en-US", "en_GB", "", " en", "en ", "english", "pt-BR"}) {
        const auto lang = lang_from_code(text);
        ASSERT_FALSE(lang.has_value()) << text;
        EXPECT_EQ(lang.error(), "unknown variant `" + std::string(text) + std::string(kUnknownTail));
    }
}

TEST(LangTest, JsonWritesAndReadsTheCode) {
    for (const Lang lang : all_langs) {
        const nlohmann::json json = lang;
        EXPECT_EQ(json, nlohmann::json(std::string(lang_code(lang))));
        EXPECT_EQ(lang_from_json(json), lang);
        // The ordered JSON type is a separate template instance, so it needs its own check.
        EXPECT_EQ(lang_from_json(nlohmann::ordered_json(lang)), lang);
    }
    EXPECT_EQ(lang_from_json(nlohmann::json("PT")).error(),
              "unknown variant `PT" + std::string(kUnknownTail));
    // A value that is not a string gets a type error instead, which names what was found.
    EXPECT_EQ(lang_from_json(nlohmann::json(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(lang_from_json(nlohmann::json(4)).error(), "invalid type: integer `4`, expected a string");
    // A missing member reads as nothing at all: the settings reader decides; here it is not a language.
    const nlohmann::json settings = nlohmann::json::object();
    // The absent member is replaced by a null JSON value, which is refused like the explicit null
    // above.
    EXPECT_FALSE(lang_from_json(settings.value("lang", nlohmann::json())).has_value());
}

} // namespace
