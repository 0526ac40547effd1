/*
 * Checks that each scope keeps its index, wire name and JSON form in step in both directions, and
 * that inexact names or non-string JSON give a readable error.
 */
#include "core/scope/scope.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_core::scope;

TEST(Scope, WireNamesInIndexOrderReadBack) {
    const std::string_view names[] = {"required", "full", "complete"};
    // `names` is matched to `all_scopes` by position, so a new scope needs its name added here
    // too, or the loop reads past the array.
    for (std::size_t i = 0; i < all_scopes.size(); ++i) {
        EXPECT_EQ(index(all_scopes[i]), i);
        EXPECT_EQ(name(all_scopes[i]), names[i]);
        EXPECT_EQ(scope_from_name(names[i]), all_scopes[i]);
        nlohmann::ordered_json json = all_scopes[i];
        EXPECT_EQ(json, names[i]);
        EXPECT_EQ(scope_from_json(json), all_scopes[i]);
    }
    EXPECT_EQ(kDefaultScope, Scope::Full);
}

TEST(Scope, OnlyExactNamesRead) {
    for (const std::string_view text : {"Full", "FULL", " full", "all", ""}) {
        const auto read = scope_from_name(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), "unknown variant `" + std::string(text) +
                                    "`, expected one of `required`, `full`, `complete`");
    }
    EXPECT_EQ(scope_from_json(nlohmann::json(2)).error(), "invalid type: integer `2`, expected a string");
}

} // namespace
