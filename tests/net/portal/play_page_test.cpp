/*
 * Follows a play page from raw HTML to a checked list of game arguments, and tests each stage on
 * its own as well. parse_play_page needs a command line, which it takes from a script literal or
 * else from a text node; the line is then split into names and optional values, and the required
 * arguments are checked in a fixed order. The helpers build a valid line and wrap it in a page, so
 * a case can spoil one detail and compare the outcome as text. The last tests cover editing the
 * list, joining it back into a line and splitting host strings.
 */
#include "net/portal/play_page.hpp"

#include "tests/support/fake_portal.hpp"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tovrin_net::portal;
using tovrin_net::ArgError;
using tovrin_net::PageError;

std::string fixture(const std::string& name) {
    return tovrin_test::portal_fixture(name);
}

// The hex digits are in groups of 8, 4, 4, 4 and 12, and mix upper and lower case so that both are
// known to pass the check.
constexpr std::string_view kSid = "0123abcd-4567-89ef-ABCD-0123456789ab";
constexpr std::string_view kRootKey = "00112233445566778899AABBCCDDEEFF";

// Each default is valid, and the parameters stand in the order in which the arguments are checked.
// A case can therefore give good values up to the one it wants refused and leave out the rest.
std::string command_line(std::string_view sid = kSid, std::string_view root_key = kRootKey,
                         std::string_view root_url = "httpnz://dl.drakensang.com/cdndata",
                         std::string_view ip = "203.0.113.7:3000", std::string_view accid = "48151623",
                         std::string_view instance = "42") {
    return fmt::format("-sid {} -rootkey {} -rooturl {} -ip {} -accid {} -instanceid {}", sid, root_key,
                       root_url, ip, accid, instance);
}

// The line goes into the double-quoted literal unescaped, so a double quote or backslash in it
// would be read as part of the script.
std::string script_page(std::string_view line) {
    return "<html><head><script>nebula3.launch(\"" + std::string(line) + "\");</script></head></html>";
}

// Folds success and failure into one string, so that a table can hold "ok" and error texts in the
// same column.
std::string error_of(const std::string& page) {
    const auto parsed = parse_play_page(page);
    return parsed ? "ok" : parsed.error().display();
}

// ------------------------------------------------------------------------------------------------ reading

TEST(PlayPageTest, ReadsTheFixture) {
    const auto page = parse_play_page(fixture("play.html"));
    ASSERT_TRUE(page.has_value()) << page.error().display();
    // The arguments keep their page order and their text, including ones that no check asks for,
    // such as receiverwindow. Quote marks inside a value stay part of it.
    EXPECT_EQ(page->args, (std::vector<GameArg>{
                              {"sid", std::string(kSid)},
                              {"rootkey", std::string(kRootKey)},
                              {"rooturl", "httpnz://dl.drakensang.com/cdndata"},
                              {"ip", "203.0.113.7:3000"},
                              {"accid", "48151623"},
                              {"instanceid", "42"},
                              {"receiverwindow", "1234"},
                              {"parentwindow", "\"main\""},
                              {"language", "en"},
                          }));
    // The key is held in parsed form and shown in lower case, while the entry in args above keeps
    // the capitals of the page.
    EXPECT_EQ(tovrin_net::md5_display(page->root_key), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(page->instance_id, 42u);
}

TEST(PlayPageTest, FindsTheCommandLine) {
    const std::string line = command_line();
    // The marker includes the space after -sid, so '-sidebar' is passed over. In the broken
    // literal, the line break lands inside the sid, after "0123a"; the fallback then takes the
    // whole script text, whose first word starts with run( and not with a dash, hence the stray
    // value. A text node ends at the next tag, so the bold "more" does not spoil its line.
    const struct {
        std::string page;
        std::string outcome;
    } cases[] = {
        {script_page(line), "ok"},
        {"<script>run(`" + line + "`)</script>", "ok"},
        {"<script>run('" + line + "')</script>", "ok"},
        // The first script literal holding "-sid " wins, even when it is not a usable command line.
        {"<script>var a = 'x -sid y';</script>" + script_page(line), "stray value without an argument name"},
        {"<script>var a = '-sidebar';</script>" + script_page(line), "ok"},
        // Without a literal the first text node holding "-sid " is taken whole.
        {"<body><p>intro</p><pre>" + line + "</pre></body>", "ok"},
        {"<body><p>" + line + " <b>more</b></p></body>", "ok"},
        // A literal that breaks across lines is abandoned; its whole text node then fails.
        {"<script>run(\"" + command_line().insert(10, "\n") + "\")</script>",
         "stray value without an argument name"},
        {"<p>nothing to start</p>", "the play page holds no game command line"},
        {"<p data-cmd=\"" + line + "\">attributes do not count</p>",
         "the play page holds no game command line"},
        {"<!-- " + line + " -->", "the play page holds no game command line"},
        {"", "the play page holds no game command line"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.page), c.outcome) << c.page;
    }
}

TEST(CommandLiteralTest, DecodesTheFirstLiteralHoldingTheMarker) {
    const struct {
        std::string_view script;
        std::optional<std::string> literal;
    } cases[] = {
        {R"(f("-sid a \"b\" 'c'"))", R"(-sid a "b" 'c')"},
        {R"(f("-sid a\nb\tc\rd"))", "-sid a\nb\tc\rd"},
        {R"(f("-sid \u0041\x42\u+043\x+4\/\\\q\"\'"))", "-sid ABC\x04/\\q\"'"},
        {R"(f("-sid \u00e9\u20AC"))", "-sid \xC3\xA9\xE2\x82\xAC"},
        {R"(f("-sid \uD800"))", std::nullopt}, // not a scalar value
        {R"(f("-sid \u00"))", std::nullopt},   // the escape runs into the quote
        {R"(f("-sid \x4"))", std::nullopt},
        {R"(f("-sid \xg1"))", std::nullopt},
        {R"(f("-sid \u-041"))", std::nullopt},
        {"f(\"-sid a\\", std::nullopt},     // a backslash at the very end
        {"f(\"-sid a", std::nullopt},       // no closing quote
        {"f(\"-sid a\nb\")", std::nullopt}, // a line break inside
        {"f(\"x\n-sid a\")", std::nullopt}, // a line break between the quote and the marker
        {"-sid a", std::nullopt},           // no quote at all
        {"`-sid tpl`", "-sid tpl"},
        {R"(f("x \"-sid y"))", R"(x "-sid y)"}, // an escaped quote does not open the literal
        {R"(f("a\\"-sid b"))", "-sid b"},       // two backslashes escape each other, not the quote
        {R"(f("a", "b") + "-sid c")", "-sid c"},
        // The nearest quote of any kind opens the literal; this one never closes.
        {R"(f('it"s -sid x'))", std::nullopt},
        {R"(f("-sid it's"))", "-sid it's"},
        // The first occurrence's literal breaks off; the second one's is whole.
        {"a = '-sid \\u12'; b = \"-sid ok\"", "-sid ok"},
        {"a = '-sid \nb = \"-sid ok\"", "-sid ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_command_literal(c.script), c.literal) << c.script;
    }
}

TEST(CommandLiteralTest, ManyMarkersWithoutQuotesStayFast) {
    // Every marker walks back over the text before it, but never past the previous marker.
    std::string text;
    // This makes a million bytes. If each marker walked back to the start of the text, the steps
    // would add up to about 100 billion, and the test would seem to hang.
    for (int i = 0; i < 200000; ++i) {
        text += "-sid ";
    }
    EXPECT_EQ(find_command_literal(text), std::nullopt);
    // The single quote mark in front opens a literal for the first marker that never closes, so
    // this covers the forward scan to the end of the text too.
    EXPECT_EQ(find_command_literal("\"" + text), std::nullopt);
    // Three kinds of quote stand before the first marker, and the text ends in a backslash with
    // nothing left to escape.
    EXPECT_EQ(find_command_literal("'\"`" + text + "\\"), std::nullopt);
}

// ------------------------------------------------------------------------------------------------ splitting

TEST(SplitGameArgsTest, NamesAndValues) {
    // A word such as -1, --z or a lone dash does not start a new argument, so after a name it
    // becomes the value. The no-break space \xC2\xA0 does not separate words. Repeated names stay
    // as separate entries in their order.
    const struct {
        std::string_view line;
        std::vector<GameArg> args;
    } cases[] = {
        {"", {}},
        {" \t\n\f\r ", {}},
        {"-sid", {{"sid", std::nullopt}}},
        {"-w 1024\t-multiple\n-h  768", {{"w", "1024"}, {"multiple", std::nullopt}, {"h", "768"}}},
        {"-x -1 -y --z", {{"x", "-1"}, {"y", "--z"}}},
        {"-a -", {{"a", "-"}}},
        {"-A=b c", {{"A=b", "c"}}},
        {"-a\xC2\xA0"
         "b",
         {{"a\xC2\xA0"
           "b",
           std::nullopt}}},
        {"-a -a 1", {{"a", std::nullopt}, {"a", "1"}}},
    };
    for (const auto& c : cases) {
        const auto args = split_game_args(c.line);
        ASSERT_TRUE(args.has_value()) << c.line;
        EXPECT_EQ(*args, c.args) << c.line;
    }
    // An argument takes one value at most, so the c in "-a b c" is left over. The words that serve
    // as values above are refused at the front of a line, where no name precedes them, and quote
    // marks give a word no special standing.
    for (const std::string_view stray : {"word", "-a b c", "--name v", "- x", "-5 -a", "\"quoted\" -sid x"}) {
        const auto args = split_game_args(stray);
        ASSERT_FALSE(args.has_value()) << stray;
        EXPECT_EQ(args.error().display(), "stray value without an argument name");
    }
}

// ------------------------------------------------------------------------------------------------ checks

TEST(PlayPageTest, ChecksEachArgumentTheGameNeeds) {
    // The first entry of a name decides, so "-sid -sid" plus a good value still lacks a sid. Two
    // of the bad sids have the right length of 36 and fail on where their hyphens stand. The bad
    // root keys have 31 digits, and 32 characters with a G. The root URL needs the lower-case
    // scheme, a valid host and a slash, though nothing has to follow the slash; for -ip a bare ":"
    // is enough.
    const struct {
        std::string line;
        std::string outcome;
    } cases[] = {
        {command_line(), "ok"},
        {command_line(kSid, "00112233445566778899aabbccddeeff", "httpnz://127.0.0.1/", ":", "+4294967295",
                      "0"),
         "ok"},
        {"-x-sid y", "the play page gave no -sid"},
        {"-sid -rootkey x", "the play page gave no -sid"},
        {"-sid -sid " + std::string(kSid), "the play page gave no -sid"},
        {"-sid " + std::string(kSid), "the play page gave no -rootkey"},
        {"-sid " + std::string(kSid) + " -rootkey " + std::string(kRootKey),
         "the play page gave no -rooturl"},
        {"-sid " + std::string(kSid) + " -rootkey " + std::string(kRootKey) + " -rooturl httpnz://a/b",
         "the play page gave no -ip"},
        {"-sid " + std::string(kSid) + " -rootkey " + std::string(kRootKey) +
             " -rooturl httpnz://a/b -ip a:1",
         "the play page gave no -accid"},
        {"-sid " + std::string(kSid) + " -rootkey " + std::string(kRootKey) +
             " -rooturl httpnz://a/b -ip a:1 -accid 1",
         "the play page gave no -instanceid"},
        {command_line("0123abcd-4567-89ef-ABCD-0123456789a"), "the play page gave an invalid -sid"},
        {command_line("0123abcd4567-89ef-ABCD-0123456789ab-"), "the play page gave an invalid -sid"},
        {command_line("0123abcd-4567-89ef-ABCD-0123456789ab-"), "the play page gave an invalid -sid"},
        {command_line("g123abcd-4567-89ef-ABCD-0123456789ab"), "the play page gave an invalid -sid"},
        {command_line("0123abcd-4567-89ef-ABCDE-123456789ab"), "the play page gave an invalid -sid"},
        // The first failing check in order names the argument.
        {command_line("x", "y", "z", "w", "v", "u"), "the play page gave an invalid -sid"},
        {command_line(kSid, "00112233445566778899AABBCCDDEEF"), "the play page gave an invalid -rootkey"},
        {command_line(kSid, "00112233445566778899AABBCCDDEEFG"), "the play page gave an invalid -rootkey"},
        {command_line(kSid, kRootKey, "httpnz://dl.drakensang.com"),
         "the play page gave an invalid -rooturl"},
        {command_line(kSid, kRootKey, "https://dl.drakensang.com/cdndata"),
         "the play page gave an invalid -rooturl"},
        {command_line(kSid, kRootKey, "httpnz://dl_x.drakensang.com/cdndata"),
         "the play page gave an invalid -rooturl"},
        {command_line(kSid, kRootKey, "httpnz:///cdndata"), "the play page gave an invalid -rooturl"},
        {command_line(kSid, kRootKey, "HTTPNZ://dl.drakensang.com/"),
         "the play page gave an invalid -rooturl"},
        {command_line(kSid, kRootKey, "httpnz://dl.drakensang.com/", "203.0.113.7"),
         "the play page gave an invalid -ip"},
        {command_line(kSid, kRootKey, "httpnz://dl.drakensang.com/", "a:1", "-1"),
         "the play page gave an invalid -accid"},
        {command_line(kSid, kRootKey, "httpnz://dl.drakensang.com/", "a:1", "4294967296"),
         "the play page gave an invalid -accid"},
        {command_line(kSid, kRootKey, "httpnz://dl.drakensang.com/", "a:1", "1", "x"),
         "the play page gave an invalid -instanceid"},
        // An empty value leaves the last argument without one.
        {command_line(kSid, kRootKey, "httpnz://dl.drakensang.com/", "a:1", "1", ""),
         "the play page gave no -instanceid"},
        {command_line() + " stray", "stray value without an argument name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(script_page(c.line)), c.outcome) << c.line;
    }
}

// ------------------------------------------------------------------------------------------------ list edits

TEST(GameArgsTest, ListEditsAndJoin) {
    // The list holds w twice on purpose, to tell the operations that touch the first entry from
    // the one that touches them all.
    std::vector<GameArg> args{{"w", "800"}, {"sid", std::nullopt}, {"w", "640"}, {"x", "1"}};
    EXPECT_EQ(game_arg_value(args, "w"), "800");
    // An argument without a value and an absent one both give an empty optional, so this lookup
    // cannot tell them apart. Names are case-sensitive.
    EXPECT_EQ(game_arg_value(args, "sid"), std::nullopt);
    EXPECT_EQ(game_arg_value(args, "W"), std::nullopt);
    EXPECT_EQ(game_arg_value(args, "none"), std::nullopt);

    // Replaces the value of the first w in place and leaves the second at 640.
    set_game_arg(args, "w", "1024");
    EXPECT_EQ(args, (std::vector<GameArg>{{"w", "1024"}, {"sid", std::nullopt}, {"w", "640"}, {"x", "1"}}));
    // Setting no value keeps the argument and drops its 1; a name not yet in the list, like
    // multiple below, is appended at the end.
    set_game_arg(args, "x", std::nullopt);
    set_game_arg(args, "multiple", std::nullopt);
    EXPECT_EQ(join_game_args(args), "-w 1024 -sid -w 640 -x -multiple");

    // Unlike set_game_arg, removal takes out both entries named w; the others keep their order.
    remove_game_args(args, "w");
    EXPECT_EQ(args,
              (std::vector<GameArg>{{"sid", std::nullopt}, {"x", std::nullopt}, {"multiple", std::nullopt}}));
    remove_game_args(args, "absent");
    EXPECT_EQ(args.size(), 3u);

    EXPECT_EQ(join_game_args({{"w", "1024"}, {"multiple", std::nullopt}}), "-w 1024 -multiple");
    // Values are written without quoting, so "x y" comes out as two words, which split_game_args
    // would refuse as a stray value. An empty value still leaves its separating space, unlike a
    // missing one.
    EXPECT_EQ(join_game_args({{"a", "x y"}, {"b", ""}}), "-a x y -b ");
    EXPECT_EQ(join_game_args({}), "");
}

TEST(GameArgsTest, SplitHostPathAndPort) {
    using Pair = std::pair<std::string_view, std::string_view>;
    // The cut is at the first slash, which belongs to neither half; later slashes stay in the
    // path. An empty host is let through, but text without a slash gives nothing.
    EXPECT_EQ(split_host_path("dl.drakensang.com/cdndata/x"), (Pair{"dl.drakensang.com", "cdndata/x"}));
    EXPECT_EQ(split_host_path("/x"), (Pair{"", "x"}));
    EXPECT_EQ(split_host_path("host"), std::nullopt);
    // The cut is at the first colon, and the part after it is not checked to be a number: "3000:1"
    // is returned as it stands.
    EXPECT_EQ(split_host_port("203.0.113.7:3000:1"), (Pair{"203.0.113.7", "3000:1"}));
    EXPECT_EQ(split_host_port("host"), std::nullopt);
}

} // namespace
