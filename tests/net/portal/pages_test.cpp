/*
 * Runs the portal's page readers over named fixture pages and small inline pages, and compares
 * what they extract or refuse. The login form and world list readers give either a value or an
 * error, so their tests assert which of the two they hold before looking inside. The readers for
 * the account id and the content host give an optional, and the refusal page reader a plain
 * struct. Larger groups push a table of cases through one loop and print the page of a failing
 * case. The tests share no state, so they can run in any order.
 */
#include "net/portal/portal.hpp"

#include "tests/support/fake_portal.hpp"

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
using tovrin_net::PageError;

std::string fixture(const std::string& name) {
    return tovrin_test::portal_fixture(name);
}

// Wraps the markup under test in a complete login form. The default action is an absolute https
// URL, which parse_login_form accepts, so a case that varies only the inner markup cannot fail
// because of the link. The bad-action cases pass their own second argument.
std::string form_page(std::string_view inner,
                      std::string_view action = "https://www.drakensang.com/en/login") {
    return "<html><body><form name=\"bgcdw_login_form\" action=\"" + std::string(action) + "\">" +
           std::string(inner) + "</form></body></html>";
}

// ------------------------------------------------------------------------------------------------ login form

TEST(LoginFormTest, ReadsTheLauncherPage) {
    const auto form = parse_login_form(fixture("launcher.html"));
    // The assertion leaves the test on failure, so the dereferences below are never reached
    // without a parsed form.
    ASSERT_TRUE(form.has_value()) << form.error().display();
    EXPECT_EQ(form->action.str(), "https://www.drakensang.com/en/login?redirect=launcher");
    // Hidden inputs without a name or a value are left out, and so are inputs outside the form.
    EXPECT_EQ(form->hidden, (std::vector<std::pair<std::string, std::string>>{
                                {"csrf", "f00dcafe"}, {"target", "launcher & more"}}));
    EXPECT_EQ(form->username_field, "login");
    EXPECT_EQ(form->password_field, "pw");
    EXPECT_EQ(form->password_max, 16u);
    EXPECT_EQ(form->site_key, std::nullopt);
}

TEST(LoginFormTest, ReadsTheCaptchaSiteKey) {
    const auto form = parse_login_form(fixture("launcher_captcha.html"));
    ASSERT_TRUE(form.has_value()) << form.error().display();
    EXPECT_EQ(form->site_key, "4c2a9e3b-10f4-4d1e-bb5e-0a9a1f2d3c4b");
    EXPECT_EQ(form->username_field, "username");
    EXPECT_EQ(form->password_field, "password");
    // No length limit is reported as an empty optional, which differs from a limit of zero:
    // maxlength='0' in the table further down gives 0u.
    EXPECT_EQ(form->password_max, std::nullopt);
}

TEST(LoginFormTest, MissingFormOrActionAndBadActions) {
    // A form with the right name but no action attribute counts as no form at all. An action that
    // is present but empty gets as far as the URL check and fails there, leaving nothing after the
    // colon. A relative action is not resolved against the page, and plain http is refused.
    const struct {
        std::string page;
        std::string error;
    } cases[] = {
        {"<html><body>nothing</body></html>", "the launcher page has no login form"},
        {"<form name=\"other\" action=\"https://www.drakensang.com/\"></form>",
         "the launcher page has no login form"},
        {"<form name=\"bgcdw_login_form\"><input type=text name=u></form>",
         "the launcher page has no login form"},
        {form_page("", "/en/login"), "the page links to an invalid URL: /en/login"},
        {form_page("", "http://www.drakensang.com/en/login"),
         "the page links to an invalid URL: http://www.drakensang.com/en/login"},
        {form_page("", ""), "the page links to an invalid URL: "},
    };
    for (const auto& c : cases) {
        const auto form = parse_login_form(c.page);
        // Asserting the failure first keeps error() from being asked of a form that parsed.
        ASSERT_FALSE(form.has_value()) << c.page;
        EXPECT_EQ(form.error().display(), c.error) << c.page;
    }
}

TEST(LoginFormTest, FieldNamesLimitsAndSiteKeys) {
    // 64 characters still make a usable key; the case that appends one more 'a' has 65 and yields
    // none.
    const std::string key64(64, 'a');
    // A missing input or a missing name attribute falls back to "username" or "password", but a
    // name that is present and empty is kept empty. The limit is trimmed, even of the no-break
    // space \xC2\xA0, and may carry a plus sign; a minus sign, letters or a number beyond 64 bits
    // leave it unset. Keys consist of hex digits and hyphens, so 'abcdefg' fails on its g.
    const struct {
        std::string inner;
        std::string username;
        std::string password;
        std::optional<std::uint64_t> max;
        std::optional<std::string> key;
    } cases[] = {
        {"", "username", "password", std::nullopt, std::nullopt},
        {"<input type=text><input type=password>", "username", "password", std::nullopt, std::nullopt},
        {"<input type=text name=''><input type=password name=''>", "", "", std::nullopt, std::nullopt},
        {"<input type=email name=mail><input type=text name=u1><input type=text name=u2>", "u1", "password",
         std::nullopt, std::nullopt},
        {"<input type=password name=p maxlength='abc'>", "username", "p", std::nullopt, std::nullopt},
        {"<input type=password maxlength='0'>", "username", "password", 0u, std::nullopt},
        {"<input type=password maxlength='+5'>", "username", "password", 5u, std::nullopt},
        {"<input type=password maxlength='-5'>", "username", "password", std::nullopt, std::nullopt},
        {"<input type=password maxlength='\xC2\xA0 16\n'>", "username", "password", 16u, std::nullopt},
        {"<input type=password maxlength='99999999999999999999'>", "username", "password", std::nullopt,
         std::nullopt},
        // Only the first password input counts.
        {"<input type=password name=a><input type=password name=b maxlength=4>", "username", "a",
         std::nullopt, std::nullopt},
        {"<div data-sitekey='" + key64 + "'></div>", "username", "password", std::nullopt, key64},
        {"<div data-sitekey='" + key64 + "a'></div>", "username", "password", std::nullopt, std::nullopt},
        {"<div data-sitekey='ABCDEF-09'></div>", "username", "password", std::nullopt, "ABCDEF-09"},
        {"<div data-sitekey='abcdefg'></div>", "username", "password", std::nullopt, std::nullopt},
        {"<div data-sitekey=''></div>", "username", "password", std::nullopt, std::nullopt},
        // The first element with the attribute decides, even when its key is unusable.
        {"<div data-sitekey='xyz'></div><div data-sitekey='abc'></div>", "username", "password", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto form = parse_login_form(form_page(c.inner));
        // An unusable limit or key does not fail the parse. It only leaves its own field empty,
        // which is why each row expects a form.
        ASSERT_TRUE(form.has_value()) << c.inner;
        EXPECT_EQ(form->username_field, c.username) << c.inner;
        EXPECT_EQ(form->password_field, c.password) << c.inner;
        EXPECT_EQ(form->password_max, c.max) << c.inner;
        EXPECT_EQ(form->site_key, c.key) << c.inner;
    }
}

TEST(LoginFormTest, OnlyTheFormsOwnDescendantsCount) {
    // The first form closes at once and has no descendants, so whatever the result holds beyond
    // the action would have to come from the wrong place: the enclosing div, the form tag itself,
    // the inputs before and after it, or the second form of the same name.
    const std::string page =
        "<div data-sitekey='abc'><input type=text name=outer>"
        "<form name=\"bgcdw_login_form\" action=\"https://www.drakensang.com/a\" "
        "data-sitekey='abc'></form>"
        "<input type=hidden name=late value=1><input type=password name=late maxlength=3>"
        "<form name=\"bgcdw_login_form\" action=\"https://www.drakensang.com/b\">"
        "<input type=text name=second></form></div>";
    const auto form = parse_login_form(page);
    ASSERT_TRUE(form.has_value());
    // Ending in /a rather than /b shows that the first matching form is taken, even though the
    // second one has an input to offer.
    EXPECT_EQ(form->action.str(), "https://www.drakensang.com/a");
    EXPECT_TRUE(form->hidden.empty());
    EXPECT_EQ(form->username_field, "username");
    EXPECT_EQ(form->password_max, std::nullopt);
    // 'abc' would be a usable key, so its absence shows that the attribute counts neither on an
    // ancestor nor on the form element itself.
    EXPECT_EQ(form->site_key, std::nullopt);
}

// ------------------------------------------------------------------------------------------------ world list

TEST(WorldListTest, ReadsTheWelcomePage) {
    const auto worlds = parse_world_list(fixture("welcome.html"));
    ASSERT_TRUE(worlds.has_value()) << worlds.error().display();
    // The size is asserted before the list is indexed, since operator[] on a vector does no bounds
    // check.
    ASSERT_EQ(worlds->size(), 4u);

    const auto& eu1 = (*worlds)[0];
    EXPECT_EQ(eu1.name, "Europe 1");
    EXPECT_EQ(eu1.host, "eu1.drakensang.com");
    EXPECT_EQ(eu1.region, "Germany");
    EXPECT_EQ(eu1.group, ""); // no heading above it yet
    EXPECT_EQ(eu1.link.str(), "https://eu1.drakensang.com/en/launcher/welcome?world=1");
    EXPECT_FALSE(eu1.active);
    EXPECT_FALSE(eu1.visited); // the visited cell says "no"
    EXPECT_FALSE(eu1.hidden);

    // The group comes from the last heading above the row, while name, host and region belong to
    // the row itself.
    const auto& eu2 = (*worlds)[1];
    EXPECT_EQ(eu2.name, "Europe 2");
    EXPECT_EQ(eu2.region, "France");
    EXPECT_EQ(eu2.group, "Player versus Player");
    EXPECT_TRUE(eu2.active);
    EXPECT_TRUE(eu2.visited);
    EXPECT_FALSE(eu2.hidden);

    // The heading that also carries a link is only a heading; the row without a link is skipped.
    const auto& test1 = (*worlds)[2];
    EXPECT_EQ(test1.name, "Test 1");
    EXPECT_EQ(test1.host, "test1.drakensang.com");
    EXPECT_EQ(test1.region, "");
    EXPECT_EQ(test1.group, "Test");
    // Active and hidden are independent flags: this world has both, and Europe 2 is active without
    // being hidden.
    EXPECT_TRUE(test1.active);
    EXPECT_TRUE(test1.hidden);
    EXPECT_FALSE(test1.visited);

    // Two rows for one host are both listed; class names compare exactly ("YES" is not "yes").
    const auto& again = (*worlds)[3];
    EXPECT_EQ(again.host, "test1.drakensang.com");
    EXPECT_EQ(again.name, "Test 1 again");
    EXPECT_EQ(again.group, "Test");
    EXPECT_FALSE(again.visited);
    EXPECT_FALSE(again.active);
}

TEST(WorldListTest, NoWorldsAndBadLinks) {
    // Only rows inside the element with id server-list count, and a row without data-url is passed
    // over, so a page with neither gives the "no worlds" error. One bad link fails the whole list:
    // the row for eu1 is good, yet the relative link after it leaves the caller with an error
    // instead of a shorter list.
    const struct {
        std::string page;
        std::string error;
    } cases[] = {
        {"<html><body>Welcome</body></html>", "the welcome page lists no worlds"},
        {"<table id=server-list><tr><th colspan=2>Only a heading</th></tr><tr><td>no link</td></tr></table>",
         "the welcome page lists no worlds"},
        {"<table><tr data-url='https://eu1.drakensang.com/'><td class=server>x</td></tr></table>",
         "the welcome page lists no worlds"},
        {"<table id=server-list><tr data-url='https://eu1.drakensang.com/'></tr>"
         "<tr data-url='/relative/world'></tr></table>",
         "the page links to an invalid URL: /relative/world"},
        {"<table id=server-list><tr data-url='http://eu1.drakensang.com/'></tr></table>",
         "the page links to an invalid URL: http://eu1.drakensang.com/"},
    };
    for (const auto& c : cases) {
        const auto worlds = parse_world_list(c.page);
        ASSERT_FALSE(worlds.has_value()) << c.page;
        EXPECT_EQ(worlds.error().display(), c.error) << c.page;
    }
}

TEST(WorldListTest, HeadingsChangeTheGroupOfLaterRowsOnly) {
    // The id may sit on an element around the table, here a div. Row by row, A comes before any
    // heading, the first colspan cell sets "New group" for B, and the row for c is treated as a
    // heading although it has a link, so it adds no world and sets the group for D.
    const auto worlds = parse_world_list(
        "<div id=server-list><table>"
        "<tr data-url='https://a.drakensang.com/'><td class=server>A</td></tr>"
        "<tr><th colspan=1><span>New</span>  <i>group</i></th><th colspan=1>ignored</th></tr>"
        "<tr data-url='https://b.drakensang.com/' class='hidden-server'><td class=server>B</td>"
        "<td class='visited yes'></td></tr>"
        "<tr><th>no colspan: not a heading</th></tr>"
        "<tr data-url='https://c.drakensang.com/'><th colspan=2>heading with a link</th></tr>"
        "<tr data-url='https://d.drakensang.com/'><td class='location'>Far <b>away</b></td></tr>"
        "</table></div>");
    ASSERT_TRUE(worlds.has_value());
    ASSERT_EQ(worlds->size(), 3u);
    EXPECT_EQ((*worlds)[0].group, "");
    // The text of both nested elements is joined, the double space between them shrinks to one,
    // and the second heading cell of that row adds nothing.
    EXPECT_EQ((*worlds)[1].group, "New group");
    EXPECT_TRUE((*worlds)[1].hidden);
    EXPECT_TRUE((*worlds)[1].visited);
    // The cell class 'visited yes' sets only the visited flag; its "yes" does not carry over to
    // active.
    EXPECT_FALSE((*worlds)[1].active);
    // c is missing from the list, so the world right after b is d.
    EXPECT_EQ((*worlds)[2].host, "d.drakensang.com");
    EXPECT_EQ((*worlds)[2].group, "heading with a link");
    // A row without a server cell is still listed, with an empty name.
    EXPECT_EQ((*worlds)[2].name, "");
    EXPECT_EQ((*worlds)[2].region, "Far away");
}

// ------------------------------------------------------------------------------------------------ account id

TEST(AccountIdTest, ReadsTheQuotedNumberAfterTheMarker) {
    // The digits must fill the quotes completely: a leading zero or plus sign is accepted, a space
    // or a missing closing quote is not. The value has to fit 32 bits, so 4294967295 passes and
    // 4294967296 does not, and 0 is treated as no account.
    const struct {
        std::string page;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {R"(var SemTmUid = "48151623";)", 48151623u},
        {R"(SemTmUid='00042')", 42u},
        {R"(SemTmUid = "42';)", 42u}, // either quote closes
        {R"(SemTmUid("+7"))", 7u},
        {R"(SemTmUid="4294967295")", 4294967295u},
        {R"(SemTmUid="4294967296")", std::nullopt},
        {R"(SemTmUid="0")", std::nullopt},
        {R"(SemTmUid="-5")", std::nullopt},
        {R"(SemTmUid="")", std::nullopt},
        {R"(SemTmUid=" 42")", std::nullopt},
        {R"(SemTmUid="42)", std::nullopt},
        {R"(SemTmUid = 42;)", std::nullopt},
        {R"(SemTmUid="x" SemTmUid="5")", std::nullopt}, // only the first marker counts
        {R"(uid="5")", std::nullopt},
        {R"(SemTmUid</script><p class="x">5</p>)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_account_uid(c.page), c.id) << c.page;
    }
    EXPECT_EQ(find_account_uid(fixture("welcome.html")), 48151623u);
}

// ------------------------------------------------------------------------------------------------ login page

TEST(LoginPageTest, TheLoginFormWithoutSignsOfASession) {
    // The check looks at the raw text, not at parsed markup: the bare word bgcdw_login_form is
    // enough, and the single-quoted id='server-list' is not recognised as a sign of a session. An
    // account id of "5" rules the login page out while "0" does not, in step with
    // find_account_uid, which gives no id for 0.
    const struct {
        std::string page;
        bool login;
    } cases[] = {
        {R"(<form name="bgcdw_login_form"></form>)", true},
        {R"(<form name="bgcdw_login_form"></form><table id="server-list"></table>)", false},
        {R"(<form name="bgcdw_login_form"></form><table id='server-list'></table>)", true},
        {R"(<form name="bgcdw_login_form"></form><script>nebula3.launch("x")</script>)", false},
        {R"(<form name="bgcdw_login_form"></form><script>SemTmUid="5"</script>)", false},
        {R"(<form name="bgcdw_login_form"></form><script>SemTmUid="0"</script>)", true},
        {R"(<p>no form here</p>)", false},
        {"bgcdw_login_form", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_login_page(c.page), c.login) << c.page;
    }
    EXPECT_TRUE(is_login_page(fixture("launcher.html")));
    // A refused login still counts as a login page, so this check alone cannot tell a first visit
    // from a failed attempt. The reason has to come from read_refusal_page.
    EXPECT_TRUE(is_login_page(fixture("login_refused.html")));
    EXPECT_FALSE(is_login_page(fixture("welcome.html")));
}

// ------------------------------------------------------------------------------------------- content host

TEST(CdnHostTest, ReadsTheReturnedHost) {
    EXPECT_EQ(find_cdn_host(fixture("launcher.html")), "dl.drakensang.com");
    EXPECT_EQ(find_cdn_host(fixture("launcher_captcha.html")), "dl.drakensang.com");
    // The search starts at the exact text of the function head, so a space before the parentheses
    // hides it and an earlier return is ignored. White space before the literal may include line
    // breaks and the ideographic space \xE3\x80\x80. The quotes must match, and the content must
    // be a valid host name, which rules out "cdn_example" and the empty string.
    const struct {
        std::string page;
        std::optional<std::string> host;
    } cases[] = {
        {"function getCdnHost() {\n  return\n\n   \"cdn.example\"; }", "cdn.example"},
        {"function getCdnHost() { return\xE3\x80\x80'cdn.example'; }", "cdn.example"},
        {"function getCdnHost() { return 'cdn.example\"; }", std::nullopt},
        {"function getCdnHost() { return cdnHost; }", std::nullopt},
        {"function getCdnHost() { return \"cdn_example\"; }", std::nullopt},
        {"function getCdnHost() { return \"\"; }", std::nullopt},
        {"function getCdnHost() { return \"cdn.example", std::nullopt},
        {"function getCdnHost() {}", std::nullopt},
        {"function getCdnHost () { return 'cdn.example'; }", std::nullopt},
        {"return 'cdn.example'; function getCdnHost() { return 'b.example'; }", "b.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_cdn_host(c.page), c.host) << c.page;
    }
}

// ------------------------------------------------------------------------------------------- refusal page

TEST(RefusalPageTest, FirstNonEmptyErrorTextOutsideTheTranslations) {
    const auto refusal = read_refusal_page(fixture("login_refused.html"));
    EXPECT_EQ(refusal.message, "The user name or password is wrong.");
    EXPECT_FALSE(refusal.captcha);
    EXPECT_FALSE(refusal.message_asks_for_captcha);

    // The form tag is left open here, so each case that uses it has to add its own closing tag.
    const std::string form = R"(<form name="bgcdw_login_form" action="https://www.drakensang.com/en/login">)";
    // The key is made of hex digits and a hyphen, so the form reader accepts it and the captcha
    // flag can become true.
    const std::string captcha_form = form + R"(<div data-sitekey="abc-123"></div></form>)";
    // Blank texts are skipped and document order decides between the error classes, which is why
    // "late" wins. A translation normally gives no message, but the captcha one is used when the
    // form has a captcha and nothing else was found. In the last case the relative action makes
    // the form unusable, so its valid key does not count.
    const struct {
        std::string page;
        std::optional<std::string> message;
        bool captcha;
        bool asks;
    } cases[] = {
        {R"(<div class="bgc_error bgc_error_translations">Only a translation</div>)" + form + "</form>",
         std::nullopt, false, false},
        {R"(<ul class="bgcdw_errors_all"><li> </li><li>Second <b>item</b></li></ul>)", "Second item", false,
         false},
        {R"(<p class="error-message">late</p><div class="bgcdw_errors">early?</div>)", "late", false, false},
        {R"(<div class="bgc_error_translations"><span class="bgc_error" data-error-key="login.captcha">)"
         R"(Solve the captcha</span></div>)" +
             captcha_form,
         "Solve the captcha", true, true},
        {R"(<div class="bgc_error">Solve   the captcha</div><div class="bgc_error_translations">)"
         R"(<i data-error-key="captcha.required">Solve the captcha</i></div>)",
         "Solve the captcha", false, true},
        {R"(<div class="bgc_error">Wrong</div>)" + captcha_form, "Wrong", true, false},
        {captcha_form, std::nullopt, true, false},
        {R"(<form name="bgcdw_login_form" action="/relative"><div data-sitekey="abc"></div></form>)",
         std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto r = read_refusal_page(c.page);
        EXPECT_EQ(r.message, c.message) << c.page;
        EXPECT_EQ(r.captcha, c.captcha) << c.page;
        // This flag follows the message text, not the form: "Solve   the captcha" equals the
        // translation once its spaces are collapsed, so it is true without any form, while "Wrong"
        // beside a captcha form leaves it false.
        EXPECT_EQ(r.message_asks_for_captcha, c.asks) << c.page;
    }
}

} // namespace
