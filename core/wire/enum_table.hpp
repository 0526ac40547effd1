// One table per wire enumeration: each variant's value, wire name, name in the code and doc, with the type's
// name, module path and doc. The table is the only place these are written down: the wire names, the
// reader of them (and its unknown-variant message) and the bindings' type description all come from it.
// An enumeration makes its table known to the generic readers and writers with a `wire_table(E)` function
// in its own namespace, found by argument-dependent lookup.
//
//   inline constexpr wire::EnumTable<Scope, 3> kScopeTable{"Scope", "tovrin_launcher::dto", " How much ...",
//       {{{Scope::Required, "required", "Required", " What the client needs to start."}, ...}}};
//   constexpr const auto& wire_table(Scope) { return kScopeTable; }
#pragma once

#include "core/wire/reader_error.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovrin_core::wire {

template <class E> struct EnumVariant {
    E value;
    std::string_view wire; // the name on the wire: "production", "bg", "required"
    std::string_view name; // the name in the code, a capital first: "Production"
    std::string_view doc;  // the bindings' doc, every line with its leading blank
};

template <class E, std::size_t N> class EnumTable {
  public:
    using Enum = E;

    constexpr EnumTable(std::string_view type_name, std::string_view module_path, std::string_view doc,
                        std::array<EnumVariant<E>, N> variants)
        : type_name_(type_name), module_path_(module_path), doc_(doc), variants_(variants) {
        for (std::size_t i = 0; i < N; ++i) {
            wire_names_[i] = variants_[i].wire;
        }
    }

    // Whether the variants stand in the enumeration's own order, so that a value indexes its entry.
    [[nodiscard]] constexpr bool in_declaration_order() const {
        for (std::size_t i = 0; i < N; ++i) {
            if (static_cast<std::size_t>(variants_[i].value) != i) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] constexpr std::string_view type_name() const { return type_name_; }
    [[nodiscard]] constexpr std::string_view module_path() const { return module_path_; }
    [[nodiscard]] constexpr std::string_view doc() const { return doc_; }
    [[nodiscard]] constexpr std::span<const EnumVariant<E>> variants() const { return variants_; }
    [[nodiscard]] constexpr std::span<const std::string_view> wire_names() const { return wire_names_; }

    [[nodiscard]] constexpr const EnumVariant<E>& entry(E value) const {
        return variants_.at(static_cast<std::size_t>(value));
    }
    [[nodiscard]] constexpr std::string_view wire(E value) const { return entry(value).wire; }

    // The variant whose wire name equals the text exactly (case-sensitive, no trimming), or the reader's
    // unknown-variant message listing every wire name.
    [[nodiscard]] std::expected<E, std::string> from_wire(std::string_view text) const {
        for (const auto& variant : variants_) {
            if (variant.wire == text) {
                return variant.value;
            }
        }
        return std::unexpected(unknown_variant(text, wire_names_));
    }

    // Reads a JSON string holding a wire name; another kind of value is the reader's type error.
    template <class Json> [[nodiscard]] std::expected<E, std::string> from_json(const Json& json) const {
        if (!json.is_string()) {
            return std::unexpected(invalid_json_type(json));
        }
        return from_wire(json.template get_ref<const std::string&>());
    }

  private:
    std::string_view type_name_;
    std::string_view module_path_;
    std::string_view doc_;
    std::array<EnumVariant<E>, N> variants_;
    std::array<std::string_view, N> wire_names_{};
};

// Whether `E` has a table that argument-dependent lookup finds.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E value) {
    wire_table(value).wire(value);
};

// The table of a wire enumeration.
template <WireEnum E> [[nodiscard]] constexpr const auto& table_of() {
    return wire_table(E{});
}

} // namespace tovrin_core::wire
