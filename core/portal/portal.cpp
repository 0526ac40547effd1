#include "core/portal/portal.hpp"

#include "core/wire/reader_error.hpp"

namespace tovrin_core::portal {

namespace {

constexpr std::array<std::string_view, all_langs.size()> kCodes{
    "bg", "cs", "de", "el", "en", "es", "fr", "hu", "it", "pl", "pt", "ro", "ru", "sk", "tr"};

constexpr std::array<std::string_view, all_langs.size()> kVariantNames{
    "Bg", "Cs", "De", "El", "En", "Es", "Fr", "Hu", "It", "Pl", "Pt", "Ro", "Ru", "Sk", "Tr"};

constexpr std::array<std::string_view, all_langs.size()> kDocs{
    " Bulgarian.",  " Czech.",    " German.",    " Greek.",   " English.",
    " Spanish.",    " French.",   " Hungarian.", " Italian.", " Polish.",
    " Portuguese.", " Romanian.", " Russian.",   " Slovak.",  " Turkish."};

static_assert(kTypeDoc.size() == 150);

constexpr std::size_t index(Lang lang) {
    return static_cast<std::size_t>(lang);
}

template <class Json> std::expected<Lang, std::string> from_json(const Json& json) {
    if (!json.is_string()) {
        return std::unexpected(wire::invalid_json_type(json));
    }
    return lang_from_code(json.template get_ref<const std::string&>());
}

} // namespace

std::string_view lang_code(Lang lang) {
    return kCodes.at(index(lang));
}

std::expected<Lang, std::string> lang_from_code(std::string_view text) {
    for (const Lang lang : all_langs) {
        if (lang_code(lang) == text) {
            return lang;
        }
    }
    return std::unexpected(wire::unknown_variant(text, kCodes));
}

std::string_view variant_doc(Lang lang) {
    return kDocs.at(index(lang));
}

std::string_view variant_name(Lang lang) {
    return kVariantNames.at(index(lang));
}

std::expected<Lang, std::string> lang_from_json(const nlohmann::json& json) {
    return from_json(json);
}

std::expected<Lang, std::string> lang_from_json(const nlohmann::ordered_json& json) {
    return from_json(json);
}

} // namespace tovrin_core::portal
