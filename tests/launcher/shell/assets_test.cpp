// The page's asset table as built into the program, and how requests find their files.
#include "launcher/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

namespace shell = tovrin_launcher::shell;

// The most the page may store, all files together.
constexpr std::size_t kBundleLimit = 235'942;

// The result has to be trimmed: `size` goes in as the capacity of the buffer and comes back as the
// number of bytes written. A failed encode is recorded but does not stop the calling test.
std::string compressed(std::string_view bytes) {
    // Brotli's bound holds for quality 2 and above, which the quality of 5 below meets. The extra
    // 16 bytes keep the buffer non-empty whatever the bound returns.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// The span borrows the string's bytes, so the string must outlive every entry built on it. This is
// why the tests keep their compressed data in named locals instead of passing temporaries.
std::span<const unsigned char> span_of(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// Builds a hash source as a content security policy writes it, single quotes included. The length
// is fixed: 8 characters for `'sha256-`, 44 of base64 for the 32 digest bytes and 1 closing quote
// make 53.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The encoder writes 44 characters and a terminating zero, so 64 bytes are enough and the
    // string built from the pointer below ends in the right place.
    unsigned char base64[64];
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

std::vector<std::string_view> paths(const shell::AssetTable& table) {
    std::vector<std::string_view> out;
    for (const auto& entry : table.entries) {
        out.push_back(entry.path);
    }
    return out;
}

} // namespace

TEST(PageAssets, HoldTheShellPageOneScriptOneStylesheetAndTheFiveFonts) {
    const auto& table = shell::page_assets();
    const auto all = paths(table);
    EXPECT_EQ(std::count(all.begin(), all.end(), "/index.html"), 1);
    const auto ending = [&](std::string_view ext) {
        return std::count_if(all.begin(), all.end(), [&](std::string_view p) { return p.ends_with(ext); });
    };
    EXPECT_EQ(ending(".js"), 1);
    EXPECT_EQ(ending(".css"), 1);
    EXPECT_EQ(ending(".woff2"), 5);
    // One page, one script, one stylesheet and five fonts add up to eight, so this total leaves no
    // room for a file of another kind, such as a source map.
    EXPECT_EQ(all.size(), 8u);
    EXPECT_LE(shell::stored_size(table), kBundleLimit);
}

TEST(PageAssets, ShellPageHasNoInlineScriptAndNamesOnlyItsOwnFiles) {
    const auto page = shell::lookup(shell::page_assets(), "/index.html");
    ASSERT_TRUE(page.has_value());
    // Visits each script element in turn; searching again from `at + 1` steps past the current
    // match. A page without script elements would pass through here unchecked.
    for (std::size_t at = page->find("<script"); at != std::string::npos;
         at = page->find("<script", at + 1)) {
        // The tag text runs from `<script` up to, but not including, its closing bracket.
        const auto tag = page->substr(at, page->find('>', at) - at);
        // The blank before `src` keeps an attribute such as `data-src` from counting.
        EXPECT_NE(tag.find(" src=\"/assets/"), std::string::npos) << tag;
        EXPECT_NE(page->find("</script>", at), std::string::npos);
        // The end tag has to begin right behind the bracket of the start tag: if that bracket is
        // at position 40, `</script>` must be at 41. Even a line break between them fails.
        EXPECT_EQ(page->find("</script>", at), page->find('>', at) + 1) << "the script element has content";
    }
    // These are plain text searches over the whole page, so an absolute address in a comment or a
    // meta tag fails as well.
    EXPECT_EQ(page->find("http:"), std::string::npos);
    EXPECT_EQ(page->find("https:"), std::string::npos);
    EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
}

TEST(PageAssets, EveryFileDecodesAndScriptsCarryTheirPolicyHash) {
    const auto& table = shell::page_assets();
    // Stops the test here because element 0 is read in the loop below.
    ASSERT_EQ(table.script_hashes.size(), 1u);
    for (const auto& entry : table.entries) {
        const auto bytes = shell::lookup(table, entry.path);
        ASSERT_TRUE(bytes.has_value()) << entry.path;
        // Every WOFF2 file begins with the signature `wOF2`, so this shows that the decoded bytes
        // are a font and not merely that decoding succeeded.
        if (entry.path.ends_with(".woff2")) {
            EXPECT_TRUE(bytes->starts_with("wOF2")) << entry.path;
            // Fonts are already compressed: they are stored at about their size.
            EXPECT_LE(entry.stored.size(), bytes->size() + 64) << entry.path;
        }
        if (entry.path.ends_with(".js")) {
            // The hash is taken over the decoded script, not over its stored, compressed form.
            EXPECT_EQ(sha256_source(*bytes), table.script_hashes[0]);
            EXPECT_EQ(table.script_hashes[0].size(), 53u);
        }
    }
}

TEST(PageAssets, RequestsFindTheirFileWithItsType) {
    const auto& table = shell::page_assets();
    std::string script;
    std::string style;
    // The script's and the stylesheet's names are read from the table, so renaming the built files
    // needs no change here.
    for (const auto& entry : table.entries) {
        if (entry.path.ends_with(".js")) {
            script = entry.path;
        } else if (entry.path.ends_with(".css")) {
            style = entry.path;
        }
    }
    const auto shell_page = shell::lookup(table, "/index.html");
    struct Case {
        std::string request;
        std::string served;
        std::string_view mime;
    };
    // `/index` lacks the extension, `/index.html/` has a slash too many, and `%69` is the letter
    // i. `/%2e%2e/etc/passwd` decodes to a path with `..` that no entry has, and `/a%` ends in an
    // incomplete escape; both must still be answered with the shell page.
    const std::vector<Case> cases{
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"/index", "/index.html", "text/html; charset=utf-8"},
        {"/index.html/", "/index.html", "text/html; charset=utf-8"},
        {"/%69ndex.html", "/index.html", "text/html; charset=utf-8"},
        {script, script, "text/javascript; charset=utf-8"},
        {style, style, "text/css; charset=utf-8"},
        // Whatever the table does not hold opens the shell page, also paths that look like files.
        {"/missing.js", "/index.html", "text/html; charset=utf-8"},
        {"/assets/", "/index.html", "text/html; charset=utf-8"},
        {"/assets/nothing.woff2", "/index.html", "text/html; charset=utf-8"},
        {"/%2e%2e/etc/passwd", "/index.html", "text/html; charset=utf-8"},
        {"/a%", "/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto served = shell::serve(table, c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->mime, c.mime) << c.request;
        // In these cases the flag is true exactly when the shell page is served, whatever the
        // request looked like.
        EXPECT_EQ(served->html, c.served == "/index.html") << c.request;
        EXPECT_EQ(served->bytes, *shell::lookup(table, c.served)) << c.request;
    }
}

TEST(PageAssets, FolderPagesAndDamagedStreams) {
    const std::string page = "<!DOCTYPE html><p>guide</p>";
    const std::string top = "<!DOCTYPE html><p>top</p>";
    const std::string good_guide = compressed(page);
    const std::string good_top = compressed(top);
    // Half of a valid stream: decoding starts normally but never reaches the end.
    const std::string damaged = good_guide.substr(0, good_guide.size() / 2);
    // A complete, valid stream followed by one stray byte.
    const std::string trailing = good_top + "x";
    const std::array entries{
        shell::AssetEntry{"/guide/index.html", span_of(good_guide)},
        shell::AssetEntry{"/broken.html", span_of(damaged)},
        shell::AssetEntry{"/extra.css", span_of(trailing)},
        shell::AssetEntry{"/index.html", span_of(good_top)},
    };
    const shell::AssetTable table{entries, {}};
    // The table has no `/guide` entry; the request is resolved to the index page of that folder,
    // with or without the final slash.
    EXPECT_EQ(shell::serve(table, "/guide")->bytes, page);
    EXPECT_EQ(shell::serve(table, "/guide/")->path, "/guide/index.html");
    // A stream that does not decode is a missing file.
    EXPECT_FALSE(shell::lookup(table, "/broken.html").has_value());
    // The whole stylesheet stream would decode, but the byte left over behind it is enough to
    // reject the file.
    EXPECT_FALSE(shell::lookup(table, "/extra.css").has_value());
    // Then the shell page stands in for it, as for any file the table does not hold.
    EXPECT_EQ(shell::serve(table, "/broken.html")->bytes, top);
    // Adding `.html` leads to an entry that exists but does not decode, so the search must not end
    // there.
    EXPECT_EQ(shell::serve(table, "/broken")->path, "/index.html");
    // The type follows the file that is served, not the extension that was requested.
    EXPECT_EQ(shell::serve(table, "/extra.css")->mime, "text/html; charset=utf-8");
}

TEST(PageAssets, WithoutAShellPageAnUnknownPathFails) {
    const std::string page = compressed("<!DOCTYPE html><p>guide</p>");
    const std::array entries{shell::AssetEntry{"/guide.html", span_of(page)}};
    const shell::AssetTable table{entries, {}};
    // Adding the extension works without a shell page; only the last resort is gone, so the two
    // requests below get no answer at all.
    EXPECT_EQ(shell::serve(table, "/guide")->path, "/guide.html");
    EXPECT_FALSE(shell::serve(table, "/").has_value());
    EXPECT_FALSE(shell::serve(table, "/missing.js").has_value());
}

TEST(PageAssets, PolicyAllowsOnlyThePageOwnOriginAndItsScript) {
    const auto& table = shell::page_assets();
    const auto policy = shell::content_security_policy(table);
    // The order counts, because the policy is compared as one string with `; ` between directives
    // and nothing after the last.
    const std::vector<std::string> directives{
        "default-src 'self'",
        "script-src 'self' " + std::string(table.script_hashes[0]),
        "style-src 'self' 'unsafe-inline'",
        "font-src 'self'",
        "img-src 'self' data:",
        "connect-src 'self'",
        "object-src 'none'",
        "base-uri 'self'",
        "frame-src 'none'",
    };
    std::string expected;
    for (const auto& d : directives) {
        expected += (expected.empty() ? "" : "; ") + d;
    }
    EXPECT_EQ(policy, expected);
    // The comparison above already covers this as long as the list stays as it is; this line still
    // fails if someone adds eval to both the policy and the list.
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}
