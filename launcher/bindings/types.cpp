/*
 * Builds type expressions and keeps the collection of named types they refer to. An expression is
 * a tree of DataType nodes with its children in `args`, and a named type appears in it as a
 * Reference holding a module path and a name. `TypeCollection::reference` runs a type's builder on
 * first use, and that builder may call it again for the types it reaches, so `building_` is a
 * stack whose top is the type `declare` names.
 */
#include "launcher/bindings/bindings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tovrin_launcher::bindings {

namespace {

DataType primitive(DataType::Kind kind) {
    DataType type;
    type.kind = kind;
    return type;
}

} // namespace

// ------------------------------------------------------------------------------------ type expressions

DataType string_type() {
    return primitive(DataType::Kind::String);
}
DataType bool_type() {
    return primitive(DataType::Kind::Bool);
}
DataType u8_type() {
    return primitive(DataType::Kind::U8);
}
DataType u16_type() {
    return primitive(DataType::Kind::U16);
}
DataType u32_type() {
    return primitive(DataType::Kind::U32);
}
DataType unit_type() {
    return primitive(DataType::Kind::Unit);
}
DataType nullable(DataType inner) {
    DataType type = primitive(DataType::Kind::Nullable);
    type.args.push_back(std::move(inner));
    return type;
}
DataType list_of(DataType inner) {
    DataType type = primitive(DataType::Kind::List);
    type.args.push_back(std::move(inner));
    return type;
}
DataType map_of(DataType key, DataType value) {
    DataType type = primitive(DataType::Kind::Map);
    type.args.push_back(std::move(key));
    type.args.push_back(std::move(value));
    return type;
}
// The answer is the first argument and the error the second; the renderer reads them by position.
DataType result_of(DataType ok, DataType err) {
    DataType type = primitive(DataType::Kind::Result);
    type.args.push_back(std::move(ok));
    type.args.push_back(std::move(err));
    return type;
}

// Camel case drops each underscore and raises the letter after it, "kib_per_sec" giving
// "kibPerSec"; lower case leaves underscores in place.
std::string rename_field(std::string_view name, RenameRule rule) {
    switch (rule) {
    case RenameRule::None:
        return std::string(name);
    case RenameRule::LowerCase: {
        std::string out(name);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    }
    case RenameRule::CamelCase:
        break;
    }
    std::string out;
    bool upper_next = false;
    for (const char ch : name) {
        if (ch == '_') {
            // A leading underscore raises nothing: "_name" gives "name".
            upper_next = !out.empty();
            continue;
        }
        out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper_next = false;
    }
    return out;
}

// Variant names are taken to start with a capital, so camel case lowers that one letter:
// "NotFound" gives "notFound", and lower case gives "notfound".
std::string rename_variant(std::string_view name, RenameRule rule) {
    std::string out(name);
    switch (rule) {
    case RenameRule::None:
        break;
    case RenameRule::LowerCase:
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        break;
    case RenameRule::CamelCase:
        if (!out.empty()) {
            out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
        }
        break;
    }
    return out;
}

// ------------------------------------------------------------------------------------------ collection

DataType TypeCollection::reference(Builder builder) {
    for (const auto& entry : entries_) {
        if (entry.builder == builder) {
            DataType type = primitive(DataType::Kind::Reference);
            type.module_path = entry.module_path;
            type.name = entry.name;
            return type;
        }
    }
    // Claim the entry before building the body, so a type that reaches itself again finds it.
    const std::size_t slot = entries_.size();
    // The slot is kept as an index because nested builders append to `entries_` before this one
    // returns.
    entries_.push_back(Entry{builder, {}, {}});
    building_.push_back(slot);
    NamedType built = builder(*this);
    building_.pop_back();
    entries_[slot].module_path = built.module_path;
    entries_[slot].name = built.name;
    // Names are compared without their module paths, because the rendered module puts all types in
    // one space of names. The first clash found is kept.
    if (!conflict_) {
        for (const auto& other : types_) {
            if (other.name == built.name) {
                conflict_ = fmt::format("two types are named {}: {}:{}:{} and {}:{}:{}", built.name,
                                        other.location.file, other.location.line, other.location.column,
                                        built.location.file, built.location.line, built.location.column);
                break;
            }
        }
    }
    DataType type = primitive(DataType::Kind::Reference);
    type.module_path = built.module_path;
    type.name = built.name;
    // Added after its body is built, so types first reached by that body stand before it.
    types_.push_back(std::move(built));
    return type;
}

void TypeCollection::declare(std::string_view module_path, std::string_view name) {
    // With no builder running under `reference` there is no entry to name, and the call does
    // nothing.
    if (!building_.empty()) {
        entries_[building_.back()].module_path = module_path;
        entries_[building_.back()].name = name;
    }
}

// A type whose body is still being built is not found yet.
const NamedType* TypeCollection::find(std::string_view module_path, std::string_view name) const {
    for (const auto& type : types_) {
        if (type.module_path == module_path && type.name == name) {
            return &type;
        }
    }
    return nullptr;
}

} // namespace tovrin_launcher::bindings
