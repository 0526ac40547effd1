/*
 * Checks finding the `<Graphics>` start tag in settings text, reading its attributes as options,
 * and replacing that tag without touching the rest. The finder only settles where the tag lies and
 * whether it closes itself, and the attribute reader then applies stricter rules to that stretch.
 * Rewriting checks the options, escapes their values and puts a new tag in the old one's place.
 * Its results are read back, which ties the two directions together.
 */
#include "launcher/game_settings/graphics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace gs = tovrin_launcher::game_settings;
using tovrin_launcher::dto::GameOption;
using Options = std::vector<GameOption>;

// The neighbouring elements carry attributes of their own, so options picked up from the wrong
// element, or text lost around the tag, would show.
const std::string kHead = "<?xml version=\"1.0\"?>\n<Settings>\n  <Audio volume=\"3\"/>\n  ";
const std::string kTail = "\n  <Keys fire=\"1\"/>\n</Settings>\n";

TEST(FindStartTag, Table) {
    const struct {
        std::string text;
        // Holds the start offset, the offset just past `>`, and whether the tag closes itself. In
        // the first row `<S>` takes 3 bytes and the tag 17, giving 3 and 20. Offsets count bytes,
        // so a no-break space adds 2. No value means either no such tag or one that never ends.
        std::optional<gs::StartTag> tag;
    } cases[] = {
        {"<S><Graphics a=\"1\"/></S>", gs::StartTag{3, 20, true}},
        {"<Graphics>x</Graphics>", gs::StartTag{0, 10, false}},
        {"<Graphics / >", gs::StartTag{0, 13, true}},
        {"<Graphics/ \t>", gs::StartTag{0, 13, true}},
        {"<Graphics//>", gs::StartTag{0, 12, true}},
        // Any Unicode white space may stand between "/" and ">".
        {"<Graphics/\xC2\xA0>", gs::StartTag{0, 13, true}},
        {"<Graphics/\xE3\x80\x80\n>", gs::StartTag{0, 15, true}},
        {"<Graphics/\xE2\x80\x8B>", gs::StartTag{0, 14, false}}, // a zero-width space is none
        {"<Graphics a=\"/\">", gs::StartTag{0, 16, false}},
        {"<Graphics\n a='1'\n>", gs::StartTag{0, 18, false}},
        {"<Graphics\xC2\xA0"
         "a=\"1\">",
         gs::StartTag{0, 17, false}}, // a no-break space ends the name
        // A longer name is passed over.
        {"<GraphicsCard v=\"1\"/><Graphics b=\"2\">", gs::StartTag{21, 37, false}},
        {"<GraphicsCard v=\"1\"/>", std::nullopt},
        {"<Graphicsx/><Graphics\xC2\xA0/>", gs::StartTag{12, 25, true}},
        // A ">" inside quotes does not end the tag, whichever quote holds it.
        {"<Graphics a=\"1>2\" b='3\">4'>", gs::StartTag{0, 27, false}},
        {"<Graphics", std::nullopt},
        {"<S><Graphics", std::nullopt},
        {"<Graphics a=\"1>", std::nullopt},
        {"<Graphics a='1\">", std::nullopt},
        {"<Graphics a=\"1\"", std::nullopt},
        {"<graphics a=\"1\">", std::nullopt},
        {"", std::nullopt},
    };
    // Quotes decide the harder rows: a `>` or `/` inside them is plain text, and a quote left open
    // means that the tag has no end.
    for (const auto& c : cases) {
        EXPECT_EQ(gs::find_start_tag(c.text), c.tag) << c.text;
    }
}

TEST(ReadGraphicsOptions, Table) {
    const std::string malformed = "the <Graphics> element is malformed";
    // Also the answer for a tag that never ends. With `a="1` the open quote runs on to the one
    // after `fire=` in the tail, and the next quote then opens a stretch that swallows every later
    // `>`.
    const std::string missing = "the settings have no <Graphics> element";
    // Character references must be decimal, or hexadecimal with a small x, and name a character
    // that XML allows: zero, surrogates and values above 10FFFF are refused, and a number too long
    // for an integer is refused instead of wrapping. A no-break space ends the tag name for the
    // finder but does not separate attributes here, so that row is malformed and not missing.
    const struct {
        std::string tag;
        std::optional<Options> options; // none: the error below
        std::string error;
    } cases[] = {
        {"<Graphics/>", Options{}, ""},
        {"<Graphics />", Options{}, ""},
        {"<Graphics>inner</Graphics>", Options{}, ""},
        {"<Graphics shadowquality=\"2\" gamma='1.300000' />",
         Options{{"shadowquality", "2"}, {"gamma", "1.300000"}}, ""},
        {"<Graphics\n\ta = \"1\"\r\n\tb='x\"y'>content</Graphics>", Options{{"a", "1"}, {"b", "x\"y"}}, ""},
        {"<Graphics x.y=\"1\" ns:z=\"2\" _k-1=\"3\" \xC3\xA9=\"4\"/>",
         Options{{"x.y", "1"}, {"ns:z", "2"}, {"_k-1", "3"}, {"\xC3\xA9", "4"}}, ""},
        {"<Graphics a=\"&lt;&gt;&amp;&apos;&quot;\"/>", Options{{"a", "<>&'\""}}, ""},
        {"<Graphics a=\"&#65;&#x42;&#x1F600;&#13;&#0010;\"/>", Options{{"a", "AB\xF0\x9F\x98\x80\r\n"}}, ""},
        // Values are taken as written: no white-space normalisation, a ">" inside them is text.
        {"<Graphics a=\"x\ty\nz\" b=\"1>0\"/>", Options{{"a", "x\ty\nz"}, {"b", "1>0"}}, ""},
        {"<Graphics a=\"\"/>", Options{{"a", ""}}, ""},
        {"<Graphics a=\"1\" a=\"2\"/>", std::nullopt, malformed},
        {"<Graphics a=\"1\"b=\"2\"/>", std::nullopt, malformed},
        {"<Graphics a=1/>", std::nullopt, malformed},
        {"<Graphics a/>", std::nullopt, malformed},
        {"<Graphics =\"1\"/>", std::nullopt, malformed},
        {"<Graphics 1a=\"1\"/>", std::nullopt, malformed},
        {"<Graphics\xC2\xA0"
         "a=\"1\"/>",
         std::nullopt, malformed},
        {"<Graphics/ a=\"1\">", std::nullopt, malformed},
        {"<Graphics a=\"&nbsp;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&amp\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#X41;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#0;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#x0;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#xD800;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#x110000;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#99999999999999999999;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#x;\"/>", std::nullopt, malformed},
        {"<Graphics a=\"&#12a;\"/>", std::nullopt, malformed},
        {"<GraphicsCard a=\"1\"/>", std::nullopt, missing},
        {"<Graphics a=\"1", std::nullopt, missing},
    };
    for (const auto& c : cases) {
        const auto read = gs::read_graphics_options(kHead + c.tag + kTail);
        // An empty list and no list differ: `<Graphics/>` is a successful read of zero options.
        if (c.options) {
            ASSERT_TRUE(read) << c.tag << ": " << read.error().display();
            EXPECT_EQ(*read, *c.options) << c.tag;
        } else {
            // One bad attribute fails the whole read, and options before it are not returned, as
            // with the repeated `a`.
            ASSERT_FALSE(read) << c.tag;
            EXPECT_EQ(read.error().display(), c.error) << c.tag;
        }
    }
}

TEST(GraphicsAttributes, StopsAtTheFirstFailure) {
    // `c` is well formed but sits behind the bad reference, so it shows whether reading goes on
    // after a failure.
    gs::GraphicsAttributes attributes("<Graphics a=\"1\" b=\"&bad;\" c=\"3\">", false);
    const auto first = attributes.next_graphics_option();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (GameOption{"a", "1"}));
    EXPECT_FALSE(attributes.malformed());
    EXPECT_FALSE(attributes.next_graphics_option());
    // An empty result does not say why it is empty, so callers need this flag to tell a failure
    // from the end of the attributes.
    EXPECT_TRUE(attributes.malformed());
    EXPECT_FALSE(attributes.next_graphics_option()) << "nothing after a failure";

    // None of these is a complete `<Graphics>` start tag. The class checks that itself and fails
    // on the first call, without relying on the finder.
    for (const char* tag : {"", "<", "Graphics>", "<Graphics", "<Other a=\"1\">"}) {
        gs::GraphicsAttributes broken(tag, false);
        EXPECT_FALSE(broken.next_graphics_option()) << tag;
        EXPECT_TRUE(broken.malformed()) << tag;
    }
}

// Names for writing are 1 to 64 ASCII letters, digits or underscores, and do not start with a
// digit. Reading is wider: it accepts `x.y`, `ns:z` and `_k-1`, so options read from a file cannot
// always be written back.
TEST(OptionName, Rule) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"shadowquality", true},
        {"_", true},
        {"A1_b2", true},
        {std::string(64, 'n'), true},
        {std::string(65, 'n'), false},
        {"", false},
        {"1a", false},
        {"a.b", false},
        {"ns:a", false},
        {"a-b", false},
        {"a b", false},
        {"\xC3\xA9", false},
        {"a\tb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gs::is_valid_option_name(c.name), c.valid) << c.name;
    }
}

TEST(EscapeValue, ExactlySixCharactersChange) {
    // The carriage return becomes a reference because XML parsers turn a raw one into a newline.
    // Tabs, newlines and non-ASCII bytes pass through unchanged.
    EXPECT_EQ(gs::escape_value("a&b<c>d\"e'f\rg\th\ni\xC3\xA9"),
              "a&amp;b&lt;c&gt;d&quot;e&apos;f&#13;g\th\ni\xC3\xA9");
    // Input is taken as plain text even when it looks escaped, so escaping a value twice would
    // change it.
    EXPECT_EQ(gs::escape_value("&amp;"), "&amp;amp;");
    EXPECT_EQ(gs::escape_value(""), "");
}

TEST(RewriteGraphics, ReplacesOnlyTheStartTag) {
    const struct {
        std::string old_tag;
        Options options;
        std::string new_tag;
    } cases[] = {
        // The content and end tag stay; the new tag lists exactly the given options.
        {"<Graphics gamma=\"1\" old='x'>content</Graphics>", Options{{"gamma", "2"}, {"b", "3"}},
         "<Graphics gamma=\"2\" b=\"3\">content</Graphics>"},
        {"<Graphics/>", Options{{"a", "1"}, {"b", "2"}}, "<Graphics a=\"1\" b=\"2\" />"},
        {"<Graphics   / >", Options{{"a", "1"}}, "<Graphics a=\"1\" />"},
        {"<Graphics a=\"1\">", Options{}, "<Graphics>"},
        {"<Graphics a=\"1\"/>", Options{}, "<Graphics />"},
        {"<Graphics\na=\"x>y\"\n>", Options{{"a", "x>y"}}, "<Graphics a=\"x&gt;y\">"},
        {"<Graphics/>", Options{{"q", "say \"a&b\"\r\n\tend"}},
         "<Graphics q=\"say &quot;a&amp;b&quot;&#13;\n\tend\" />"},
        {"<Graphics/>", Options{{"q", "it's <b>"}}, "<Graphics q=\"it&apos;s &lt;b&gt;\" />"},
    };
    for (const auto& c : cases) {
        // The longer `GraphicsCard` name comes first, so a search that matched only the beginning
        // of a name would rewrite the wrong element.
        const std::string text = kHead + "<GraphicsCard v=\"1\"/>" + c.old_tag + kTail;
        const auto changed = gs::rewrite_graphics(text, c.options);
        ASSERT_TRUE(changed) << c.old_tag << ": " << changed.error().display();
        // Compares the whole text. The self-closing form is kept, while spacing inside the tag is
        // made uniform: `<Graphics   / >` comes out ending in ` />`.
        EXPECT_EQ(*changed, kHead + "<GraphicsCard v=\"1\"/>" + c.new_tag + kTail) << c.old_tag;
        // Shows that reading undoes the escaping: `x>y` is written as `x&gt;y` and read as `x>y`
        // again.
        const auto back = gs::read_graphics_options(*changed);
        ASSERT_TRUE(back) << c.new_tag;
        EXPECT_EQ(*back, c.options) << c.new_tag;
    }
}

TEST(RewriteGraphics, Refusals) {
    const std::string text = kHead + "<Graphics a=\"1\"/>" + kTail;
    const struct {
        std::string what;
        std::string text;
        Options options;
        std::string error;
    } cases[] = {
        {"the first invalid name", text, Options{{"ok", "1"}, {"a.b", "2"}, {"c:d", "3"}},
         "\"a.b\" is not a valid setting name"},
        {"an empty name", text, Options{{"", "1"}}, "\"\" is not a valid setting name"},
        {"65 bytes", text, Options{{std::string(65, 'x'), "1"}},
         "\"" + std::string(65, 'x') + "\" is not a valid setting name"},
        {"a name quoted with escapes", text, Options{{"say \"hi\"\\\t\n\x01", "1"}},
         "\"say \\\"hi\\\"\\\\\\t\\n\\u{1}\" is not a valid setting name"},
        {"the name rule before repeats", text, Options{{"a", "1"}, {"a", "2"}, {"b-c", "3"}},
         "\"b-c\" is not a valid setting name"},
        {"a repeated name", text, Options{{"a", "1"}, {"b", "2"}, {"a", "3"}},
         "\"a\" is given more than once"},
        {"a control character", text, Options{{"a", "x\x01y"}},
         "the value of \"a\" holds a character that a settings file cannot store"},
        {"U+FFFF", text, Options{{"a", "1"}, {"b", "\xEF\xBF\xBF"}},
         "the value of \"b\" holds a character that a settings file cannot store"},
        {"a byte that is no UTF-8", text, Options{{"a", "\xFF"}},
         "the value of \"a\" holds a character that a settings file cannot store"},
        {"no element", kHead + kTail, Options{{"a", "1"}}, "the settings have no <Graphics> element"},
        {"names are checked before the element", kHead + kTail, Options{{"9", "1"}},
         "\"9\" is not a valid setting name"},
    };
    for (const auto& c : cases) {
        const auto changed = gs::rewrite_graphics(c.text, c.options);
        ASSERT_FALSE(changed) << c.what;
        EXPECT_EQ(changed.error().display(), c.error) << c.what;
    }
}

} // namespace
