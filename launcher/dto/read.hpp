// The one reader of the front-end records, driven by their member and enum tables and written once for
// both documents that hold them: the JSON the front end sends and the TOML of settings.toml. A document
// kind is a small adapter `F` over its parsed values:
//
//   using Node;                                         // a parsed value
//   static std::string found(const Node&);              // "integer `5`", "string \"x\"", "map", ...
//   static const std::string* string(const Node&);      // null when not a string
//   static std::optional<bool> boolean(const Node&);
//   static std::optional<std::optional<std::uint64_t>> integer(const Node&); // inner empty: negative
//   static bool is_null(const Node&), is_object(const Node&), is_array(const Node&);
//   static std::vector<std::pair<std::string_view, const Node*>> members(const Node&); // in key byte order
//   static std::size_t size(const Node&); static const Node& element(const Node&, std::size_t);
//   static const Node* find(const Node&, std::string_view key);
//   template <class E> static Read<E> unit_enum(const Node&, const Keys&); // the document's enum forms
//
// The reader's messages follow one wording ("missing field `env`", "invalid type: string \"x\", expected
// u8", "unknown variant `Full`, expected one of ..."); the first error ends the reading. Errors carry the
// keys from the top down to the failing value, which the settings file shows and JSON leaves out.
#pragma once

#include "core/wire/enum_table.hpp"
#include "launcher/dto/records.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovrin_launcher::dto::read {

using Keys = std::vector<std::string>;

struct ReadError {
    std::string message;
    Keys keys; // from the top level down to the failing value

    // The message, a line feed, and "in `a.b.c`" and a line feed when there are keys.
    [[nodiscard]] std::string display() const;
};

template <class T> using Read = std::expected<T, ReadError>;

[[nodiscard]] Keys child(const Keys& keys, std::string_view key);
[[nodiscard]] std::unexpected<ReadError> fail(std::string message, Keys keys);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string invalid_length(std::size_t len, std::string_view expected);

namespace detail {
// "u8", "u16", "u32"
template <class T> constexpr std::string_view width_name() {
    if constexpr (sizeof(T) == 1) {
        return "u8";
    } else if constexpr (sizeof(T) == 2) {
        return "u16";
    } else {
        return "u32";
    }
}
} // namespace detail

template <class F, class T> Read<T> value(const typename F::Node& node, const Keys& keys);

template <class F>
std::unexpected<ReadError> invalid_type(const typename F::Node& node, std::string_view expected,
                                        const Keys& keys) {
    return fail(tovrin_core::wire::invalid_type(F::found(node), expected), keys);
}

// Reads the members of a table from an object (matched by wire name, in key order, other names skipped,
// each error under the member's key) or from an array (in table order, `offset` elements in). `expected`
// names the whole ("struct Settings") for the messages on the element count.
template <class F, class R, class Members>
std::expected<void, ReadError> members_into(R& record, const typename F::Node& node, const Keys& keys,
                                            const Members& members, bool default_fields,
                                            std::string_view expected, std::size_t offset = 0) {
    constexpr std::size_t count = member_count<Members>;
    std::expected<void, ReadError> result;
    const auto read_into = [&](const auto& m, const typename F::Node& from, const Keys& at) {
        using T = typename std::remove_cvref_t<decltype(m)>::Type;
        auto read = value<F, T>(from, at);
        if (!read) {
            result = std::unexpected(read.error());
            return;
        }
        record.*m.field = *std::move(read);
    };
    if (F::is_object(node)) {
        std::array<bool, count> seen{};
        for (const auto& [key, member_node] : F::members(node)) {
            const auto index = member_index(members, key);
            if (!index) {
                continue;
            }
            visit_member_at(members, *index,
                            [&](const auto& m) { read_into(m, *member_node, child(keys, key)); });
            if (!result) {
                return result;
            }
            seen[*index] = true;
        }
        if (!default_fields) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!seen[i]) {
                    std::string_view name;
                    visit_member_at(members, i, [&](const auto& m) { name = m.wire; });
                    return fail(missing_field(name), keys);
                }
            }
        }
        return {};
    }
    if (F::is_array(node)) {
        const std::size_t size = F::size(node) - offset;
        for (std::size_t i = 0; i < std::min(size, count); ++i) {
            visit_member_at(members, i,
                            [&](const auto& m) { read_into(m, F::element(node, offset + i), keys); });
            if (!result) {
                return result;
            }
        }
        if (!default_fields && size < count) {
            return fail(
                invalid_length(size, std::string(expected) + " with " + std::to_string(count) + " elements"),
                keys);
        }
        if (size > count) {
            return fail(invalid_length(size, "fewer elements in array"), keys);
        }
        return {};
    }
    return invalid_type<F>(node, expected, keys);
}

template <class F, DescribedRecord R> Read<R> record(const typename F::Node& node, const Keys& keys) {
    using Info = RecordInfo<R>;
    R out;
    const std::string expected = "struct " + std::string(Info::name);
    if (auto read = members_into<F>(out, node, keys, Info::members, Info::default_fields, expected); !read) {
        return std::unexpected(read.error());
    }
    return out;
}

template <class F> Read<Window::Mode> window_mode(const typename F::Node& node, const Keys& keys) {
    const std::string* text = F::string(node);
    if (text == nullptr) {
        return invalid_type<F>(node, "variant identifier", keys);
    }
    auto mode = kWindowTable.from_wire(*text);
    if (!mode) {
        return fail(mode.error(), keys);
    }
    return *mode;
}

// The tag first, from the tag key or the first element; then, for `Windowed`, its members.
template <class F> Read<Window> window(const typename F::Node& node, const Keys& keys) {
    const bool object = F::is_object(node);
    if (!object && !F::is_array(node)) {
        return invalid_type<F>(node, "internally tagged enum " + std::string(kWindowTable.type_name()), keys);
    }
    const typename F::Node* tag = object              ? F::find(node, kWindowTag)
                                  : F::size(node) > 0 ? &F::element(node, 0)
                                                      : nullptr;
    if (tag == nullptr) {
        return fail(missing_field(kWindowTag), keys);
    }
    auto mode = window_mode<F>(*tag, object ? child(keys, kWindowTag) : keys);
    if (!mode) {
        return std::unexpected(mode.error());
    }
    Window out{*mode, 0, 0};
    if (*mode == Window::Mode::Windowed) {
        const std::string expected = "struct " + std::string(WindowedInfo::name);
        if (auto read = members_into<F>(out, node, keys, WindowedInfo::members, WindowedInfo::default_fields,
                                        expected, object ? 0 : 1);
            !read) {
            return std::unexpected(read.error());
        }
    }
    return out;
}

template <class F, class T> Read<T> value(const typename F::Node& node, const Keys& keys) {
    if constexpr (std::same_as<T, std::string>) {
        if (const std::string* text = F::string(node)) {
            return *text;
        }
        return invalid_type<F>(node, "a string", keys);
    } else if constexpr (std::same_as<T, bool>) {
        if (const auto flag = F::boolean(node)) {
            return *flag;
        }
        return invalid_type<F>(node, "a boolean", keys);
    } else if constexpr (std::unsigned_integral<T>) {
        constexpr std::string_view width = detail::width_name<T>();
        const auto number = F::integer(node);
        if (!number) {
            return invalid_type<F>(node, width, keys);
        }
        if (!*number || **number > std::numeric_limits<T>::max()) {
            return fail("invalid value: " + F::found(node) + ", expected " + std::string(width), keys);
        }
        return static_cast<T>(**number);
    } else if constexpr (tovrin_core::wire::WireEnum<T>) {
        return F::template unit_enum<T>(node, keys);
    } else if constexpr (is_optional<T>) {
        if (F::is_null(node)) {
            return T{};
        }
        auto inner = value<F, typename T::value_type>(node, keys);
        if (!inner) {
            return std::unexpected(inner.error());
        }
        return T(*std::move(inner));
    } else if constexpr (is_vector<T>) {
        if (!F::is_array(node)) {
            return invalid_type<F>(node, "a sequence", keys);
        }
        T out;
        for (std::size_t i = 0; i < F::size(node); ++i) {
            auto element = value<F, typename T::value_type>(F::element(node, i), keys);
            if (!element) {
                return std::unexpected(element.error());
            }
            out.push_back(*std::move(element));
        }
        return out;
    } else if constexpr (is_map<T>) {
        if (!F::is_object(node)) {
            return invalid_type<F>(node, "a map", keys);
        }
        using Key = typename T::key_type;
        T out;
        for (const auto& [key, member_node] : F::members(node)) {
            Key map_key;
            if constexpr (tovrin_core::wire::WireEnum<Key>) {
                auto known = tovrin_core::wire::table_of<Key>().from_wire(key);
                if (!known) {
                    return fail(known.error(), keys);
                }
                map_key = *known;
            } else {
                map_key = Key(key);
            }
            auto element = value<F, typename T::mapped_type>(*member_node, child(keys, key));
            if (!element) {
                return std::unexpected(element.error());
            }
            out.insert_or_assign(std::move(map_key), *std::move(element));
        }
        return out;
    } else if constexpr (std::same_as<T, Window>) {
        return window<F>(node, keys);
    } else {
        return record<F, T>(node, keys);
    }
}

// The members of an object in the byte order of their names, the order in which the reader meets them.
template <class Pairs> void sort_by_key(Pairs& members) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

} // namespace tovrin_launcher::dto::read
