// The readers of the portal's pages, declared in net/portal/portal.hpp.
#include "net/portal/portal.hpp"

#include "core/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tovrin_net::portal {

namespace text = tovrin_core::text;

namespace {

using tovrin_core::text::is_hex_digit;

// The code point that starts the text and its length in bytes; an invalid sequence counts as one byte that
// is not white space.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    // The lead byte gives the length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
    // 4, and anything else, such as a stray continuation byte, is 0. The read of s[0] needs a
    // non-empty text, which skip_white_space ensures.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size() || !text::is_valid_utf8(s.substr(0, len))) {
        return {0xFFFD, 1};
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For the
    // bytes E2 80 83, c goes from 0x2 to 0x80 to 0x2003.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    return {c, len};
}

// Each pass drops at least one byte, because first_code_point never reports a length of 0, so the
// loop ends. The result is a view into the same buffer as the argument.
std::string_view skip_white_space(std::string_view s) {
    while (!s.empty()) {
        const auto [c, len] = first_code_point(s);
        if (!text::is_white_space(c)) {
            break;
        }
        s.remove_prefix(len);
    }
    return s;
}

// Accepts 1 to 64 characters, each a hexadecimal digit or a dash; where the dashes stand does not
// matter.
bool is_site_key(std::string_view key) {
    return !key.empty() && key.size() <= 64 &&
           std::all_of(key.begin(), key.end(), [](char c) { return is_hex_digit(c) || c == '-'; });
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const portal::Selector& login_form_selector() {
    static const portal::Selector s = portal::selector(R"(form[name="bgcdw_login_form"])");
    return s;
}

} // namespace

namespace detail {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Runs after the sign is removed, so a lone "+" is rejected as empty and "++1" fails on its
    // second sign. Leading zeros pass: "007" gives 7.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits shows up as an error from from_chars, a smaller one by the
    // comparison with max. With max at UINT32_MAX, "4294967296" converts without error and is then
    // turned down.
    if (error != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

} // namespace detail

std::string element_text(portal::Element element) {
    std::string out;
    portal::for_each_text(element, [&](std::string_view node_text) {
        for (const auto& piece : text::split_white_space(node_text)) {
            // The text so far is shared by the calls for the separate nodes, so the space also
            // goes in at a node border: "Foo<b>Bar</b>" gives "Foo Bar".
            if (!out.empty()) {
                out += ' ';
            }
            out += piece;
        }
    });
    return out;
}

std::expected<LoginForm, PageError> parse_login_form(std::string_view page) {
    static const portal::Selector hidden_input = portal::selector(R"(input[type="hidden"])");
    static const portal::Selector text_input = portal::selector(R"(input[type="text"])");
    static const portal::Selector password_input = portal::selector(R"(input[type="password"])");
    static const portal::Selector site_key_holder = portal::selector("[data-sitekey]");

    // Attribute values are views into this document's tree, so it has to outlive them; what goes
    // into the result is copied into strings first.
    const auto document = portal::Document::parse(page);
    const auto form = document.select_first(login_form_selector());
    if (!form) {
        return std::unexpected(PageError::NoLoginForm{});
    }
    const auto action_text = form->attr("action");
    // A form without an action attribute counts as no form at all, while an action that is present
    // but unusable is reported as a link error.
    if (!action_text) {
        return std::unexpected(PageError::NoLoginForm{});
    }
    auto action = parse_page_link(*action_text);
    if (!action) {
        return std::unexpected(std::move(action.error()));
    }

    LoginForm login;
    login.action = std::move(*action);
    for (const auto input : portal::select(*form, hidden_input)) {
        const auto name = input.attr("name");
        const auto value = input.attr("value");
        // Inputs lacking either attribute are left out. An empty value attribute is still present,
        // so that pair is kept with an empty string.
        if (name && value) {
            login.hidden.emplace_back(std::string(*name), std::string(*value));
        }
    }
    // Takes the first text input inside the form. If there is none, or it has no name, the default
    // field name of LoginForm stays in place.
    if (const auto input = portal::select_first(*form, text_input)) {
        if (const auto name = input->attr("name")) {
            login.username_field = std::string(*name);
        }
    }
    if (const auto input = portal::select_first(*form, password_input)) {
        if (const auto name = input->attr("name")) {
            login.password_field = std::string(*name);
        }
        if (const auto max = input->attr("maxlength")) {
            // A maxlength that is not a plain number leaves the limit unset rather than failing
            // the form.
            login.password_max = detail::parse_unsigned(text::trim(*max), UINT64_MAX);
        }
    }
    // The first holder decides: when its key fails is_site_key, site_key stays empty and later
    // holders are not tried.
    if (const auto holder = portal::select_first(*form, site_key_holder)) {
        const auto key = holder->attr("data-sitekey");
        if (key && is_site_key(*key)) {
            login.site_key = std::string(*key);
        }
    }
    return login;
}

std::expected<std::vector<PortalWorld>, PageError> parse_world_list(std::string_view page) {
    static const portal::Selector rows = portal::selector("#server-list tr");
    static const portal::Selector heading = portal::selector("th[colspan]");
    static const portal::Selector server = portal::selector("td.server");
    static const portal::Selector location = portal::selector("td.location");
    static const portal::Selector visited = portal::selector("td.visited");

    const auto document = portal::Document::parse(page);
    std::vector<PortalWorld> worlds;
    // Carried from row to row: a heading row sets it and the world rows below copy it. Worlds
    // above the first heading get an empty group.
    std::string group;
    for (const auto row : document.select(rows)) {
        if (const auto head = portal::select_first(row, heading)) {
            group = element_text(*head);
            continue;
        }
        const auto data_url = row.attr("data-url");
        // Rows without a link, such as plain header rows, are not worlds and are passed over.
        if (!data_url) {
            continue;
        }
        auto link = parse_page_link(*data_url);
        if (!link) {
            return std::unexpected(std::move(link.error()));
        }
        PortalWorld world;
        // The host has to be read before the next statement moves the link away.
        world.host = link->host();
        world.link = std::move(*link);
        if (const auto cell = portal::select_first(row, server)) {
            world.name = element_text(*cell);
        }
        if (const auto cell = portal::select_first(row, location)) {
            world.region = element_text(*cell);
        }
        world.group = group;
        world.active = row.has_class("active");
        world.hidden = row.has_class("hidden-server");
        const auto visited_cell = portal::select_first(row, visited);
        // Without a visited cell the world counts as not visited; the test before the arrow also
        // guards the access.
        world.visited = visited_cell && visited_cell->has_class("yes");
        worlds.push_back(std::move(world));
    }
    if (worlds.empty()) {
        return std::unexpected(PageError::NoWorlds{});
    }
    return worlds;
}

RefusalPage read_refusal_page(std::string_view page) {
    static const portal::Selector errors =
        portal::selector(".bgcdw_errors_flash, .bgcdw_errors_all li, .bgcdw_errors, "
                         ".bgc_errors, .bgcdw_error, .bgc_error, .error-message");
    static const portal::Selector captcha_prompts =
        portal::selector(R"(.bgc_error_translations [data-error-key*="captcha"])");

    RefusalPage refusal;
    const auto document = portal::Document::parse(page);
    // Elements come in page order, not in the order of the selector's alternatives, so the first
    // one on the page with any text supplies the message.
    for (const auto element : document.select(errors)) {
        if (element.has_class("bgc_error_translations")) {
            continue;
        }
        auto message = element_text(element);
        if (!message.empty()) {
            refusal.message = std::move(message);
            break;
        }
    }
    // Reads the same page again as a login form; if that fails, captcha simply stays false and the
    // message is still returned.
    const auto form = parse_login_form(page);
    refusal.captcha = form.has_value() && form->site_key.has_value();
    if (refusal.message) {
        for (const auto prompt : document.select(captcha_prompts)) {
            // Both sides went through element_text, so differences in line breaks or indentation
            // do not matter. The message is not empty here, so an empty prompt cannot match.
            if (element_text(prompt) == *refusal.message) {
                refusal.message_asks_for_captcha = true;
                break;
            }
        }
    }
    return refusal;
}

// Searches the raw text instead of the parsed tree and takes what stands between the next two
// quotes after the marker: SemTmUid = "42" gives 42.
std::optional<std::uint32_t> find_account_uid(std::string_view page) {
    constexpr std::string_view kMarker = "SemTmUid";
    const auto marker = page.find(kMarker);
    if (marker == std::string_view::npos) {
        return std::nullopt;
    }
    const auto open = page.find_first_of("\"'", marker + kMarker.size());
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const auto close = page.find_first_of("\"'", open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Nothing between the quotes gives an empty piece, which parse_unsigned rejects.
    const auto id = detail::parse_unsigned(page.substr(open + 1, close - open - 1), UINT32_MAX);
    if (!id || *id == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*id);
}

// The account id is looked for last, after the plain text searches. A marker whose id is "0" or
// empty does not count as signed in, since find_account_uid yields nothing for it.
bool is_login_page(std::string_view page) {
    return page.find("bgcdw_login_form") != std::string_view::npos &&
           page.find(R"(id="server-list")") == std::string_view::npos &&
           page.find("nebula3.launch") == std::string_view::npos && !find_account_uid(page).has_value();
}

std::optional<std::string> find_cdn_host(std::string_view page) {
    constexpr std::string_view kFunction = "function getCdnHost()";
    const auto function = page.find(kFunction);
    if (function == std::string_view::npos) {
        return std::nullopt;
    }
    const auto ret = page.find("return", function + kFunction.size());
    if (ret == std::string_view::npos) {
        return std::nullopt;
    }
    // The 6 is the length of "return". Only white space may stand between that word and the
    // opening quote; a returned variable or expression gives no host.
    const std::string_view rest = skip_white_space(page.substr(ret + 6));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
        return std::nullopt;
    }
    // The search starts at 1 to get past the opening quote and looks for the same kind of quote,
    // so the other kind does not end the literal.
    const auto close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = rest.substr(1, close - 1);
    if (!http::is_valid_host(host)) {
        return std::nullopt;
    }
    return std::string(host);
}

} // namespace tovrin_net::portal
