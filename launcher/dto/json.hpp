// The JSON form of the front-end records: compact, members in their table's order, an absent value written
// as null, enumerations as their wire names, maps keyed by environment with the environment's wire name.
// One writer walks the member tables of records.hpp; `Window` (a tag beside its variant's members) and
// `Clients` (a bare array) are the two shapes that are not plain records.
//
//   std::string out;
//   dto::serialize_prep(prep, out);                     // {"env":"production","stage":"connecting",...}
#pragma once

#include "launcher/dto/records.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tovrin_launcher::dto {

using Json = nlohmann::ordered_json;

template <class T> [[nodiscard]] Json write_value(const T& value);

// A record's members in table order, each written by `write_value`.
template <class R, class Members> void write_members(Json& object, const R& record, const Members& members) {
    for_each_member(members,
                    [&](const auto& m) { object[std::string(m.wire)] = write_value(record.*m.field); });
}

[[nodiscard]] Json write_window(const Window& window);

template <class T> Json write_value(const T& value) {
    if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || std::unsigned_integral<T>) {
        return Json(value);
    } else if constexpr (wire::WireEnum<T>) {
        return Json(wire::table_of<T>().wire(value));
    } else if constexpr (is_optional<T>) {
        return value ? write_value(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>) {
        Json out = Json::array();
        for (const auto& element : value) {
            out.push_back(write_value(element));
        }
        return out;
    } else if constexpr (is_map<T>) {
        Json out = Json::object();
        for (const auto& [key, element] : value) {
            if constexpr (wire::WireEnum<typename T::key_type>) {
                out[std::string(wire::table_of<typename T::key_type>().wire(key))] = write_value(element);
            } else {
                out[key] = write_value(element);
            }
        }
        return out;
    } else if constexpr (std::same_as<T, Window>) {
        return write_window(value);
    } else if constexpr (std::same_as<T, Clients>) {
        return write_value(value.*ClientsInfo::inner);
    } else {
        static_assert(DescribedRecord<T>, "a value without a JSON form");
        Json out = Json::object();
        write_members(out, value, RecordInfo<T>::members);
        return out;
    }
}

// nlohmann finds these by argument-dependent lookup, so `Json j = record;` works too.
template <DescribedRecord R> void to_json(Json& json, const R& record) {
    json = write_value(record);
}
void to_json(Json& json, const Window& window);
void to_json(Json& json, const Clients& clients);
void to_json(Json& json, Stage stage);

// Compact JSON text: no blanks, the escapes of JSON (control characters below 0x20 as \b \t \n \f \r or
// \u00xx), everything else as it is in UTF-8; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string dump(const Json& json);

// Writers that append a record's JSON text to `out`.
void serialize_settings(const Settings& settings, std::string& out);
// The "profiles" member: one member per profile, production first, keyed by the environment's name.
[[nodiscard]] Json serialize_profiles(const Profiles& profiles);
void serialize_prep(const Prep& prep, std::string& out);
// A JSON array of clients ("[]" when empty).
void serialize_client(const std::vector<Client>& clients, std::string& out);
// A JSON array of accounts.
void serialize_account(const std::vector<Account>& accounts, std::string& out);

} // namespace tovrin_launcher::dto
