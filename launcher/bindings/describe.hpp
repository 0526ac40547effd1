// The bindings' descriptions taken from the records' own tables: a record's fields from its member table,
// an enumeration's variants from its enum table, and each C++ type's type expression (a named type is
// entered through its builder, so every place that reaches it refers to the one description).
#pragma once

#include "launcher/bindings/bindings.hpp"
#include "launcher/dto/command_error.hpp"
#include "launcher/dto/records.hpp"

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_launcher::bindings {

// The builder of each named type that crosses to the front end.
template <class T> struct Named;
template <> struct Named<dto::Settings> {
    static constexpr TypeCollection::Builder builder = settings_named_type;
};
template <> struct Named<dto::Profile> {
    static constexpr TypeCollection::Builder builder = profile_named_type;
};
template <> struct Named<dto::Window> {
    static constexpr TypeCollection::Builder builder = window_named_type;
};
template <> struct Named<dto::Scope> { static constexpr TypeCollection::Builder builder = scope_named_type; };
template <> struct Named<dto::Stage> { static constexpr TypeCollection::Builder builder = stage_named_type; };
template <> struct Named<dto::Prep> { static constexpr TypeCollection::Builder builder = prep_named_type; };
template <> struct Named<dto::Mirror> {
    static constexpr TypeCollection::Builder builder = mirror_named_type;
};
template <> struct Named<dto::Progress> {
    static constexpr TypeCollection::Builder builder = progress_named_type;
};
template <> struct Named<dto::Notice> {
    static constexpr TypeCollection::Builder builder = notice_named_type;
};
template <> struct Named<dto::Client> {
    static constexpr TypeCollection::Builder builder = client_named_type;
};
template <> struct Named<dto::Clients> {
    static constexpr TypeCollection::Builder builder = clients_named_type;
};
template <> struct Named<dto::Account> {
    static constexpr TypeCollection::Builder builder = account_named_type;
};
template <> struct Named<dto::Ping> { static constexpr TypeCollection::Builder builder = ping_named_type; };
template <> struct Named<dto::WorldRow> {
    static constexpr TypeCollection::Builder builder = world_row_named_type;
};
template <> struct Named<dto::Bootstrap> {
    static constexpr TypeCollection::Builder builder = bootstrap_named_type;
};
template <> struct Named<dto::GameOption> {
    static constexpr TypeCollection::Builder builder = game_option_named_type;
};
template <> struct Named<dto::Graphics> {
    static constexpr TypeCollection::Builder builder = graphics_named_type;
};
template <> struct Named<dto::GameSettings> {
    static constexpr TypeCollection::Builder builder = game_settings_named_type;
};
template <> struct Named<dto::Imported> {
    static constexpr TypeCollection::Builder builder = imported_named_type;
};
template <> struct Named<dto::CommandError> {
    static constexpr TypeCollection::Builder builder = command_error_named_type;
};
template <> struct Named<dto::Environment> {
    static constexpr TypeCollection::Builder builder = environment_named_type;
};
template <> struct Named<dto::Lang> { static constexpr TypeCollection::Builder builder = lang_named_type; };

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V> struct is_map<std::map<K, V>> : std::true_type {};
} // namespace detail

// The type expression of a C++ type; a named type is entered into `types` on first use.
template <class T> [[nodiscard]] DataType type_of(TypeCollection& types) {
    if constexpr (std::same_as<T, std::string>) {
        return string_type();
    } else if constexpr (std::same_as<T, bool>) {
        return bool_type();
    } else if constexpr (std::same_as<T, std::uint8_t>) {
        return u8_type();
    } else if constexpr (std::same_as<T, std::uint16_t>) {
        return u16_type();
    } else if constexpr (std::same_as<T, std::uint32_t>) {
        return u32_type();
    } else if constexpr (detail::is_optional<T>::value) {
        return nullable(type_of<typename T::value_type>(types));
    } else if constexpr (detail::is_vector<T>::value) {
        return list_of(type_of<typename T::value_type>(types));
    } else if constexpr (detail::is_map<T>::value) {
        DataType key = type_of<typename T::key_type>(types);
        return map_of(std::move(key), type_of<typename T::mapped_type>(types));
    } else {
        return types.reference(Named<T>::builder);
    }
}

// The program's own name of a member from its camel-case wire name: "kibPerSec" -> "kib_per_sec".
[[nodiscard]] std::string program_name(std::string_view wire);

// The fields of a member table, in order.
template <class Members>
[[nodiscard]] std::vector<Field> fields_of(TypeCollection& types, const Members& members) {
    std::vector<Field> fields;
    dto::for_each_member(members, [&](const auto& m) {
        using T = typename std::remove_cvref_t<decltype(m)>::Type;
        fields.push_back(Field{program_name(m.wire), type_of<T>(types), std::string(m.doc), false});
    });
    return fields;
}

// A record's body and attributes: camel case both ways, missing fields defaulted where the record says so.
template <dto::DescribedRecord R>
[[nodiscard]] RecordBody record_body(TypeCollection& types, ContainerAttrs& attrs) {
    attrs.rename_serialize = RenameRule::CamelCase;
    attrs.rename_deserialize = RenameRule::CamelCase;
    attrs.default_fields = dto::RecordInfo<R>::default_fields;
    return RecordBody{fields_of(types, dto::RecordInfo<R>::members)};
}

// An enumeration's unit variants, each doc from the table or from `doc_of` where it is computed.
template <class Table, class DocOf> [[nodiscard]] EnumBody unit_variants(const Table& table, DocOf doc_of) {
    EnumBody body;
    for (const auto& variant : table.variants()) {
        body.variants.push_back(
            Variant{std::string(variant.name), std::string(doc_of(variant)), Variant::Shape::Unit, {}});
    }
    return body;
}

template <class Table> [[nodiscard]] EnumBody unit_variants(const Table& table) {
    return unit_variants(table, [](const auto& variant) { return variant.doc; });
}

} // namespace tovrin_launcher::bindings
