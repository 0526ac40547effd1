/*
 * Turns TOML text into a table, mends tables that hold outdated keys or values, and reads a table
 * into a `Settings` record. The walk over the record belongs to the shared reader in `dto::read`:
 * `TomlFormat` answers its questions about toml++ nodes, and `found` and `type_name` supply words
 * for type errors. `migrate_legacy_keys` and `repair_stale_values` change the table they are
 * given, so they affect a record only when they run before `read_settings_table`.
 */
#include "launcher/settings/toml_read.hpp"

#include "core/text/text.hpp"
#include "launcher/settings/toml_guard.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovrin_launcher::settings {

namespace text = tovrin_core::text;
using dto::read::fail;
using dto::read::Keys;
using dto::read::Read;

namespace {

// NaN and the infinities are handled first, since the ".0" rule below would otherwise turn "inf"
// into "inf.0".
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    std::string out = fmt::format("{}", value);
    // fmt prints 3.0 as "3"; the suffix keeps it recognisable as a float in the message. "1e+20"
    // has an exponent and stays.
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
    // Dates, times and date-times are separate node types in toml++, but share one word here.
    default:
        return "datetime";
    }
}

// The name of a value's type, for the messages of the one-entry enumeration tables.
std::string type_name(const toml::node& node) {
    // The words differ from those of `found` ("array" against "sequence", "table" against "map"),
    // so the two functions cannot stand in for each other.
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

// The TOML document for the one reader of the records.
struct TomlFormat {
    using Node = toml::node;

    static std::string found(const toml::node& node) { return settings::found(node); }
    // Null means another type. The pointer leads into the document, which must outlive it.
    static const std::string* string(const toml::node& node) {
        const auto* value = node.as_string();
        return value != nullptr ? &value->get() : nullptr;
    }
    static std::optional<bool> boolean(const toml::node& node) {
        const auto* value = node.as_boolean();
        return value != nullptr ? std::optional(value->get()) : std::nullopt;
    }
    // The outer optional says whether the node is an integer, the inner one whether it fits an
    // unsigned value: a string gives an empty outer, -1 an outer holding an empty inner, and 5
    // gives 5.
    static std::optional<std::optional<std::uint64_t>> integer(const toml::node& node) {
        const auto* value = node.as_integer();
        if (value == nullptr) {
            return std::nullopt;
        }
        const std::int64_t n = value->get();
        return n < 0 ? std::optional<std::uint64_t>() : std::optional(static_cast<std::uint64_t>(n));
    }
    // TOML has no null: an absent optional value is an absent key.
    static bool is_null(const toml::node&) { return false; }
    static bool is_object(const toml::node& node) { return node.is_table(); }
    static bool is_array(const toml::node& node) { return node.is_array(); }
    // The node must be a table, as `as_table` gives null for anything else. The key views and node
    // pointers lead into that table and are valid only while it lives unchanged.
    static std::vector<std::pair<std::string_view, const toml::node*>> members(const toml::node& node) {
        std::vector<std::pair<std::string_view, const toml::node*>> out;
        for (const auto& [key, value] : *node.as_table()) {
            out.emplace_back(key.str(), &value);
        }
        dto::read::sort_by_key(out);
        return out;
    }
    static std::size_t size(const toml::node& node) { return node.as_array()->size(); }
    // Needs an array and an index below `size(node)`; past the end, `get` returns null, which is
    // dereferenced here.
    static const toml::node& element(const toml::node& node, std::size_t i) {
        return *node.as_array()->get(i);
    }
    // Null when the table has no such key, which is how an absent optional value shows itself.
    static const toml::node* find(const toml::node& node, std::string_view key) {
        return node.as_table()->get(key);
    }

    // An enumeration of unit variants: its name, or the generic table of one entry {name = {}} / {name = []}.
    template <class E> static Read<E> unit_enum(const toml::node& node, const Keys& keys) {
        // Both accepted forms look the name up here, so an unknown name gives the same error text
        // in either.
        const auto from_name = [](std::string_view name) {
            return tovrin_core::wire::table_of<E>().from_wire(name);
        };
        if (const auto* value = node.as_string()) {
            auto variant = from_name(value->get());
            if (!variant) {
                return fail(variant.error(), keys);
            }
            return *variant;
        }
        if (const auto* table = node.as_table()) {
            // Exactly one key is needed, since the key itself is the variant's name. An empty
            // table must be turned away before `begin()` is dereferenced below.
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
            // The name has been checked by now, so an unknown name is reported before a bad
            // payload. For a known name, `{name = {}}` and `{name = []}` pass, while `{name = 1}`
            // fails with "expected table, found integer".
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
};

} // namespace

// Gives nothing on failure and puts the reason in `error`, which may be null; on success `error`
// is left untouched. The guard must come before `toml::parse`, because it turns away text the
// parser cannot handle in a defined way.
std::optional<toml::table> parse_toml(std::string_view text, std::string* error) {
    if (auto refused = refuse_unsafe_toml(text)) {
        if (error != nullptr) {
            *error = *std::move(refused);
        }
        return std::nullopt;
    }
    // toml++ reports bad syntax by throwing; it ends here as an empty result, so callers need no
    // handler for parse errors.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& parse_error) {
        if (error != nullptr) {
            *error = std::string(parse_error.description());
        }
        return std::nullopt;
    }
}

// The empty key path marks the root, so paths in error messages start at the top of the file.
Read<Settings> read_settings_table(const toml::table& table) {
    return dto::read::value<TomlFormat, Settings>(table, {});
}

// Moves account keys kept at the top level by older versions into the production profile, unless the
// file already has one.
void migrate_legacy_keys(toml::table& file) {
    // Each pair is the old spelling and the key used inside a profile. "accounts" has the same
    // name in both places.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLegacyKeys{{
        {"accounts", "accounts"},
        {"account_ids", "accountIds"},
        {"last_account", "lastAccount"},
        {"last_world", "lastWorld"},
    }};
    toml::table moved;
    for (const auto& [old_key, new_key] : kLegacyKeys) {
        // The new spelling is visited second and overwrites: with both `last_world` and
        // `lastWorld` present, the latter's value is kept. For "accounts" the second pass finds
        // nothing, as the first has erased it.
        for (const std::string_view key : {old_key, new_key}) {
            if (const toml::node* value = file.get(key)) {
                // The copy has to be made before the erase, which destroys the node `value` points
                // at.
                moved.insert_or_assign(new_key, *value);
                file.erase(key);
            }
        }
    }
    // Without legacy keys the table stays as it was; in particular, no empty "profiles" is added.
    if (moved.empty()) {
        return;
    }
    if (!file.contains("profiles")) {
        file.insert_or_assign("profiles", toml::table{});
    }
    // If "profiles" is not a table, `get_as` gives null and the value stays for the reader to
    // judge. The old keys have left the top level by now, also when an existing "production"
    // profile means they are not inserted.
    if (auto* profiles = file.get_as<toml::table>("profiles");
        profiles && !profiles->contains("production")) {
        profiles->insert_or_assign("production", std::move(moved));
    }
}

// Changes values in place and adds no keys. `get_as` matches the exact node type, so an integer 8
// becomes 16 while 8.0 or "8" stays, and a "window" that is missing or not a table is passed over.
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

} // namespace tovrin_launcher::settings
