// The closed error template: built only from its cases, matched by case, compared by value, shown by the
// type's own text; and the file error's text.
#include "core/error/closed.hpp"
#include "core/error/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

namespace {

using tovrin_core::error::Closed;
using tovrin_core::error::Overloaded;

struct ReadErrorCases {
    struct Short {
        std::size_t len;
        friend bool operator==(const Short&, const Short&) = default;
    };
    struct Magic {
        friend bool operator==(const Magic&, const Magic&) = default;
    };
    using Value = std::variant<Short, Magic>;
};

struct ReadError : Closed<ReadError, ReadErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const {
        return std::visit(Overloaded{
                              [](const Short& e) { return std::to_string(e.len) + " bytes is too short"; },
                              [](const Magic&) { return std::string("bad magic"); },
                          },
                          value);
    }
};

// Only the exact cases make an error: not a value one of them could be built from, not another error.
static_assert(std::is_convertible_v<ReadError::Short, ReadError>);
static_assert(std::is_convertible_v<const ReadError::Magic&, ReadError>);
static_assert(!std::is_constructible_v<ReadError, std::size_t>);
static_assert(!std::is_constructible_v<ReadError, std::string>);
static_assert(!std::is_aggregate_v<ReadError>);

TEST(ClosedError, IsBuiltFromACaseAndMatchedByCase) {
    const auto fail = []() -> std::expected<int, ReadError> { return std::unexpected(ReadError::Short{3}); };
    const auto result = fail();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<ReadError::Short>());
    EXPECT_FALSE(result.error().is<ReadError::Magic>());
    ASSERT_NE(result.error().get_if<ReadError::Short>(), nullptr);
    EXPECT_EQ(result.error().get_if<ReadError::Short>()->len, 3u);
    EXPECT_EQ(result.error().get_if<ReadError::Magic>(), nullptr);
    EXPECT_EQ(result.error().display(), "3 bytes is too short");
    EXPECT_EQ(ReadError(ReadError::Magic{}).display(), "bad magic");
}

TEST(ClosedError, EqualOnlyWithTheSameCaseAndTheSameValues) {
    const ReadError three = ReadError::Short{3};
    EXPECT_EQ(three, ReadError(ReadError::Short{3}));
    EXPECT_NE(three, ReadError(ReadError::Short{4}));
    EXPECT_NE(three, ReadError(ReadError::Magic{}));
    EXPECT_EQ(ReadError(ReadError::Magic{}), ReadError(ReadError::Magic{}));
    // A case compares with an error as that error.
    EXPECT_TRUE(three == ReadError::Short{3});
}

TEST(FileError, ShowsThePathLossilyThenTheError) {
    using tovrin_core::error::FileError;
    using tovrin_core::error::IoError;
    EXPECT_EQ((FileError{"/srv/\xFF.nbd", IoError::from_errno(ENOENT)}).display(),
              "/srv/\xEF\xBF\xBD.nbd: No such file or directory (os error 2)");
    EXPECT_EQ((FileError{"a", IoError::other("path holds NUL")}).display(), "a: path holds NUL");
}

} // namespace
