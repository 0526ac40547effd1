// A record is described once, by its member table: for each member its wire name, its member pointer and
// its doc, in declaration order (the order of the JSON members, of the array form and of the bindings'
// fields). The JSON writer, the JSON and TOML readers and the bindings' description all walk this table;
// none of them names a member on its own.
//
//   template <> struct RecordInfo<Mirror> {
//       static constexpr std::string_view name = "Mirror";
//       static constexpr std::string_view doc = " A content mirror as the UI shows it.";
//       static constexpr bool default_fields = false; // every member must be present when read
//       static constexpr auto members = std::tuple{member("host", &Mirror::host, " The host."), ...};
//   };
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tovrin_launcher::dto {

template <class R, class T> struct Member {
    using Record = R;
    using Type = T;
    std::string_view wire; // the wire name, camel case: "contentRoot"
    T R::*field;
    std::string_view doc; // every line with its leading blank
};

template <class R, class T>
[[nodiscard]] constexpr Member<R, T> member(std::string_view wire, T R::*field, std::string_view doc) {
    return Member<R, T>{wire, field, doc};
}

// Specialised once per record, beside the record.
template <class R> struct RecordInfo;

template <class R>
concept DescribedRecord = requires {
    RecordInfo<R>::name;
    RecordInfo<R>::members;
};

// Calls `visit(member)` for each member of a table, in order.
template <class Members, class Visit> constexpr void for_each_member(const Members& members, Visit&& visit) {
    std::apply([&](const auto&... m) { (visit(m), ...); }, members);
}

// The position of the member with this wire name.
template <class Members>
[[nodiscard]] constexpr std::optional<std::size_t> member_index(const Members& members,
                                                                std::string_view wire) {
    std::optional<std::size_t> found;
    std::size_t index = 0;
    for_each_member(members, [&](const auto& m) {
        if (!found && m.wire == wire) {
            found = index;
        }
        ++index;
    });
    return found;
}

// Calls `visit(member)` for the member at this position; answers whether there is one.
template <class Members, class Visit>
constexpr bool visit_member_at(const Members& members, std::size_t index, Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((I == index ? (visit(std::get<I>(members)), true) : false) || ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Members>>{});
}

template <class Members> inline constexpr std::size_t member_count = std::tuple_size_v<Members>;

// The shapes of member types that the writer, the reader and the bindings' description take apart.
template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;
template <class T> inline constexpr bool is_vector = false;
template <class T> inline constexpr bool is_vector<std::vector<T>> = true;
template <class T> inline constexpr bool is_map = false;
template <class K, class V> inline constexpr bool is_map<std::map<K, V>> = true;

} // namespace tovrin_launcher::dto
