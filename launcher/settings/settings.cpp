#include "launcher/settings/settings.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/wire/reader_error.hpp"
#include "net/store/store.hpp"
#include "platform/folders.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace tovrin_launcher::settings {

namespace tlog = tovrin_core::log;
namespace text = tovrin_core::text;
namespace env = tovrin_core::env;
namespace portal = tovrin_core::portal;
namespace scope = tovrin_core::scope;
using dto::kSettingsFields;
using dto::Profile;
using dto::Profiles;
using dto::Window;
using tovrin_core::env::Environment;

namespace {

// ============================================================================================ writing

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    default:
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        return;
    }
}

// A basic string body with every escape it needs.
std::string escaped_basic(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_control(c) || c == '"' || c == '\\') {
            append_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

// A multi-line basic string body: line feeds stay, a double quote is escaped only as the third of a run.
std::string escaped_multiline_basic(std::string_view text) {
    std::string out;
    int quotes = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            ++quotes;
            if (quotes == 3) {
                out += "\\\"";
                quotes = 0;
            } else {
                out += ch;
            }
            continue;
        }
        quotes = 0;
        if (c == '\n') {
            out += ch;
        } else if (is_control(c) || c == '\\') {
            append_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string tabs_escaped(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (ch == '\t') {
            out += "\\t";
        } else {
            out += ch;
        }
    }
    return out;
}

// A string value in the first form that holds it: basic, literal, multi-line basic, multi-line literal,
// escaped basic.
std::string toml_string(std::string_view raw) {
    // The file must stay UTF-8 whatever a caller put into the record.
    const std::string owned = text::is_valid_utf8(raw) ? std::string() : text::lossy_utf8(raw);
    const std::string_view value = owned.empty() ? raw : std::string_view(owned);

    bool double_quote = false;
    bool single_quote = false;
    bool backslash = false;
    bool line_feed = false;
    bool other_control = false; // a control character other than tab and line feed
    bool three_double = false;
    bool three_single = false;
    int double_run = 0;
    int single_run = 0;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        double_run = c == '"' ? double_run + 1 : 0;
        single_run = c == '\'' ? single_run + 1 : 0;
        three_double = three_double || double_run >= 3;
        three_single = three_single || single_run >= 3;
        double_quote = double_quote || c == '"';
        single_quote = single_quote || c == '\'';
        backslash = backslash || c == '\\';
        line_feed = line_feed || c == '\n';
        other_control = other_control || (is_control(c) && c != '\t' && c != '\n');
    }
    const std::string lead = line_feed ? "\n" : "";
    if (!double_quote && !backslash && !line_feed && !other_control) {
        return "\"" + tabs_escaped(value) + "\"";
    }
    if (!single_quote && !line_feed && !other_control) {
        return "'" + std::string(value) + "'";
    }
    if (!other_control && !backslash && !three_double) {
        return "\"\"\"" + lead + tabs_escaped(value) + "\"\"\"";
    }
    if (!other_control && !three_single) {
        return "'''" + lead + std::string(value) + "'''";
    }
    if (line_feed) {
        return "\"\"\"\n" + escaped_multiline_basic(value) + "\"\"\"";
    }
    return "\"" + escaped_basic(value) + "\"";
}

std::string toml_key(std::string_view raw) {
    const std::string owned = text::is_valid_utf8(raw) ? std::string() : text::lossy_utf8(raw);
    const std::string_view key = owned.empty() ? raw : std::string_view(owned);
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_';
    });
    if (bare) {
        return std::string(key);
    }
    const bool special = key.find_first_of("\\\"") != std::string_view::npos;
    const bool single_quote = key.find('\'') != std::string_view::npos;
    const bool control = std::any_of(key.begin(), key.end(),
                                     [](char ch) { return is_control(static_cast<unsigned char>(ch)); });
    if (special && !single_quote && !control) {
        return "'" + std::string(key) + "'";
    }
    return "\"" + escaped_basic(key) + "\"";
}

std::string toml_array(const std::vector<std::string>& items) {
    if (items.empty()) {
        return "[]";
    }
    if (items.size() == 1) {
        return "[" + toml_string(items.front()) + "]";
    }
    std::string out = "[\n";
    for (const auto& item : items) {
        out += "    " + toml_string(item) + ",\n";
    }
    out += "]";
    return out;
}

const char* toml_bool(bool value) {
    return value ? "true" : "false";
}

void line(std::string& out, std::string_view key, std::string_view value) {
    out += toml_key(key);
    out += " = ";
    out += value;
    out += '\n';
}

void header(std::string& out, std::initializer_list<std::string_view> path) {
    out += "\n[";
    bool first = true;
    for (const auto key : path) {
        if (!first) {
            out += '.';
        }
        first = false;
        out += toml_key(key);
    }
    out += "]\n";
}

// ============================================================================================ reading

struct ReadError {
    std::string message;
    std::vector<std::string> keys; // from the top level down to the failing value

    [[nodiscard]] std::string display() const {
        std::string out = message + "\n";
        if (!keys.empty()) {
            out += "in `";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i != 0) {
                    out += '.';
                }
                out += keys[i];
            }
            out += "`\n";
        }
        return out;
    }
};

template <class T> using Read = std::expected<T, ReadError>;
using Keys = std::vector<std::string>;

Keys child(const Keys& keys, std::string_view key) {
    Keys out = keys;
    out.emplace_back(key);
    return out;
}

std::unexpected<ReadError> fail(std::string message, Keys keys) {
    return std::unexpected(ReadError{std::move(message), std::move(keys)});
}

std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    std::string out = fmt::format("{}", value);
    if (out.find_first_of(".eE") == std::string::npos) {
        out += ".0";
    }
    return out;
}

// The found value of a reader message: "boolean `true`", "integer `5`", "string \"x\"", "sequence", ...
std::string found(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "string " + text::quoted_form(node.as_string()->get());
    case toml::node_type::integer:
        return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
        return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
        return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array:
        return "sequence";
    case toml::node_type::table:
        return "map";
    default:
        return "datetime";
    }
}

// The name of a value's type, for the messages of the one-entry enumeration tables.
std::string type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "string";
    case toml::node_type::integer:
        return "integer";
    case toml::node_type::floating_point:
        return "float";
    case toml::node_type::boolean:
        return "boolean";
    case toml::node_type::array:
        return "array";
    case toml::node_type::table:
        return "table";
    default:
        return "datetime";
    }
}

std::unexpected<ReadError> invalid_type(const toml::node& node, std::string_view expected, Keys keys) {
    return fail(tovrin_core::wire::invalid_type(found(node), expected), std::move(keys));
}

std::unexpected<ReadError> invalid_value(const toml::node& node, std::string_view expected, Keys keys) {
    return fail("invalid value: " + found(node) + ", expected " + std::string(expected), std::move(keys));
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

Read<std::string> read_string(const toml::node& node, const Keys& keys) {
    if (const auto* value = node.as_string()) {
        return value->get();
    }
    return invalid_type(node, "a string", keys);
}

Read<bool> read_bool(const toml::node& node, const Keys& keys) {
    if (const auto* value = node.as_boolean()) {
        return value->get();
    }
    return invalid_type(node, "a boolean", keys);
}

Read<std::uint64_t> read_unsigned(const toml::node& node, std::int64_t max, std::string_view expected,
                                  const Keys& keys) {
    if (const auto* value = node.as_integer()) {
        const std::int64_t n = value->get();
        if (n < 0 || n > max) {
            return invalid_value(node, expected, keys);
        }
        return static_cast<std::uint64_t>(n);
    }
    return invalid_type(node, expected, keys);
}

// An enumeration of unit variants: its name, or the generic table of one entry {name = {}} / {name = []}.
template <class E, class FromName>
Read<E> read_unit_enum(const toml::node& node, FromName from_name, const Keys& keys) {
    if (const auto* value = node.as_string()) {
        auto variant = from_name(value->get());
        if (!variant) {
            return fail(variant.error(), keys);
        }
        return *variant;
    }
    if (const auto* table = node.as_table()) {
        if (table->empty()) {
            return fail("wanted exactly 1 element, found 0 elements", keys);
        }
        if (table->size() > 1) {
            return fail("wanted exactly 1 element, more than 1 element", keys);
        }
        // The iterator owns what it points at: keep it alive while its entry is used.
        const auto entry = table->begin();
        const auto& [key, inner] = *entry;
        auto variant = from_name(key.str());
        if (!variant) {
            return fail(variant.error(), keys);
        }
        if (const auto* inner_table = inner.as_table()) {
            if (!inner_table->empty()) {
                return fail("expected empty table", keys);
            }
        } else if (const auto* inner_array = inner.as_array()) {
            if (!inner_array->empty()) {
                return fail("expected empty array", keys);
            }
        } else {
            return fail("expected table, found " + type_name(inner), keys);
        }
        return *variant;
    }
    return fail("invalid type: unit variant, expected string only", keys);
}

constexpr std::array<std::string_view, 3> kModeNames{"compact", "windowed", "fullscreen"};

Read<Window::Mode> read_mode(const toml::node& node, const Keys& keys) {
    const auto* value = node.as_string();
    if (!value) {
        return invalid_type(node, "variant identifier", keys);
    }
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
        if (kModeNames[i] == value->get()) {
            return static_cast<Window::Mode>(i);
        }
    }
    return fail(tovrin_core::wire::unknown_variant(value->get(), kModeNames), keys);
}

Read<Window> read_window(const toml::node& node, const Keys& keys) {
    if (const auto* table = node.as_table()) {
        const toml::node* mode_node = table->get("mode");
        if (!mode_node) {
            return fail(missing_field("mode"), keys);
        }
        auto mode = read_mode(*mode_node, child(keys, "mode"));
        if (!mode) {
            return std::unexpected(mode.error());
        }
        if (*mode != Window::Mode::Windowed) {
            return Window{*mode, 0, 0};
        }
        std::optional<std::uint16_t> width;
        std::optional<std::uint16_t> height;
        for (const auto& [key, value] : *table) {
            if (key.str() != "width" && key.str() != "height") {
                continue;
            }
            auto n = read_unsigned(value, 65535, "u16", child(keys, key.str()));
            if (!n) {
                return std::unexpected(n.error());
            }
            (key.str() == "width" ? width : height) = static_cast<std::uint16_t>(*n);
        }
        if (!width) {
            return fail(missing_field("width"), keys);
        }
        if (!height) {
            return fail(missing_field("height"), keys);
        }
        return Window::windowed(*width, *height);
    }
    if (const auto* array = node.as_array()) {
        if (array->empty()) {
            return fail(missing_field("mode"), keys);
        }
        auto mode = read_mode(*array->get(0), keys);
        if (!mode) {
            return std::unexpected(mode.error());
        }
        if (*mode != Window::Mode::Windowed) {
            return Window{*mode, 0, 0};
        }
        const std::size_t rest = array->size() - 1;
        std::uint16_t size[2] = {0, 0};
        for (std::size_t i = 0; i < std::min<std::size_t>(rest, 2); ++i) {
            auto n = read_unsigned(*array->get(i + 1), 65535, "u16", keys);
            if (!n) {
                return std::unexpected(n.error());
            }
            size[i] = static_cast<std::uint16_t>(*n);
        }
        if (rest < 2) {
            return fail(invalid_length(rest, "struct variant Window::Windowed with 2 elements"), keys);
        }
        if (rest > 2) {
            return fail(invalid_length(rest, "fewer elements in array"), keys);
        }
        return Window::windowed(size[0], size[1]);
    }
    return invalid_type(node, "internally tagged enum Window", keys);
}

constexpr std::array<std::string_view, 5> kProfileFields{"accounts", "accountIds", "lastAccount", "lastWorld",
                                                         "gameServers"};

std::expected<void, ReadError> read_profile_field(Profile& profile, std::size_t field, const toml::node& node,
                                                  const Keys& keys) {
    switch (field) {
    case 0: {
        const auto* array = node.as_array();
        if (!array) {
            return invalid_type(node, "a sequence", keys);
        }
        std::vector<std::string> accounts;
        for (const auto& element : *array) {
            auto name = read_string(element, keys);
            if (!name) {
                return std::unexpected(name.error());
            }
            accounts.push_back(*std::move(name));
        }
        profile.accounts = std::move(accounts);
        return {};
    }
    case 1: {
        const auto* table = node.as_table();
        if (!table) {
            return invalid_type(node, "a map", keys);
        }
        std::map<std::string, std::uint32_t> ids;
        for (const auto& [key, value] : *table) {
            auto id = read_unsigned(value, 4294967295LL, "u32", child(keys, key.str()));
            if (!id) {
                return std::unexpected(id.error());
            }
            ids.emplace(std::string(key.str()), static_cast<std::uint32_t>(*id));
        }
        profile.account_ids = std::move(ids);
        return {};
    }
    case 2:
    case 3: {
        auto name = read_string(node, keys);
        if (!name) {
            return std::unexpected(name.error());
        }
        (field == 2 ? profile.last_account : profile.last_world) = *std::move(name);
        return {};
    }
    default: {
        const auto* table = node.as_table();
        if (!table) {
            return invalid_type(node, "a map", keys);
        }
        std::map<std::string, std::string> servers;
        for (const auto& [key, value] : *table) {
            auto address = read_string(value, child(keys, key.str()));
            if (!address) {
                return std::unexpected(address.error());
            }
            servers.emplace(std::string(key.str()), *std::move(address));
        }
        profile.game_servers = std::move(servers);
        return {};
    }
    }
}

Read<Profile> read_profile(const toml::node& node, const Keys& keys) {
    Profile profile;
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            const auto it = std::find(kProfileFields.begin(), kProfileFields.end(), key.str());
            if (it == kProfileFields.end()) {
                continue;
            }
            const auto field = static_cast<std::size_t>(it - kProfileFields.begin());
            if (auto read = read_profile_field(profile, field, value, child(keys, key.str())); !read) {
                return std::unexpected(read.error());
            }
        }
        return profile;
    }
    if (const auto* array = node.as_array()) {
        for (std::size_t i = 0; i < std::min(array->size(), kProfileFields.size()); ++i) {
            if (auto read = read_profile_field(profile, i, *array->get(i), keys); !read) {
                return std::unexpected(read.error());
            }
        }
        if (array->size() > kProfileFields.size()) {
            return fail(invalid_length(array->size(), "fewer elements in array"), keys);
        }
        return profile;
    }
    return invalid_type(node, "struct Profile", keys);
}

Read<Profiles> read_profiles(const toml::node& node, const Keys& keys) {
    const auto* table = node.as_table();
    if (!table) {
        return invalid_type(node, "a map", keys);
    }
    Profiles profiles;
    for (const auto& [key, value] : *table) {
        auto environment = env::environment_from_name(key.str());
        if (!environment) {
            return fail(environment.error(), keys);
        }
        auto profile = read_profile(value, child(keys, key.str()));
        if (!profile) {
            return std::unexpected(profile.error());
        }
        profiles.insert_or_assign(*environment, *std::move(profile));
    }
    return profiles;
}

std::expected<void, ReadError> read_settings_field(Settings& settings, std::size_t field,
                                                   const toml::node& node, const Keys& keys) {
    const auto assign = [](auto& target, auto read) -> std::expected<void, ReadError> {
        if (!read) {
            return std::unexpected(read.error());
        }
        target = *std::move(read);
        return {};
    };
    switch (field) {
    case 0:
        return assign(settings.content_root, read_string(node, keys));
    case 1:
        return assign(settings.env,
                      read_unit_enum<Environment>(
                          node, [](std::string_view n) { return env::environment_from_name(n); }, keys));
    case 2:
        return assign(settings.lang,
                      read_unit_enum<dto::Lang>(
                          node, [](std::string_view n) { return portal::lang_from_code(n); }, keys));
    case 3:
        return assign(settings.scope,
                      read_unit_enum<dto::Scope>(
                          node, [](std::string_view n) { return scope::scope_from_name(n); }, keys));
    case 4: {
        auto read = read_unsigned(node, 255, "u8", keys);
        if (!read) {
            return std::unexpected(read.error());
        }
        settings.parallel = static_cast<std::uint8_t>(*read);
        return {};
    }
    case 5:
        return assign(settings.window, read_window(node, keys));
    case 6:
        return assign(settings.fast_streaming, read_bool(node, keys));
    case 7:
        return assign(settings.hide_on_launch, read_bool(node, keys));
    case 8:
        return assign(settings.profiles, read_profiles(node, keys));
    default:
        return assign(settings.import_offered, read_bool(node, keys));
    }
}

// Reads every key `Settings` knows, in the table's key order; other keys are skipped.
Read<Settings> read_settings_table(const toml::table& table) {
    Settings settings;
    std::array<bool, kSettingsFields.size()> seen{};
    for (const auto& [key, value] : table) {
        const auto it = std::find(kSettingsFields.begin(), kSettingsFields.end(), key.str());
        if (it == kSettingsFields.end()) {
            continue;
        }
        const auto field = static_cast<std::size_t>(it - kSettingsFields.begin());
        if (auto read = read_settings_field(settings, field, value, {std::string(key.str())}); !read) {
            return std::unexpected(read.error());
        }
        seen[field] = true;
    }
    for (std::size_t field = 0; field < kSettingsFields.size(); ++field) {
        if (!seen[field]) {
            return fail(missing_field(kSettingsFields[field]), {});
        }
    }
    return settings;
}

// ========================================================================================== the table

toml::table window_table(const Window& window) {
    toml::table table;
    table.insert_or_assign("mode", std::string(dto::mode_name(window.mode)));
    if (window.mode == Window::Mode::Windowed) {
        table.insert_or_assign("width", static_cast<std::int64_t>(window.width));
        table.insert_or_assign("height", static_cast<std::int64_t>(window.height));
    }
    return table;
}

toml::table profile_table(const Profile& profile) {
    toml::table table;
    toml::array accounts;
    for (const auto& account : profile.accounts) {
        accounts.push_back(account);
    }
    table.insert_or_assign("accounts", std::move(accounts));
    toml::table ids;
    for (const auto& [user, id] : profile.account_ids) {
        ids.insert_or_assign(user, static_cast<std::int64_t>(id));
    }
    table.insert_or_assign("accountIds", std::move(ids));
    if (profile.last_account) {
        table.insert_or_assign("lastAccount", *profile.last_account);
    }
    if (profile.last_world) {
        table.insert_or_assign("lastWorld", *profile.last_world);
    }
    toml::table servers;
    for (const auto& [host, address] : profile.game_servers) {
        servers.insert_or_assign(host, address);
    }
    table.insert_or_assign("gameServers", std::move(servers));
    return table;
}

// The record as a TOML table with the keys, nesting and values that its text holds.
toml::table settings_table(const Settings& settings) {
    toml::table table;
    table.insert_or_assign("contentRoot", settings.content_root);
    table.insert_or_assign("env", std::string(env::name(settings.env)));
    table.insert_or_assign("lang", std::string(portal::lang_code(settings.lang)));
    table.insert_or_assign("scope", std::string(scope::name(settings.scope)));
    table.insert_or_assign("parallel", static_cast<std::int64_t>(settings.parallel));
    table.insert_or_assign("fastStreaming", settings.fast_streaming);
    table.insert_or_assign("hideOnLaunch", settings.hide_on_launch);
    table.insert_or_assign("importOffered", settings.import_offered);
    table.insert_or_assign("window", window_table(settings.window));
    toml::table profiles;
    for (const auto& [environment, profile] : settings.profiles) {
        profiles.insert_or_assign(std::string(env::name(environment)), profile_table(profile));
    }
    table.insert_or_assign("profiles", std::move(profiles));
    return table;
}

// Moves account keys kept at the top level by older versions into the production profile, unless the
// file already has one.
void migrate_legacy_keys(toml::table& file) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLegacyKeys{{
        {"accounts", "accounts"},
        {"account_ids", "accountIds"},
        {"last_account", "lastAccount"},
        {"last_world", "lastWorld"},
    }};
    toml::table moved;
    for (const auto& [old_key, new_key] : kLegacyKeys) {
        for (const std::string_view key : {old_key, new_key}) {
            if (const toml::node* value = file.get(key)) {
                moved.insert_or_assign(new_key, *value);
                file.erase(key);
            }
        }
    }
    if (moved.empty()) {
        return;
    }
    if (!file.contains("profiles")) {
        file.insert_or_assign("profiles", toml::table{});
    }
    if (auto* profiles = file.get_as<toml::table>("profiles");
        profiles && !profiles->contains("production")) {
        profiles->insert_or_assign("production", std::move(moved));
    }
}

void repair_stale_values(toml::table& merged) {
    if (auto* parallel = merged.get_as<std::int64_t>("parallel"); parallel && parallel->get() == 8) {
        *parallel = 16;
    }
    if (auto* window = merged.get_as<toml::table>("window")) {
        if (auto* mode = window->get_as<std::string>("mode"); mode && mode->get() == "default") {
            *mode = std::string("compact");
        }
    }
}

std::optional<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

// ============================================================================================ public

Settings default_settings() {
    Settings settings;
    settings.content_root = text::lossy_path(tovrin_platform::temp_dir() / std::string(kContentFolderName));
    return settings;
}

bool is_absolute_content_root(std::string_view text) {
    return !text.empty() && text.front() == '/';
}

Settings sanitize_settings(Settings settings) {
    if (!is_absolute_content_root(settings.content_root)) {
        settings.content_root = default_settings().content_root;
    }
    settings.parallel = std::clamp<std::uint8_t>(settings.parallel, 1, 32);
    if (settings.window.mode == Window::Mode::Windowed) {
        settings.window.width = std::max<std::uint16_t>(settings.window.width, 640);
        settings.window.height = std::max<std::uint16_t>(settings.window.height, 400);
    }
    for (auto& [environment, profile] : settings.profiles) {
        std::vector<std::string> kept;
        std::vector<std::string> kept_lower;
        for (auto& account : profile.accounts) {
            if (text::trim(account).empty()) {
                continue;
            }
            std::string lower = text::to_lower(account);
            if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) {
                continue;
            }
            kept_lower.push_back(std::move(lower));
            kept.push_back(std::move(account));
        }
        profile.accounts = std::move(kept);
    }
    return settings;
}

std::string render_settings(const Settings& settings) {
    std::string out;
    line(out, "contentRoot", toml_string(settings.content_root));
    line(out, "env", toml_string(env::name(settings.env)));
    line(out, "lang", toml_string(portal::lang_code(settings.lang)));
    line(out, "scope", toml_string(scope::name(settings.scope)));
    line(out, "parallel", std::to_string(settings.parallel));
    line(out, "fastStreaming", toml_bool(settings.fast_streaming));
    line(out, "hideOnLaunch", toml_bool(settings.hide_on_launch));
    line(out, "importOffered", toml_bool(settings.import_offered));

    header(out, {"window"});
    line(out, "mode", toml_string(dto::mode_name(settings.window.mode)));
    if (settings.window.mode == Window::Mode::Windowed) {
        line(out, "width", std::to_string(settings.window.width));
        line(out, "height", std::to_string(settings.window.height));
    }

    if (settings.profiles.empty()) {
        header(out, {"profiles"});
    }
    for (const auto& [environment, profile] : settings.profiles) {
        const std::string_view name = env::name(environment);
        header(out, {"profiles", name});
        line(out, "accounts", toml_array(profile.accounts));
        if (profile.last_account) {
            line(out, "lastAccount", toml_string(*profile.last_account));
        }
        if (profile.last_world) {
            line(out, "lastWorld", toml_string(*profile.last_world));
        }
        header(out, {"profiles", name, "accountIds"});
        for (const auto& [user, id] : profile.account_ids) {
            line(out, user, std::to_string(id));
        }
        header(out, {"profiles", name, "gameServers"});
        for (const auto& [host, address] : profile.game_servers) {
            line(out, host, toml_string(address));
        }
    }
    return out;
}

FileContents read_settings_file(std::string_view bytes) {
    FileContents contents;
    contents.settings = default_settings();
    if (!text::is_valid_utf8(bytes)) {
        contents.outcome = FileContents::Outcome::Unusable;
        return contents;
    }
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    auto file = parse_toml(bytes);
    if (!file) {
        contents.outcome = FileContents::Outcome::Unusable;
        return contents;
    }
    migrate_legacy_keys(*file);
    toml::table merged = settings_table(contents.settings);
    for (const auto& [key, value] : *file) {
        merged.insert_or_assign(key, value);
    }
    repair_stale_values(merged);
    auto read = read_settings_table(merged);
    if (!read) {
        contents.outcome = FileContents::Outcome::Disregarded;
        contents.error = read.error().display();
        return contents;
    }
    contents.settings = *std::move(read);
    return contents;
}

std::expected<Settings, std::string> settings_from_toml(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(std::string(error.description()));
    }
    auto read = read_settings_table(table);
    if (!read) {
        return std::unexpected(read.error().display());
    }
    return *std::move(read);
}

Settings load_settings(const std::filesystem::path& data_dir, fs::FileSystem& fs) {
    const auto bytes = fs.read(data_dir / std::string(kFileName));
    if (!bytes) {
        return sanitize_settings(default_settings());
    }
    FileContents contents =
        read_settings_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (contents.outcome == FileContents::Outcome::Disregarded) {
        tlog::warn(kLogTarget, "settings ignored", tlog::field("error", contents.error));
    }
    return sanitize_settings(std::move(contents.settings));
}

std::expected<void, std::string> write_settings(const std::filesystem::path& data_dir,
                                                const Settings& settings, fs::FileSystem& fs) {
    if (auto made = fs.create_dirs(data_dir); !made) {
        return std::unexpected(made.error().display());
    }
    const std::string rendered = render_settings(settings);
    const auto target = data_dir / std::string(kFileName);

    // A file that loading disregarded still holds what the user had (saved accounts among it): keep it
    // beside the new one instead of replacing it silently.
    if (const auto old = fs.read(target)) {
        const std::string_view old_text(reinterpret_cast<const char*>(old->data()), old->size());
        if (read_settings_file(old_text).outcome != FileContents::Outcome::Read) {
            const auto backup = data_dir / std::string(kBackupName);
            if (auto kept = tovrin_net::store::write_atomic_flushed(backup, *old, fs); !kept) {
                return std::unexpected(kept.error().display());
            }
            tlog::warn(kLogTarget, "unusable settings file kept as backup",
                       tlog::field("path", text::lossy_path(backup)));
        }
    }

    const auto* data = reinterpret_cast<const std::uint8_t*>(rendered.data());
    if (auto written =
            tovrin_net::store::write_atomic_flushed(target, fs::ByteView(data, rendered.size()), fs);
        !written) {
        return std::unexpected(written.error().display());
    }
    return {};
}

} // namespace tovrin_launcher::settings
