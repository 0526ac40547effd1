// The shape every closed error type shares: a value that is exactly one of a fixed list of cases (small
// structs named after what went wrong), built from a case, asked with `is<Case>()` and `get_if<Case>()`,
// compared by value, and shown by the type's own `display()`:
//
//     struct ReadErrorCases {
//         struct Short { std::size_t len; friend bool operator==(const Short&, const Short&) = default; };
//         struct Magic { friend bool operator==(const Magic&, const Magic&) = default; };
//         using Value = std::variant<Short, Magic>;
//     };
//     struct ReadError : Closed<ReadError, ReadErrorCases> {
//         using Closed::Closed;
//         [[nodiscard]] std::string display() const; // std::visit(Overloaded{...}, value)
//     };
//
//     return std::unexpected(ReadError::Short{3});
//     if (const auto* short_input = error.get_if<ReadError::Short>()) ...
//
// The cases are declared in a struct of their own, which the error type inherits, so that the list can name
// them before the error type is complete and `ReadError::Short` still names a case.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tovrin_core::error {

namespace detail {
template <class T, class V> struct IsCase : std::false_type {};
template <class T, class... Cases>
struct IsCase<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {};
} // namespace detail

// One of the cases of the variant `V` (references and const aside).
template <class T, class V>
concept CaseOf = detail::IsCase<std::remove_cvref_t<T>, V>::value;

template <class Derived, class CaseSet> struct Closed : CaseSet {
    using Value = typename CaseSet::Value;
    Value value;

    // Only the exact cases convert to an error, never a stray value that one of them could be built from.
    template <CaseOf<Value> T> Closed(T&& c) : value(std::forward<T>(c)) {}

    template <CaseOf<Value> T> [[nodiscard]] bool is() const { return std::holds_alternative<T>(value); }
    template <CaseOf<Value> T> [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const Derived& a, const Derived& b) { return a.value == b.value; }
};

// One visitor from several lambdas, for std::visit over a closed error's cases.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

} // namespace tovrin_core::error
