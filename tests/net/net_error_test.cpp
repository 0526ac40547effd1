/*
 * Checks the text, the command kind and the retry decision for each NetError variant, then the MD5
 * helpers whose digests and errors appear in those texts. The first test runs three functions over
 * one table of errors and counts the variants it meets, so the table can't fall behind the type.
 * Two more tests cover how a request's causes are joined and how errors convert and compare. The
 * MD5 tests start from published results and then check display and parsing against each other.
 * Texts are compared whole, so a change in wording fails here.
 */
#include "net/net_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

using namespace tovrin_net;

// Builds a digest whose bytes count up from first, so no two are equal and a swapped or dropped
// byte shows in the hex text. Starting at 0xf0 ends exactly at 0xff without wrapping.
Md5Digest digest_of_bytes(std::uint8_t first) {
    Md5Digest d;
    for (std::size_t i = 0; i < d.bytes.size(); ++i) {
        d.bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return d;
}

// One row of the table: an error and what display(), command_kind() and is_retryable() must give
// for it.
struct DisplayCase {
    NetError error;
    std::string text;
    CommandKind kind;
    bool retried;
};

TEST(NetErrorTest, EveryVariantDisplaysItsText) {
    const Md5Digest zero_based = digest_of_bytes(0x00); // 000102...0f
    const Md5Digest high = digest_of_bytes(0xf0);       // f0f1...ff
    const std::string zero_hex = "000102030405060708090a0b0c0d0e0f";
    const std::string high_hex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    const std::array<std::uint8_t, 4> container_magic{0x5f, 0x5f, 0x5a, 0x4e};
    constexpr auto N = CommandKind::Network;
    constexpr auto L = CommandKind::Local;

    // Many rows sit at the edge of a rule. Status is retried at 408, 429, 500 and 503 but not at
    // 404, 499 or 200, so the server range begins between 499 and 500. Path lengths 0 and 221 lie
    // just outside 1..=220. A wrong checksum or a damaged container is retried, while a bad table
    // of contents, record, manifest or page isn't. Quoted values are escaped, so a tab shows as
    // \t, and a path byte that isn't valid UTF-8, such as 0xFF, becomes the three bytes of the
    // replacement character.
    const DisplayCase cases[] = {
        // Request
        {NetError::Request{"https://cdn.example/a", {"error sending request", {"connection refused"}}},
         "request to https://cdn.example/a failed: error sending request: connection refused", N, true},
        {NetError::Request{"portal client", {"builder error", {}}},
         "request to portal client failed: builder error", N, true},
        // Status
        {NetError::Status{"https://cdn.example/a", 404}, "https://cdn.example/a answered HTTP 404", N, false},
        {NetError::Status{"https://cdn.example/a", 408}, "https://cdn.example/a answered HTTP 408", N, true},
        {NetError::Status{"https://cdn.example/a", 429}, "https://cdn.example/a answered HTTP 429", N, true},
        {NetError::Status{"https://cdn.example/a", 499}, "https://cdn.example/a answered HTTP 499", N, false},
        {NetError::Status{"https://cdn.example/a", 500}, "https://cdn.example/a answered HTTP 500", N, true},
        {NetError::Status{"https://cdn.example/a", 503}, "https://cdn.example/a answered HTTP 503", N, true},
        {NetError::Status{"https://cdn.example/a", 200}, "https://cdn.example/a answered HTTP 200", N, false},
        // TooLarge
        {NetError::TooLarge{"https://cdn.example/big"},
         "https://cdn.example/big sent more data than any game file holds", N, false},
        // Md5Mismatch: actual first, then expected
        {NetError::Md5Mismatch{"https://cdn.example/f", zero_based, high},
         "https://cdn.example/f: MD5 " + high_hex + " does not match " + zero_hex, N, true},
        // Container and every ContainerError
        {NetError::Container{"a.nbd", ContainerError::Short{5}},
         "a.nbd: 5-byte input is shorter than the container header", N, true},
        {NetError::Container{"a.nbd", ContainerError::Magic{{0x00, 0x01, 0x02, 0x03}, container_magic}},
         "a.nbd: bad magic [00, 01, 02, 03], expected [5f, 5f, 5a, 4e]", N, true},
        {NetError::Container{"a.nbd", ContainerError::TooLarge{300000000}},
         "a.nbd: declared size 300000000 exceeds the 268435456-byte cap", N, true},
        {NetError::Container{"a.nbd", ContainerError::Corrupt{"data error"}},
         "a.nbd: corrupt stream: data error", N, true},
        {NetError::Container{"app64.n3app.nz2", ContainerError::SizeMismatch{10, 12}},
         "app64.n3app.nz2: unpacked 10 bytes, header declared 12", N, true},
        // Toc and every TocError (with every PathError)
        {NetError::Toc{"__toc", TocError::NotUtf8{}}, "__toc: table of contents is not UTF-8", N, false},
        {NetError::Toc{"__toc", TocError::Format{3}}, "__toc: line 3: expected `path|kind|md5`", N, false},
        {NetError::Toc{"__toc", TocError::Kind{"x\ty\"", 4}}, R"(__toc: line 4: unknown entry kind "x\ty\"")",
         N, false},
        {NetError::Toc{"a/__toc", TocError::Path{PathError::Length{0}, 2}},
         "a/__toc: line 2: path length 0 is outside 1..=220", N, false},
        {NetError::Toc{"__toc", TocError::Path{PathError::Length{221}, 1}},
         "__toc: line 1: path length 221 is outside 1..=220", N, false},
        {NetError::Toc{"__toc", TocError::Path{PathError::ForbiddenByte{"a,b", 0x2c}, 5}},
         R"(__toc: line 5: path "a,b" holds the forbidden byte 0x2c)", N, false},
        {NetError::Toc{"__toc", TocError::Path{PathError::ForbiddenByte{"a\rb", 0x0d}, 6}},
         R"(__toc: line 6: path "a\rb" holds the forbidden byte 0x0d)", N, false},
        {NetError::Toc{"__toc", TocError::Path{PathError::Segment{"a//b"}, 7}},
         R"(__toc: line 7: path "a//b" has an empty, '.' or '..' segment)", N, false},
        {NetError::Toc{"__toc", TocError::Path{PathError::Device{"Nul.dat"}, 8}},
         R"(__toc: line 8: path "Nul.dat" names a Windows device)", N, false},
        {NetError::Toc{"__toc", TocError::Md5{Md5Error::of("xyz"), 9}},
         R"(__toc: line 9: not an MD5 digest (32 hex digits): "xyz")", N, false},
        // Record and every RecordError
        {NetError::Record{"bundles_a.nbi", RecordError::Truncated{12}}, "bundles_a.nbi: truncated at byte 12",
         N, false},
        {NetError::Record{"bundles_a.nbi", RecordError::Magic{}}, "bundles_a.nbi: bad magic or version", N,
         false},
        {NetError::Record{"a.nbd", RecordError::Field{PathError{PathError::Segment{"/x"}}.display()}},
         R"(a.nbd: invalid field: path "/x" has an empty, '.' or '..' segment)", N, false},
        // Manifest and every ManifestError
        {NetError::Manifest{ManifestError::Xml{"unexpected end of data"}},
         "gamemanifest.xml: unexpected end of data", N, false},
        {NetError::Manifest{ManifestError::UnsafeName{"../x\n"}},
         R"(gamemanifest.xml: unsafe archive name "../x\n")", N, false},
        {NetError::Manifest{ManifestError::Digest{Md5Error::of("q").display()}},
         R"(gamemanifest.xml: not an MD5 digest (32 hex digits): "q")", N, false},
        {NetError::Manifest{ManifestError::NoClientArchive{}}, "gamemanifest.xml lists no app64.n3app.nz2", N,
         false},
        // Page and every PageError and ArgError
        {NetError::Page{PageError::NoLoginForm{}}, "the launcher page has no login form", N, false},
        {NetError::Page{PageError::InvalidLink{"ftp://x"}}, "the page links to an invalid URL: ftp://x", N,
         false},
        {NetError::Page{PageError::NoWorlds{}}, "the welcome page lists no worlds", N, false},
        {NetError::Page{PageError::NoCommandLine{}}, "the play page holds no game command line", N, false},
        {NetError::Page{PageError::Arg{ArgError::Stray{}}}, "stray value without an argument name", N, false},
        {NetError::Page{PageError::Arg{ArgError::Missing{"sid"}}}, "the play page gave no -sid", N, false},
        {NetError::Page{PageError::Arg{ArgError::Invalid{"sid"}}}, "the play page gave an invalid -sid", N,
         false},
        // The portal's and the launcher's own texts
        {NetError::Refused{"wrong username or password"}, "wrong username or password",
         CommandKind::LoginRefused, false},
        {NetError::Captcha{}, "Drakensang wants a captcha for this login; sign in again to solve it", N,
         false},
        {NetError::SessionExpired{}, "the session expired, log in again", N, false},
        {NetError::Unexpected{"CDN without a connection"},
         "the portal answered with an unexpected page: CDN without a connection", N, false},
        {NetError::UnknownWorld{"w1.example"}, "unknown world w1.example", N, false},
        {NetError::RootKey{}, "the portal's root key is invalid", N, false},
        {NetError::Io{"/srv/game/a b.nbd", tovrin_core::error::IoError::from_errno(ENOENT)},
         "/srv/game/a b.nbd: No such file or directory (os error 2)", L, false},
        {NetError::Io{std::filesystem::path("/srv/\xFF.nbd"),
                      tovrin_core::error::IoError::other("path holds NUL")},
         "/srv/\xEF\xBF\xBD.nbd: path holds NUL", L, false},
        {NetError::Background{"the job panicked"}, "background task failed: the job panicked", L, false},
        {NetError::Local{"no content mirror is usable"}, "no content mirror is usable", L, false},
    };

    // Holds variant indexes, so repeated rows of one variant count once: the seven Status rows add
    // a single entry.
    std::set<std::size_t> variants;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        // The text is streamed into this check and the next because the compared values alone
        // wouldn't tell which row failed.
        EXPECT_EQ(command_kind(c.error), c.kind) << c.text;
        EXPECT_EQ(is_retryable(c.error), c.retried) << c.text;
        variants.insert(c.error.value.index());
    }
    // The table must keep a row for every variant when one is added.
    EXPECT_EQ(variants.size(), std::variant_size_v<NetError::Value>);
    // The literal makes a new variant fail here even if a row came with it, which brings its kind
    // and retry columns to attention.
    EXPECT_EQ(std::variant_size_v<NetError::Value>, 18u);
}

// The rule these rows fix: begin with the main text, then append each cause after ": " unless it
// is empty or already contained in what came before. For X with the causes a, empty and a, the
// first a is appended, the empty one is skipped and the second a is found again, giving "X: a". An
// empty main text still gets its separator, hence ": a".
TEST(NetErrorTest, RequestChainShowsEveryDistinctTextOnceInCauseOrder) {
    const std::pair<RequestError, std::string> cases[] = {
        {{"X", {"a", "", "a"}}, "X: a"},
        {{"X contains a", {"a", "", "a"}}, "X contains a"},
        {{"X", {}}, "X"},
        {{"X", {"b", "c"}}, "X: b: c"},
        // A cause already inside an earlier cause's text is not repeated either.
        {{"X", {"connection refused (os error 111)", "connection refused"}},
         "X: connection refused (os error 111)"},
        {{"", {"a"}}, ": a"},
    };
    for (const auto& [source, chain] : cases) {
        // The prefix itself contains an a, in the word failed, yet "X: a" is still expected:
        // repeats are looked for in the chain alone, not in the finished message.
        EXPECT_EQ(NetError(NetError::Request{"u", source}).display(), "request to u failed: " + chain);
    }
}

TEST(NetErrorTest, ErrorsAreBuiltFromCasesAndMatched) {
    const auto fail = []() -> std::expected<int, NetError> {
        return std::unexpected(NetError::Status{"u", 503});
    };
    const auto result = fail();
    // Both assertions have to stop the test on failure, because error() may not be read while a
    // value is held and get_if's pointer is dereferenced below.
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<NetError::Status>());
    EXPECT_EQ(result.error().get_if<NetError::Status>()->status, 503);
    EXPECT_EQ(result.error().get_if<NetError::Local>(), nullptr);
    EXPECT_EQ(result.error(), NetError(NetError::Status{"u", 503}));
    EXPECT_NE(result.error(), NetError(NetError::Status{"u", 504}));
    // Some cases wrap a plain number, as ContainerError::Short does, so these compile-time checks
    // keep a bare integer from silently becoming an error.
    static_assert(!std::is_convertible_v<int, NetError>);
    static_assert(!std::is_convertible_v<std::size_t, ContainerError>);
}

TEST(Md5Test, DigestsOfKnownInputs) {
    // Well-known results tie the code to the algorithm itself; empty input is valid and has a
    // digest of its own.
    EXPECT_EQ(md5_display(md5_digest("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_display(md5_digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_display(md5_digest("The quick brown fox jumps over the lazy dog")),
              "9e107d9d372bb6826bd81d3542a419d6");
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    EXPECT_EQ(md5_digest(bytes), md5_digest("abc"));
}

TEST(Md5Test, HashingInPiecesEqualsHashingAtOnce) {
    std::string large;
    for (int i = 0; i < 100000; ++i) {
        // Narrowing keeps the low eight bits, and as 7 shares no factor with 256, each run of 256
        // steps yields every byte value once.
        large.push_back(static_cast<char>(i * 7));
    }
    Md5Hasher hasher;
    // MD5 works on 64-byte blocks and 4093 isn't a multiple of 64, so pieces end inside a block
    // and the hasher has to carry the rest over. 24 full pieces make 98232 bytes, and substr
    // clamps the last one to 1768.
    for (std::size_t at = 0; at < large.size(); at += 4093) {
        hasher.update(std::string_view(large).substr(at, 4093));
    }
    // A default string_view has a null pointer and length zero; it must leave the digest
    // unchanged.
    hasher.update(std::string_view());
    EXPECT_EQ(hasher.finish(), md5_digest(large));
    // The hasher starts over after finishing.
    hasher.update("abc");
    EXPECT_EQ(md5_display(hasher.finish()), "900150983cd24fb0d6963f7d28e17f72");
    // Moved right after finishing, so it must start clean. Text a and bytes bc then feed one state
    // and give the digest of abc.
    Md5Hasher moved = std::move(hasher);
    moved.update("a");
    moved.update(std::vector<std::uint8_t>{'b', 'c'});
    EXPECT_EQ(md5_display(moved.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, DisplayKeepsLeadingZeros) {
    // All bytes are zero here, and each must still print as two digits, or the text would fall
    // short of the 32 that parsing demands.
    const std::string text = md5_display(Md5Digest{});
    EXPECT_EQ(text, std::string(32, '0'));
    EXPECT_EQ(md5_display(digest_of_bytes(0x00)), "000102030405060708090a0b0c0d0e0f");
}

TEST(Md5Test, ParseAcceptsBothCasesAndRoundTrips) {
    const auto lower = parse_md5_hex("9e107d9d372bb6826bd81d3542a419d6");
    const auto upper = parse_md5_hex("9E107D9D372BB6826BD81D3542A419D6");
    const auto mixed = parse_md5_hex("9e107D9d372bB6826bd81d3542A419d6");
    ASSERT_TRUE(lower && upper && mixed);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ(*lower, md5_digest("The quick brown fox jumps over the lazy dog"));
    EXPECT_EQ(parse_md5_hex(md5_display(digest_of_bytes(0xf0))), digest_of_bytes(0xf0));
}

TEST(Md5Test, ParseRejectsAnythingElse) {
    const std::string digits = "9e107d9d372bb6826bd81d3542a419d6";
    // Near misses around exactly 32 hex digits. Four of them are 32 bytes long and fail on content
    // alone: a leading space, a 0x prefix, a closing g and a two-byte character after 30 digits.
    // The others have 0, 31, 33 or 34 characters.
    const std::string rejected[] = {
        digits.substr(0, 31),
        digits + "0",
        " " + digits.substr(0, 31),
        " " + digits,
        "0x" + digits.substr(0, 30),
        "0x" + digits,
        digits.substr(0, 31) + "g",
        "",
        digits.substr(0, 30) + "\xC3\xA9", // 32 bytes, one of them not a digit
    };
    for (const auto& text : rejected) {
        const auto parsed = parse_md5_hex(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The longest entry has 34 characters, below the forty that an error keeps, so the whole
        // text is expected back.
        EXPECT_EQ(parsed.error().display(), "not an MD5 digest (32 hex digits): \"" + text + "\"");
    }
}

TEST(Md5Test, ErrorShowsOnlyTheFirstFortyCharactersQuoted) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred.push_back(static_cast<char>('a' + i % 26));
    }
    const auto parsed = parse_md5_hex(hundred);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text, hundred.substr(0, 40));
    EXPECT_EQ(parsed.error().display(),
              "not an MD5 digest (32 hex digits): \"" + hundred.substr(0, 40) + "\"");

    // Characters, not bytes: forty two-byte characters are kept whole.
    std::string accents;
    for (int i = 0; i < 50; ++i) {
        accents += "\xC3\xA9";
    }
    // Fifty accents take 100 bytes. Cutting at forty characters keeps 80 of them; a cut at forty
    // bytes would keep 40.
    EXPECT_EQ(Md5Error::of(accents).text.size(), 80u);
    EXPECT_EQ(Md5Error::of("a\"\tb").display(), R"(not an MD5 digest (32 hex digits): "a\"\tb")");
}

} // namespace
