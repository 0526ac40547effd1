/*
 * Turns parsed JSON into launcher records and parses raw JSON text while watching for repeated
 * members. The record readers all pass through `read_json`, which runs the generic `read::value`
 * with `JsonFormat` telling it how to inspect a JSON value, so plain and ordered documents share
 * one path. A failure leaves here as a message only. `parse_json_unique` works a step earlier, on
 * the text itself, because repeated keys can be seen only while parsing.
 */
#include "launcher/dto/readers.hpp"

#include "core/wire/reader_error.hpp"
#include "launcher/dto/read.hpp"

#include <set>

namespace tovrin_launcher::dto {

namespace {

using read::Keys;
using read::Read;

// The JSON document for the one reader: nlohmann's plain and ordered values alike.
template <class J> struct JsonFormat {
    using Node = J;

    static std::string found(const J& value) { return tovrin_core::wire::json_kind(value); }
    // Points into `value` instead of copying, so the result lasts only as long as the document
    // does and must not be kept past it.
    static const std::string* string(const J& value) {
        return value.is_string() ? &value.template get_ref<const std::string&>() : nullptr;
    }
    static std::optional<bool> boolean(const J& value) {
        return value.is_boolean() ? std::optional(value.template get<bool>()) : std::nullopt;
    }
    // The outer optional tells whether the value is an integer at all, the inner one whether it
    // can be unsigned. 7 gives 7, -1 gives a filled outer with an empty inner, and 1.5 or "7"
    // gives an empty outer.
    static std::optional<std::optional<std::uint64_t>> integer(const J& value) {
        if (value.is_number_unsigned()) {
            return std::optional(value.template get<std::uint64_t>());
        }
        // nlohmann also answers true here for unsigned numbers, so the unsigned test has to come
        // first: a number above the int64 maximum would otherwise turn negative in the conversion.
        if (value.is_number_integer()) {
            const auto n = value.template get<std::int64_t>();
            return n < 0 ? std::optional<std::uint64_t>() : std::optional(static_cast<std::uint64_t>(n));
        }
        return std::nullopt;
    }
    static bool is_null(const J& value) { return value.is_null(); }
    static bool is_object(const J& value) { return value.is_object(); }
    static bool is_array(const J& value) { return value.is_array(); }
    // The pairs hold views of the keys and pointers to the values, so `object` must outlive the
    // list.
    static std::vector<std::pair<std::string_view, const J*>> members(const J& object) {
        std::vector<std::pair<std::string_view, const J*>> out;
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.emplace_back(it.key(), &it.value());
        }
        // An ordered document iterates in insertion order, so sorting gives both kinds of document
        // the same sequence.
        read::sort_by_key(out);
        return out;
    }
    static std::size_t size(const J& value) { return value.size(); }
    static const J& element(const J& value, std::size_t i) { return value.at(i); }
    // Null means the key is absent. A member that is present with the value null still gives a
    // pointer.
    static const J* find(const J& object, std::string_view key) {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    // A unit variant: its name as a string, or an object {name: null}.
    template <class E> static Read<E> unit_enum(const J& value, const Keys& keys) {
        const auto& table = tovrin_core::wire::table_of<E>();
        const auto named = [&](std::string_view name) -> Read<E> {
            auto variant = table.from_wire(name);
            if (!variant) {
                return read::fail(variant.error(), keys);
            }
            return *variant;
        };
        if (const std::string* text = string(value)) {
            return named(*text);
        }
        if (value.is_object()) {
            // Both {} and an object with two names stop here, since neither picks one variant.
            if (value.size() != 1) {
                return read::fail("invalid value: map, expected map with a single key", keys);
            }
            const auto it = value.begin();
            auto variant = named(it.key());
            // The name is looked up first, so an unknown name is reported even when its payload is
            // wrong too. The payload is judged only for a known name.
            if (variant && !it.value().is_null()) {
                return read::invalid_type<JsonFormat>(it.value(), "unit variant", keys);
            }
            return variant;
        }
        return read::invalid_type<JsonFormat>(value, "string or map", keys);
    }
};

template <class T, class J> std::expected<T, std::string> read_json(const J& value) {
    auto read = read::value<JsonFormat<J>, T>(value, {});
    if (!read) {
        return std::unexpected(std::move(read.error().message));
    }
    return *std::move(read);
}

} // namespace

// Each reader comes as two overloads because the shared template is local to this source file and
// callers could not instantiate it.
std::expected<Settings, std::string> read_settings_arg(const nlohmann::json& value) {
    return read_json<Settings>(value);
}
std::expected<Settings, std::string> read_settings_arg(const Json& value) {
    return read_json<Settings>(value);
}
std::expected<Window, std::string> read_window_arg(const nlohmann::json& value) {
    return read_json<Window>(value);
}
std::expected<Window, std::string> read_window_arg(const Json& value) {
    return read_json<Window>(value);
}
std::expected<Profiles, std::string> read_profiles_arg(const nlohmann::json& value) {
    return read_json<Profiles>(value);
}
std::expected<Profiles, std::string> read_profiles_arg(const Json& value) {
    return read_json<Profiles>(value);
}
std::expected<Scope, std::string> read_scope_content(const nlohmann::json& value) {
    return read_json<Scope>(value);
}
std::expected<Scope, std::string> read_scope_content(const Json& value) {
    return read_json<Scope>(value);
}
std::expected<GameOption, std::string> read_game_option(const nlohmann::json& value) {
    return read_json<GameOption>(value);
}
std::expected<GameOption, std::string> read_game_option(const Json& value) {
    return read_json<GameOption>(value);
}
std::expected<std::vector<GameOption>, std::string> read_game_options(const nlohmann::json& value) {
    return read_json<std::vector<GameOption>>(value);
}
std::expected<std::vector<GameOption>, std::string> read_game_options(const Json& value) {
    return read_json<std::vector<GameOption>>(value);
}

std::expected<Json, std::string> parse_json_unique(std::string_view text) {
    // A stack with one set of keys for each object still open. {"a":{"a":1}} passes because the
    // two keys land in different sets, while {"a":1,"a":2} finds the second "a" in the same set.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    const Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::key:
            // The insertion runs before `duplicate` is tested, and only the first repeated key is
            // kept for the message.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                !duplicate) {
                duplicate = parsed.get<std::string>();
            }
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty()) {
                open_objects.pop_back();
            }
            break;
        default:
            break;
        }
        // Answering false would make the parser drop the element, so the callback only observes.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text, track);
    } catch (const Json::exception& error) {
        // Catches the library's base exception, which covers out of range numbers such as 1e999 as
        // well as syntax errors.
        return std::unexpected(std::string(error.what()));
    }
    // Checked after the whole text has parsed, so a syntax error further on wins over a repeated
    // key.
    if (duplicate) {
        return std::unexpected("duplicate field `" + *duplicate + "`");
    }
    return value;
}

} // namespace tovrin_launcher::dto
