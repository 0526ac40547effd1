// The portal language: the first path segment of every portal page ("/en/launcher/welcome") and what the
// game's "-language" argument takes. Offers the fifteen languages in their fixed order, their two-letter
// codes (the only wire form), the reader for the codes and the doc texts of the bindings' type description.
#pragma once

#include "core/wire/enum_table.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovrin_core::portal {

enum class Lang : std::uint8_t { Bg, Cs, De, El, En, Es, Fr, Hu, It, Pl, Pt, Ro, Ru, Sk, Tr };

inline constexpr std::array<Lang, 15> all_langs{Lang::Bg, Lang::Cs, Lang::De, Lang::El, Lang::En,
                                                Lang::Es, Lang::Fr, Lang::Hu, Lang::It, Lang::Pl,
                                                Lang::Pt, Lang::Ro, Lang::Ru, Lang::Sk, Lang::Tr};

// The settings' default language.
inline constexpr Lang kDefaultLang = Lang::En;

// The two-letter lower-case code: "bg", "cs", ..., "tr".
[[nodiscard]] std::string_view lang_code(Lang lang);

// The language whose code equals the text exactly (case-sensitive, no trimming), or the reader's
// unknown-variant message listing the fifteen codes.
[[nodiscard]] std::expected<Lang, std::string> lang_from_code(std::string_view text);

// The fifteen languages, with the bindings' type description.
inline constexpr wire::EnumTable<Lang, 15> kLangTable{
    "Lang",
    "tovrin_core::portal",
    " A portal language: the path prefix of every page and the game's\n `-language`.\n\n RE: the launcher "
    "page's language picker (`/<code>/launcher/welcome`).",
    {{{Lang::Bg, "bg", "Bg", " Bulgarian."},
      {Lang::Cs, "cs", "Cs", " Czech."},
      {Lang::De, "de", "De", " German."},
      {Lang::El, "el", "El", " Greek."},
      {Lang::En, "en", "En", " English."},
      {Lang::Es, "es", "Es", " Spanish."},
      {Lang::Fr, "fr", "Fr", " French."},
      {Lang::Hu, "hu", "Hu", " Hungarian."},
      {Lang::It, "it", "It", " Italian."},
      {Lang::Pl, "pl", "Pl", " Polish."},
      {Lang::Pt, "pt", "Pt", " Portuguese."},
      {Lang::Ro, "ro", "Ro", " Romanian."},
      {Lang::Ru, "ru", "Ru", " Russian."},
      {Lang::Sk, "sk", "Sk", " Slovak."},
      {Lang::Tr, "tr", "Tr", " Turkish."}}}};
static_assert(kLangTable.in_declaration_order());

[[nodiscard]] constexpr const auto& wire_table(Lang) {
    return kLangTable;
}

// Doc texts keep the blank that follows the comment marker.
// " Bulgarian.", " Czech.", ...
[[nodiscard]] std::string_view variant_doc(Lang lang);
// "Bg", "Cs", ...
[[nodiscard]] std::string_view variant_name(Lang lang);

// JSON: the code as a string.
template <class Json> void to_json(Json& json, Lang lang) {
    json = lang_code(lang);
}

// Reads a JSON string holding a code; another kind of value is the reader's type error.
[[nodiscard]] std::expected<Lang, std::string> lang_from_json(const nlohmann::json& json);
[[nodiscard]] std::expected<Lang, std::string> lang_from_json(const nlohmann::ordered_json& json);

} // namespace tovrin_core::portal
