// portal_get_text and fetch_portal_file against the local HTTPS server, and the charset decoding of bodies.
#include "core/log/log.hpp"
#include "net/http/http.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_core::portal::Lang;
using tovrin_test::HttpsServer;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
namespace tlog = tovrin_core::log;

namespace {

// Runs portal requests through the real client against a local HTTPS server and compares the
// answer, the requests the server counted and the waits the clock recorded. The members depend on
// each other in declaration order: the network wraps the server, the services take their network
// part from it and the manual clock beside it, and the client is built from the runtime and those
// services. Moving one above what it uses would read an unbuilt member. A test sets its replies
// first, then sends through get() or page().
class PortalFetchTest : public ::testing::Test {
  protected:
    Runtime rt{2};
    HttpsServer server;
    ScopedTestNetwork net{server};
    std::shared_ptr<tovrin_test::ManualClock> clock = std::make_shared<tovrin_test::ManualClock>(true);
    // Only the clock is replaced. The test keeps its own shared pointer to it, so the back-off
    // waits the services asked for can be read afterwards through sleeps().
    services::Services services = [this] {
        services::Services s = net.services();
        s.clock = clock;
        return s;
    }();
    PortalClient portal = [this] {
        auto p = build_portal_client(rt.executor(), Environment::Production, Lang::En, services);
        EXPECT_TRUE(p.has_value());
        return *p;
    }();

    // Two results are nested here: value() opens the one block_on gives, and the inner one, a page
    // or a NetError, goes back to the test to inspect.
    std::expected<PortalPage, NetError> page(RequestBuilder request) {
        return block_on(rt.executor(), portal_get_text(std::move(request), services)).value();
    }
    // The path is appended as it stands, so a query or fragment in it becomes part of the
    // requested URL.
    std::expected<PortalPage, NetError> get(const std::string& path) {
        return page(portal.client->get("https://www.drakensang.com" + path));
    }
};

TEST_F(PortalFetchTest, AGetIsRetriedWithALinearBackOff) {
    tovrin_test::ScopedCapture capture;
    // Four replies for four attempts: three failures use up the retries, and the last attempt gets
    // the page.
    server.on_sequence("/en/launcher/welcome", {Reply::with_status(503), Reply::with_status(503),
                                                Reply::with_status(503), Reply::text("<html>hi</html>")});
    // The address the events show never carries the query.
    auto result = get("/en/launcher/welcome?session=abc");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "<html>hi</html>");
    EXPECT_EQ(server.count("/en/launcher/welcome"), 4u);
    // The wait grows by 750 ms with each failed attempt: 1 x 750, 2 x 750, 3 x 750. No wait
    // follows the fourth attempt, which succeeded.
    EXPECT_EQ(clock->sleeps(), (std::vector<Duration>{750ms, 1500ms, 2250ms}));
    const auto events = capture.sink().with_message("portal request failed; retrying");
    // Asserted, not merely expected, because the loop below indexes three events. Only a failure
    // that leads to another attempt is logged.
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].level, tlog::Level::Info);
        EXPECT_EQ(events[i].target, "tovrin_net::http");
        EXPECT_EQ(*events[i].field("url"), "https://www.drakensang.com/en/launcher/welcome");
        // Attempts are counted from 1, so event 0 reports attempt "1".
        EXPECT_EQ(*events[i].field("attempt"), std::to_string(i + 1));
        EXPECT_EQ(*events[i].field("error"),
                  "https://www.drakensang.com/en/launcher/welcome answered HTTP 503");
    }
}

TEST_F(PortalFetchTest, AGetGivesUpAfterFourAttempts) {
    server.on("/down", Reply::with_status(502));
    auto result = get("/down");
    ASSERT_FALSE(result);
    // Once the attempts are used up, the caller gets the status error itself, with no wrapper that
    // speaks of retries.
    EXPECT_EQ(result.error(), NetError(NetError::Status{"https://www.drakensang.com/down", 502}));
    EXPECT_EQ(server.count("/down"), 4u);
}

TEST_F(PortalFetchTest, NotFoundAndAnyFailedPostAreNotRetried) {
    server.on("/missing", Reply::with_status(404, "<html>gone</html>"));
    // The same 503 is retried for a GET, so a single request here shows that the method decides,
    // not the status alone.
    server.on("/login", Reply::with_status(503));
    // Both the query and the fragment must be gone from the error text, which keeps the token out
    // of messages.
    auto missing = get("/missing?token=secret#top");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "https://www.drakensang.com/missing answered HTTP 404");
    auto post = page(portal.client->post("https://www.drakensang.com/login").form({{"name", "x"}}));
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error(), NetError(NetError::Status{"https://www.drakensang.com/login", 503}));
    EXPECT_EQ(server.count("/missing"), 1u);
    EXPECT_EQ(server.count("/login"), 1u);
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(PortalFetchTest, AStreamedBodyIsSentExactlyOnce) {
    server.on("/upload", Reply::with_status(503));
    // The callback yields "data" once and then an empty string, which ends the body. Its counter
    // lives in the lambda, so a second sending would find the stream already used up.
    auto request =
        portal.client->request("PUT", "https://www.drakensang.com/upload").body_stream([n = 0]() mutable {
            return n++ == 0 ? std::string("data") : std::string();
        });
    auto result = page(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(server.count("/upload"), 1u);
    EXPECT_EQ(server.requests("/upload")[0].body, "data");
}

TEST_F(PortalFetchTest, ATransportFailureOfAGetIsRetried) {
    // The first answer breaks off long before its 50000 bytes, so the attempt fails while the body
    // is read. The text checked below shows that nothing of that partial body is kept.
    server.on_sequence("/flaky", {Reply::text(std::string(50000, 'a')).cut(100), Reply::text("fine")});
    auto result = get("/flaky");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "fine");
    EXPECT_EQ(clock->sleeps(), std::vector<Duration>{750ms});
}

TEST_F(PortalFetchTest, EmptyAnswersAndRedirectsGiveTheAnsweringUrl) {
    // A 204 has no body, and that counts as success with an empty text, not as an error.
    server.on("/empty", Reply::with_status(204));
    server.on("/old", Reply::redirect(302, "https://www.drakensang.com/new?x=1"));
    server.on("/new", Reply::text("new page"));
    auto empty = get("/empty");
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->url.str(), "https://www.drakensang.com/empty");
    auto moved = get("/old");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->text, "new page");
    // The page keeps the full address that answered, query included, unlike the addresses in
    // status errors.
    EXPECT_EQ(moved->url.str(), "https://www.drakensang.com/new?x=1");
    EXPECT_EQ(moved->url.path(), "/new");
    EXPECT_EQ(moved->url.query(), "x=1");
}

TEST_F(PortalFetchTest, AStatusAfterARedirectNamesTheAnsweringUrl) {
    // The target is relative and is resolved against the requested address, so the error names the
    // portal host with /en/gone.
    server.on("/lapsed", Reply::redirect(302, "/en/gone"));
    server.on("/en/gone", Reply::with_status(410));
    auto result = get("/lapsed");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NetError(NetError::Status{"https://www.drakensang.com/en/gone", 410}));
}

TEST_F(PortalFetchTest, TheCharsetOfTheAnswerAfterTheRedirectsDecides) {
    // The redirect announces a charset that would spoil the text: read as UTF-16LE, the four bytes
    // of the final body would make two unrelated characters instead of "café".
    server.on("/moved", Reply::redirect(302, "/here").header("Content-Type", "text/html; charset=utf-16le"));
    server.on("/here",
              Reply::with_status(200, "caf\xe9").header("Content-Type", "text/html; charset=latin1"));
    auto result = get("/moved");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "caf\u00e9");
}

TEST_F(PortalFetchTest, BodiesAreDecodedByTheirCharset) {
    struct Case {
        const char* name;
        std::string body;
        // Without a value, no Content-Type header is set on the reply by the loop below.
        std::optional<std::string> content_type;
        std::string text;
    };
    // The expected texts show the order of choice: a byte order mark wins, then a known charset
    // label, then UTF-8. Read as windows-1252, the bytes E2 82 AC would give three characters, not
    // one euro sign. An invalid byte becomes U+FFFD and decoding goes on after it. Some literals
    // are split because a following "b" would be read as another hex digit, and the UTF-16 body
    // needs its length of 6 because it holds NUL bytes.
    const std::vector<Case> cases = {
        {"windows-1252", "price \x80 5", "text/html; charset=windows-1252", "price \u20AC 5"},
        {"latin1 label", "caf\xe9", "text/html;charset=\"ISO-8859-1\"", "caf\u00e9"},
        {"BOM beats the header", "\xEF\xBB\xBF\xE2\x82\xAC", "text/html; charset=windows-1252", "\u20AC"},
        {"no Content-Type", "\xE2\x82\xAC ok", std::nullopt, "\u20AC ok"},
        {"no charset", "\xE2\x82\xAC", "text/html", "\u20AC"},
        {"unknown label", "\xE2\x82\xAC", "text/html; charset=klingon", "\u20AC"},
        {"invalid UTF-8",
         "a\xFF"
         "b",
         "text/plain; charset=utf-8", "a\uFFFDb"},
        {"UTF-16LE BOM",
         std::string("\xFF\xFE"
                     "h\0i\0",
                     6),
         "text/plain", "hi"},
        {"windows-1251", "\xCF\xF0\xE8", "text/html; charset=cp1251", "\u041F\u0440\u0438"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Reply reply = Reply::with_status(200, c.body);
        if (c.content_type) {
            reply.header("Content-Type", *c.content_type);
        }
        // Each case has a path of its own, /c0, /c1 and so on, so no reply can answer for another
        // case.
        server.on("/c" + std::to_string(i), reply);
        auto result = get("/c" + std::to_string(i));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->text, c.text) << c.name;
    }
}

TEST_F(PortalFetchTest, ARequestThatCouldNotBePreparedIsNotSent) {
    // The line break in the value would start a second header line. The builder chain has no place
    // to return an error, so it surfaces only when the request is run.
    auto result =
        page(portal.client->get("https://www.drakensang.com/x").header("X-Evil", "a\r\nHost: other"));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<NetError::Request>());
    EXPECT_EQ(result.error().display(), "request to portal request failed: builder error: invalid HTTP "
                                        "header value: it holds a control character");
    auto bad_url = page(portal.client->get("https://www.drakensang.com/a b"));
    ASSERT_FALSE(bad_url);
    // Only the start is compared, which leaves the detail after "invalid URL" free to change.
    EXPECT_TRUE(bad_url.error().display().starts_with(
        "request to portal request failed: builder error: invalid URL"));
    // Both requests were GETs, yet neither a connection's worth of traffic nor a back-off may
    // result, since trying again could not mend them.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(PortalFetchTest, AnAnswerOverTheCapIsRefused) {
    // One byte over the limit is the smallest body to be refused. Chunked sending announces no
    // total length, so the excess can only be noticed while reading.
    server.on("/flood", Reply().filled(std::size_t{kPortalBodyCap} + 1).as_chunked());
    auto result = get("/flood");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NetError(NetError::TooLarge{"https://www.drakensang.com/flood"}));
    // An oversized answer is final even for a GET, so the large body is not fetched again.
    EXPECT_EQ(server.count("/flood"), 1u);
}

TEST_F(PortalFetchTest, PortalFilesComeFromTheEnvironmentsPortalHostWithGetRetries) {
    server.on_sequence("/applet/gamemanifest.xml",
                       {Reply::with_status(500), Reply::text("<manifest/>", "text/xml")});
    // The client was built for Production, but the environment passed here picks the host, as the
    // recorded host below shows.
    auto result = block_on(rt.executor(), fetch_portal_file(portal.client, Environment::Stablebuild,
                                                            "/applet/gamemanifest.xml", services))
                      .value();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "<manifest/>");
    const auto r = server.requests("/applet/gamemanifest.xml");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].host, "stablebuild.drakensang.com");
    EXPECT_EQ(r[1].method, "GET");
    // A path with a space gives no valid URL, and the error carries the path alone, without the
    // host.
    auto bad =
        block_on(rt.executor(), fetch_portal_file(portal.client, Environment::Stablebuild, "/a b", services))
            .value();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), NetError(NetError::Unexpected{"/a b"}));
}

TEST(CharsetTest, LabelsFollowTheEncodingStandard) {
    // Labels are matched without regard to case or surrounding spaces, and several name a wider
    // encoding than they say: latin1 and US-ASCII give windows-1252, gb2312 gives GBK. A label
    // outside the standard, such as utf-7, gives no encoding, while iso-2022-kr is known and maps
    // to "replacement".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"utf-8", "UTF-8"},
        {" UTF8 ", "UTF-8"},
        {"latin1", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"iso-8859-1", "windows-1252"},
        {"cp1251", "windows-1251"},
        {"sjis", "Shift_JIS"},
        {"gb2312", "GBK"},
        {"utf-16", "UTF-16LE"},
        {"iso-2022-kr", "replacement"},
        {"utf-7", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [label, encoding] : cases) {
        const auto found = encoding_for_label(label);
        // The found name is copied into an optional string so that both sides have one type and a
        // missing encoding compares as nullopt.
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, encoding) << label;
    }
}

TEST(CharsetTest, GbkAndGb18030ReadALoneByte0x80AsTheEuroSign) {
    const std::string euro = "\u20AC";
    const std::string replacement = "\uFFFD";
    for (const std::string_view encoding : {"GBK", "gb18030"}) {
        EXPECT_EQ(decode_as("a\x80"
                            "b",
                            encoding),
                  "a" + euro + "b")
            << encoding;
        // Two such bytes in a row are two euro signs; the first must not be taken as the lead byte
        // of a pair.
        EXPECT_EQ(decode_as("\x80\x80", encoding), euro + euro) << encoding;
        // As the second byte of a pair, 0x80 belongs to that pair.
        EXPECT_EQ(decode_as("\x81\x80", encoding).find(euro), std::string::npos) << encoding;
        EXPECT_EQ(decode_as("\xFF", encoding), replacement) << encoding;
    }
    // The same rule must hold through the header, where the label GB2312 first resolves to GBK.
    EXPECT_EQ(decode_body("\x80", "text/html; charset=GB2312"), euro);
    EXPECT_EQ(decode_as("\x80", "Big5"), replacement); // only those two read it so
}

TEST(CharsetTest, EncodingsIcuLacksOrBendsDecodeAsBrowsersDo) {
    // ISO-8859-16 has no ICU converter here: never read as UTF-8.
    EXPECT_EQ(decode_as("caf\xC3\xA9", "ISO-8859-16"), "caf\u0102\u00A9");
    // 0xA4, 0xAA and 0xDE differ here from Latin-1, whereas 0xFF keeps its Latin-1 meaning and
    // 0x80 becomes the control character of the same number.
    EXPECT_EQ(decode_as("\xA4\xAA\xDE\xFF\x80", "ISO-8859-16"), "\u20AC\u0218\u021A\u00FF\u0080");
    EXPECT_EQ(decode_body("\xA1", "text/html; charset=iso-8859-16"), "\u0104");
    // ASCII bytes stay themselves, control bytes included.
    const std::string controls("a\x1A\x1C\x7F\x1B", 5);
    // Some ICU tables for IBM code pages exchange 0x1A, 0x1C and 0x7F among themselves, so these
    // bytes would show whether such a table leaks through.
    for (const std::string_view encoding : {"IBM866", "Shift_JIS", "KOI8-R", "EUC-KR"}) {
        EXPECT_EQ(decode_as(controls, encoding), controls) << encoding;
    }
    EXPECT_EQ(decode_as("\x80\x1A", "IBM866"), "\u0410\x1A");
    // 0x82 0xA0 is one two-byte character; the 0x7F after it must be read on its own again.
    EXPECT_EQ(decode_as("\x82\xA0\x7F", "Shift_JIS"), "\u3042\x7F");
}

TEST(CharsetTest, TheCharsetParameterIsFoundAnywhereAndUnquoted) {
    EXPECT_EQ(charset_parameter("text/html; charset=UTF-8"), "UTF-8");
    // The name is matched in any case, the quotes are removed, and the value ends before the next
    // parameter.
    EXPECT_EQ(charset_parameter("text/html;Charset=\"koi8-r\";q=1"), "koi8-r");
    EXPECT_EQ(charset_parameter("text/html; format=flowed; charset = latin1 "), "latin1");
    EXPECT_EQ(charset_parameter("text/html"), std::nullopt);
    // The text before the first semicolon is the media type, so a charset written there is
    // ignored.
    EXPECT_EQ(charset_parameter("charset=utf-8"), std::nullopt); // not a parameter
}

TEST(CharsetTest, EveryEncodingDecodesWithoutFailing) {
    // windows-1252 assigns no printable character to these two bytes; they pass through as the
    // control characters of the same number.
    EXPECT_EQ(decode_as("\x81\x8D", "windows-1252"), "\u0081\u008D");
    EXPECT_EQ(decode_as("\xA4", "ISO-8859-15"), "\u20AC");
    EXPECT_EQ(decode_as("\x82\xA0", "Shift_JIS"), "\u3042");
    EXPECT_EQ(decode_as(std::string("\xD8\x00", 2), "UTF-16BE"), "\uFFFD"); // a lone surrogate
    // The whole input collapses into a single U+FFFD, whatever its length, while an empty input
    // below stays empty.
    EXPECT_EQ(decode_as("abc", "replacement"), "\uFFFD");
    EXPECT_EQ(decode_as("", "replacement"), "");
    EXPECT_EQ(decode_as("a\xB0", "EUC-KR"), "a\uFFFD"); // a lead byte without its trail
    // The byte order mark FE FF selects UTF-16BE over the announced utf-8 and is itself left out
    // of the text. The length of 4 is given because the NUL would otherwise end the string.
    EXPECT_EQ(decode_body(std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-8"), "h");
}

} // namespace
