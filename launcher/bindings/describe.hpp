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
template <class T> inline constexpr TypeCollection::Builder named_builder = nullptr;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Settings> = settings_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Profile> = profile_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Window> = window_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Scope> = scope_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Stage> = stage_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Prep> = prep_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Mirror> = mirror_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Progress> = progress_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Notice> = notice_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Client> = client_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Clients> = clients_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Account> = account_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Ping> = ping_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::WorldRow> = world_row_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Bootstrap> = bootstrap_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::GameOption> = game_option_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Graphics> = graphics_named_type;
template <>
inline constexpr TypeCollection::Builder named_builder<dto::GameSettings> = game_settings_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Imported> = imported_named_type;
template <>
inline constexpr TypeCollection::Builder named_builder<dto::CommandError> = command_error_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Environment> = environment_named_type;
template <> inline constexpr TypeCollection::Builder named_builder<dto::Lang> = lang_named_type;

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
    } else if constexpr (dto::is_optional<T>) {
        return nullable(type_of<typename T::value_type>(types));
    } else if constexpr (dto::is_vector<T>) {
        return list_of(type_of<typename T::value_type>(types));
    } else if constexpr (dto::is_map<T>) {
        DataType key = type_of<typename T::key_type>(types);
        return map_of(std::move(key), type_of<typename T::mapped_type>(types));
    } else {
        static_assert(named_builder<T> != nullptr, "a type without a bindings description");
        return types.reference(named_builder<T>);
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
