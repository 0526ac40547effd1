/*
 * Parses small HTML texts and checks which elements a selector picks, in which order, and what
 * text an element yields. A selector text goes through Selector::parse, which gives a selector or
 * an error, or through the selector() helper, whose result is passed straight to a query. Queries
 * run on a whole Document or, through the free select function, on the descendants of one element.
 * Most results are compared as lists of id attributes, so order and duplicates count as well as
 * membership.
 */
#include "net/portal/portal.hpp"
#include "net/portal/selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovrin_net::portal::Document;
using tovrin_net::portal::Element;
using tovrin_net::portal::Selector;

// The "id" attributes of the matches, in order.
std::vector<std::string> ids(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    for (const auto element : elements) {
        // The question mark keeps a match without an id in the list, so an unexpected element
        // shows up as a difference instead of vanishing.
        out.emplace_back(element.attr("id").value_or("?"));
    }
    return out;
}

// The upper case in HIDDEN and Wide, the reversed class order on p1 and the empty data-sitekey
// each serve a case in the first test's table, so a change here can turn a case into one that no
// longer tests anything.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<div id="outer" class="box  Wide">
  <form id="f" name="bgcdw_login_form">
    <input id="i1" type="HIDDEN" name="a" value="1">
    <input id="i2" type="text">
    <span id="s1" class="bgcdw_error" data-error-key="login.captcha.required">x</span>
  </form>
  <p id="p1" class="wide box" data-url="https://a/"><b id="b1" class="box">t</b></p>
</div>
<table id="server-list"><tr id="r1"><th id="h1" colspan="2">G</th></tr><tr id="r2"><td id="c1" class="server">S</td></tr></table>
<foo-bar id="x1" data-sitekey="">custom</foo-bar>
)";

TEST(SelectorTest, MatchesEachSupportedForm) {
    const auto doc = Document::parse(kPage);
    const struct {
        std::string_view selector;
        std::vector<std::string> expected;
    } cases[] = {
        {"input", {"i1", "i2"}},
        {"INPUT", {"i1", "i2"}},
        {"#outer", {"outer"}},
        {".box", {"outer", "p1", "b1"}},
        {".wide", {"p1"}}, // class names compare exactly
        {".Wide", {"outer"}},
        {".box.wide", {"p1"}},
        {"p.box", {"p1"}},
        {"[data-url]", {"p1"}},
        {R"(input[type="hidden"])", {"i1"}}, // the type attribute ignores case in HTML
        {R"(input[type='text'])", {"i2"}},
        {"input[type=text]", {"i2"}},
        {R"(form[name="bgcdw_login_form"])", {"f"}},
        {R"(form[name="BGCDW_LOGIN_FORM"])", {}},
        {R"([data-error-key*="captcha"])", {"s1"}},
        {R"([data-error-key*="Captcha"])", {}},
        {R"([data-sitekey*=""])", {}}, // an empty substring matches nothing
        {"[data-sitekey]", {"x1"}},
        {"foo-bar", {"x1"}},
        {"#server-list tr", {"r1", "r2"}},
        {"th[colspan]", {"h1"}},
        {"div  form   input", {"i1", "i2"}},
        {"form div input", {}},
        {"#outer b", {"b1"}},
        // Lists give document order, each element once.
        {"b, #outer, .box, p", {"outer", "p1", "b1"}},
        {"*", {}}, // checked separately: every element
    };
    for (const auto& c : cases) {
        const auto selector = Selector::parse(c.selector);
        ASSERT_TRUE(selector.has_value()) << c.selector << ": " << selector.error();
        // The markup writes out 13 elements, and HTML parsing adds its own, such as html and body,
        // which have no id here. A lower bound on the count therefore takes the place of an exact
        // list.
        if (c.selector == "*") {
            EXPECT_GT(doc.select(*selector).size(), 10u);
            continue;
        }
        EXPECT_EQ(ids(doc.select(*selector)), c.expected) << c.selector;
    }
}

TEST(SelectorTest, ScopedQueriesSeeOnlyDescendantsButMatchAgainstAllAncestors) {
    const auto doc = Document::parse(kPage);
    const auto form = doc.select_first(tovrin_net::portal::selector("form"));
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(ids(tovrin_net::portal::select(*form, tovrin_net::portal::selector("input"))),
              (std::vector<std::string>{"i1", "i2"}));
    // The scope itself is not a candidate.
    EXPECT_TRUE(tovrin_net::portal::select(*form, tovrin_net::portal::selector("form")).empty());
    // An ancestor outside the scope still satisfies a descendant combinator.
    EXPECT_EQ(ids(tovrin_net::portal::select(*form, tovrin_net::portal::selector("#outer span"))),
              (std::vector<std::string>{"s1"}));
}

TEST(SelectorTest, RefusesWhatItDoesNotSupport) {
    // A list with a leading, trailing or doubled comma fails as a whole; no valid member is kept.
    // The unquoted empty value in [x=] is refused, while the quoted empty value in the first
    // test's table parses.
    for (const std::string_view text : {"", " ", "a >b", "a > b", "a + b", "a ~ b", "a:hover", "[x", "[x^=y]",
                                        "[x=\"y]", "[=y]", ".", "#", "a,", ",a", "a,,b", "[x=]"}) {
        EXPECT_FALSE(Selector::parse(text).has_value()) << text;
    }
}

TEST(SelectorTest, DeeplyNestedAndBrokenMarkupIsHandled) {
    std::string deep;
    // A walk that recursed once per level would nest 5000 calls deep here. The span also has 5000
    // ancestors that satisfy "div span" and must still be listed once.
    for (int i = 0; i < 5000; ++i) {
        deep += "<div>";
    }
    deep += "<span id=\"deep\">x</span>";
    const auto doc = Document::parse(deep);
    EXPECT_EQ(ids(doc.select(tovrin_net::portal::selector("div span"))), (std::vector<std::string>{"deep"}));
    EXPECT_EQ(tovrin_net::portal::element_text(doc.root()), "x");

    // Neither p nor b is closed, the td stands outside a table, two bytes are not UTF-8 and the
    // text ends in a bare bracket. The b must still come out nested in the p.
    const auto broken = Document::parse("<p id=a><b id=b>unclosed<td id=c>\xFF\xFE<");
    EXPECT_EQ(ids(broken.select(tovrin_net::portal::selector("p b"))), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(Document::parse("").select(tovrin_net::portal::selector("p")).empty());
}

TEST(ElementTextTest, JoinsTextNodesWithSingleSpaces) {
    // The literal with the zero-width space is written in two parts because a hex escape takes in
    // every hex digit that follows it, and the letter b is one.
    const struct {
        std::string_view html;
        std::string_view expected;
    } cases[] = {
        {"<div id=t>a<b>b</b></div>", "a b"},
        {"<div id=t>  Europe \n\t 1  </div>", "Europe 1"},
        {"<div id=t>Europe&nbsp;2&#x3000;x\xE2\x80\x83y</div>", "Europe 2 x y"}, // Unicode white space
        {"<div id=t>a&#x200B;b</div>", "a\xE2\x80\x8B"
                                       "b"}, // a zero-width space is not white space
        {"<div id=t><p>one</p><p>two <i>three</i></p></div>", "one two three"},
        {"<div id=t><!-- hidden --></div>", ""},
        {"<div id=t></div>", ""},
        {"<div id=t>x<script>var a = 1;</script></div>", "x var a = 1;"},
    };
    for (const auto& c : cases) {
        const auto doc = Document::parse(c.html);
        const auto element = doc.select_first(tovrin_net::portal::selector("#t"));
        ASSERT_TRUE(element.has_value()) << c.html;
        EXPECT_EQ(tovrin_net::portal::element_text(*element), c.expected) << c.html;
    }
}

} // namespace
