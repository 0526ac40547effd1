/*
 * Pins the exact wording of the reader's error messages, for unknown variant names and for JSON
 * values of the wrong type. The texts are compared whole, so a change in punctuation or quoting
 * fails here.
 */
#include "core/wire/reader_error.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace tovrin_core::wire;

TEST(ReaderErrorTest, UnknownVariantListsTheExpectedNames) {
    const std::array<std::string_view, 3> three{"a", "b", "c"};
    const std::array<std::string_view, 2> two{"a", "b"};
    const std::array<std::string_view, 1> one{"a"};
    // The wording depends on the number of names: three are listed after "one of", two are joined
    // by "or", and one stands alone.
    EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("", {}), "unknown variant ``, there are no variants");
}

TEST(ReaderErrorTest, InvalidTypeNamesTheJsonKind) {
    const std::pair<nlohmann::json, std::string> cases[] = {
        {nullptr, "invalid type: null, expected a string"},
        {true, "invalid type: boolean `true`, expected a string"},
        {false, "invalid type: boolean `false`, expected a string"},
        {5, "invalid type: integer `5`, expected a string"},
        {-3, "invalid type: integer `-3`, expected a string"},
        {18446744073709551615ull, "invalid type: integer `18446744073709551615`, expected a string"},
        {1.5, "invalid type: floating point `1.5`, expected a string"},
        {nlohmann::json::array({1}), "invalid type: sequence, expected a string"},
        {nlohmann::json::object(), "invalid type: map, expected a string"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(invalid_json_type(value), expected);
        // The same value is converted to the ordered JSON type, whose message must not differ.
        EXPECT_EQ(invalid_json_type(nlohmann::ordered_json(value)), expected);
    }
    // The second argument replaces the default "a string" as the expectation, and a quote inside
    // the offending string is shown escaped.
    EXPECT_EQ(invalid_json_type(nlohmann::json("a\"b"), "a boolean"),
              R"(invalid type: string "a\"b", expected a boolean)");
}

} // namespace
