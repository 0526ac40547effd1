/*
 * Forwards every language lookup and both JSON readers to `kLangTable`, so codes, names and docs
 * come from one table.
 */
#include "core/portal/portal.hpp"

namespace tovrin_core::portal {

// Changing the length of the type's doc text stops the build until this count matches.
static_assert(kLangTable.doc().size() == 150);

std::string_view lang_code(Lang lang) {
    return kLangTable.wire(lang);
}

std::expected<Lang, std::string> lang_from_code(std::string_view text) {
    return kLangTable.from_wire(text);
}

std::string_view variant_doc(Lang lang) {
    return kLangTable.entry(lang).doc;
}

std::string_view variant_name(Lang lang) {
    return kLangTable.entry(lang).name;
}

std::expected<Lang, std::string> lang_from_json(const nlohmann::json& json) {
    return kLangTable.from_json(json);
}

std::expected<Lang, std::string> lang_from_json(const nlohmann::ordered_json& json) {
    return kLangTable.from_json(json);
}

} // namespace tovrin_core::portal
