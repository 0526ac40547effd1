/*
 * Turns the launcher's records and enumerations into the named types and type expressions of the
 * front end's bindings. A `*_named_type` function is the builder that `TypeCollection::reference`
 * runs when its type is first reached; it goes through `named`, which declares the name and then
 * builds the body. Building a body can reach further types and so re-enter the collection, which
 * is why the name comes first. The builder's address is the type's identity there, so each type
 * has a builder of its own. The result functions at the end pair a command's answer with
 * CommandError.
 */
#include "launcher/bindings/describe.hpp"

#include <cctype>
#include <source_location>

namespace tovrin_launcher::bindings {

namespace env = tovrin_core::env;
namespace wire = tovrin_core::wire;
using dto::RecordInfo;

namespace {

// The default argument is evaluated where `here()` is called, so each builder records its own line
// in this file. Calling it once inside `named` would give all types the same location, and the
// message about two types of one name could no longer tell them apart.
SourceLocation here(const std::source_location& at = std::source_location::current()) {
    return SourceLocation{at.file_name(), at.line(), at.column()};
}

// The body builder receives the collection, to enter the types its fields reach, and the type's
// attributes, to set renaming, tagging and defaults.
template <class BodyBuilder>
NamedType named(TypeCollection& types, std::string_view name, std::string_view module_path,
                std::string_view doc, SourceLocation location, BodyBuilder body_builder) {
    NamedType type;
    type.name = name;
    type.module_path = module_path;
    type.doc = doc;
    type.location = std::move(location);
    // Must come before the body: a body that refers back to its own type gets a reference made
    // from the declared module path and name, which would otherwise still be empty.
    types.declare(module_path, name);
    type.body = body_builder(types, type.attrs);
    return type;
}

// `record_body<R>` already has the signature `named` calls, so a described record needs its member
// table and no body function of its own.
template <dto::DescribedRecord R> NamedType named_record(TypeCollection& types, SourceLocation location) {
    return named(types, RecordInfo<R>::name, dto::kModulePath, RecordInfo<R>::doc, std::move(location),
                 record_body<R>);
}

template <class Table, class BodyBuilder>
NamedType named_enum(TypeCollection& types, const Table& table, SourceLocation location,
                     BodyBuilder body_builder) {
    return named(types, table.type_name(), table.module_path(), table.doc(), std::move(location),
                 body_builder);
}

// The attributes hold one rule per direction, and the renderer reads the serialize one; setting
// both alike keeps one spelling for what is sent and received.
void both_ways(ContainerAttrs& attrs, RenameRule rule) {
    attrs.rename_serialize = rule;
    attrs.rename_deserialize = rule;
}

} // namespace

// A capital becomes an underscore and its small letter, and `rename_field` undoes this in camel
// case when the module is rendered: "fooID" gives "foo_i_d" and then "fooID" again. The round trip
// holds for names that start with a small letter and contain no underscore; "Name" would give
// "_name" and come back as "name".
std::string program_name(std::string_view wire) {
    std::string out;
    for (const char ch : wire) {
        // The cast is needed because std::isupper is undefined for a negative value, which a plain
        // char above 127 can be.
        if (std::isupper(static_cast<unsigned char>(ch))) {
            out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else {
            out += ch;
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------------ body builders

RecordBody settings_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    // Gives the body and attributes alone, with no entry in the collection for Settings itself;
    // named types that its fields reach are still entered.
    return record_body<dto::Settings>(types, attrs);
}
RecordBody profile_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Profile>(types, attrs);
}
RecordBody prep_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Prep>(types, attrs);
}
RecordBody mirror_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Mirror>(types, attrs);
}
RecordBody progress_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Progress>(types, attrs);
}
RecordBody notice_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Notice>(types, attrs);
}
RecordBody client_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Client>(types, attrs);
}
RecordBody account_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Account>(types, attrs);
}
RecordBody ping_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Ping>(types, attrs);
}
RecordBody world_row_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::WorldRow>(types, attrs);
}
RecordBody bootstrap_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Bootstrap>(types, attrs);
}
RecordBody game_option_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::GameOption>(types, attrs);
}
RecordBody graphics_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Graphics>(types, attrs);
}
RecordBody game_settings_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::GameSettings>(types, attrs);
}
RecordBody imported_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    return record_body<dto::Imported>(types, attrs);
}

// Clients is exported as an alias of its inner member's type, so the front end sees that type
// directly and not an object around it.
WrapperBody clients_type_inner(TypeCollection& types, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::CamelCase);
    // The decltype operand is never evaluated. It yields an rvalue reference, which
    // `remove_cvref_t` takes off so that `type_of` can match the plain type.
    return WrapperBody{
        type_of<std::remove_cvref_t<decltype(dto::Clients{}.*dto::ClientsInfo::inner)>>(types)};
}

// Windowed alone carries fields. With a tag and no content key they stand beside the tag in one
// object, and the other variants become objects that hold just the tag.
EnumBody window_type_variants(TypeCollection& types, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::LowerCase);
    attrs.tag = std::string(dto::kWindowTag);
    EnumBody body = unit_variants(dto::kWindowTable);
    // The enumerator's value is used as an index, so the table must list its variants in the
    // enumerators' order. `at` throws for an index past the end, but two swapped rows would
    // quietly give the fields to the wrong variant.
    Variant& windowed = body.variants.at(static_cast<std::size_t>(dto::Window::Mode::Windowed));
    windowed.shape = Variant::Shape::Named;
    windowed.fields = fields_of(types, dto::WindowedInfo::members);
    return body;
}

// No tag is set, so the type becomes a union of string literals. Unit variants reach no other
// type; the collection parameter is there to fit the call in `named`.
EnumBody scope_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::LowerCase);
    return unit_variants(tovrin_core::scope::kScopeTable);
}

// Camel case lowers just the first letter of a variant, so a name of several words keeps its inner
// capitals: "NotReady" would give "notReady", where the lower-case rule gives "notready".
EnumBody stage_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::CamelCase);
    return unit_variants(dto::kStageTable);
}

// Tag and content together put the name and the text under separate keys: a variant called
// NotFound would be rendered as { kind: 'notFound'; message: string }.
EnumBody command_error_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::CamelCase);
    attrs.tag = "kind";
    attrs.content = "message";
    EnumBody body = unit_variants(dto::kCommandErrorTable);
    for (auto& variant : body.variants) {
        variant.shape = Variant::Shape::Unnamed;
        // The field needs no name, since its key in the object comes from `attrs.content`.
        variant.fields = {Field{"", string_type(), "", false}};
    }
    return body;
}

EnumBody environment_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::LowerCase);
    // A variant's doc names its portal host, which a development network may replace.
    return unit_variants(env::kEnvironmentTable,
                         [](const auto& variant) { return env::variant_doc(variant.value); });
}

EnumBody lang_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    both_ways(attrs, RenameRule::LowerCase);
    return unit_variants(tovrin_core::portal::kLangTable);
}

// ------------------------------------------------------------------------------------------ named types

NamedType settings_named_type(TypeCollection& types) {
    return named_record<dto::Settings>(types, here());
}
NamedType profile_named_type(TypeCollection& types) {
    return named_record<dto::Profile>(types, here());
}
NamedType prep_named_type(TypeCollection& types) {
    return named_record<dto::Prep>(types, here());
}
NamedType mirror_named_type(TypeCollection& types) {
    return named_record<dto::Mirror>(types, here());
}
NamedType progress_named_type(TypeCollection& types) {
    return named_record<dto::Progress>(types, here());
}
NamedType notice_named_type(TypeCollection& types) {
    return named_record<dto::Notice>(types, here());
}
NamedType client_named_type(TypeCollection& types) {
    return named_record<dto::Client>(types, here());
}
NamedType account_named_type(TypeCollection& types) {
    return named_record<dto::Account>(types, here());
}
NamedType ping_named_type(TypeCollection& types) {
    return named_record<dto::Ping>(types, here());
}
NamedType world_row_named_type(TypeCollection& types) {
    return named_record<dto::WorldRow>(types, here());
}
NamedType bootstrap_named_type(TypeCollection& types) {
    return named_record<dto::Bootstrap>(types, here());
}
NamedType game_option_named_type(TypeCollection& types) {
    return named_record<dto::GameOption>(types, here());
}
NamedType graphics_named_type(TypeCollection& types) {
    return named_record<dto::Graphics>(types, here());
}
NamedType game_settings_named_type(TypeCollection& types) {
    return named_record<dto::GameSettings>(types, here());
}
NamedType imported_named_type(TypeCollection& types) {
    return named_record<dto::Imported>(types, here());
}
// Clients is described by `ClientsInfo` and has a wrapper body in place of a member list, so it
// calls `named` directly and not through `named_record`.
NamedType clients_named_type(TypeCollection& types) {
    return named(types, dto::ClientsInfo::name, dto::kModulePath, dto::ClientsInfo::doc, here(),
                 clients_type_inner);
}
NamedType window_named_type(TypeCollection& types) {
    return named_enum(types, dto::kWindowTable, here(), window_type_variants);
}
NamedType scope_named_type(TypeCollection& types) {
    return named_enum(types, tovrin_core::scope::kScopeTable, here(), scope_type_variants);
}
NamedType stage_named_type(TypeCollection& types) {
    return named_enum(types, dto::kStageTable, here(), stage_type_variants);
}
NamedType command_error_named_type(TypeCollection& types) {
    return named_enum(types, dto::kCommandErrorTable, here(), command_error_type_variants);
}
NamedType environment_named_type(TypeCollection& types) {
    return named_enum(types, env::kEnvironmentTable, here(), environment_type_variants);
}
NamedType lang_named_type(TypeCollection& types) {
    return named_enum(types, tovrin_core::portal::kLangTable, here(), lang_type_variants);
}

// ------------------------------------------------------------------------------------------ references

DataType profile_type_ref(TypeCollection& types) {
    // Derived from the C++ type, so a change to what `dto::Profiles` is changes the exported
    // expression with no edit here.
    return type_of<dto::Profiles>(types);
}

// The collection compares builders, so this finds the same description as a member of type Clients
// does through `named_builder`.
DataType clients_type_ref(TypeCollection& types) {
    return types.reference(clients_named_type);
}
DataType notice_type_ref(TypeCollection& types) {
    return types.reference(notice_named_type);
}
DataType prep_type_ref(TypeCollection& types) {
    return types.reference(prep_named_type);
}
DataType progress_type_ref(TypeCollection& types) {
    return types.reference(progress_named_type);
}

namespace {
// The Result kind at the top of the expression is what makes the renderer wrap the command in
// `toResult`. CommandError is built on the first call, and later calls just refer to it.
DataType with_error(TypeCollection& types, DataType ok) {
    return result_of(std::move(ok), types.reference(command_error_named_type));
}
} // namespace

DataType bootstrap_result_type(TypeCollection& types) {
    return with_error(types, types.reference(bootstrap_named_type));
}
// Rendered as Result<null, CommandError>: there is no data on success, but the command can still
// fail.
DataType unit_result_type(TypeCollection& types) {
    return with_error(types, unit_type());
}
DataType settings_result_type(TypeCollection& types) {
    return with_error(types, types.reference(settings_named_type));
}
// The bare list, rendered as Account[]; `accounts_result_type` adds the error half.
DataType accounts_result_type_ref(TypeCollection& types) {
    return type_of<std::vector<dto::Account>>(types);
}
DataType accounts_result_type(TypeCollection& types) {
    return with_error(types, accounts_result_type_ref(types));
}
DataType worlds_result_type(TypeCollection& types) {
    return with_error(types, list_of(types.reference(world_row_named_type)));
}
DataType pings_result_type(TypeCollection& types) {
    return with_error(types, list_of(types.reference(ping_named_type)));
}
DataType imported_result_type(TypeCollection& types) {
    return with_error(types, types.reference(imported_named_type));
}
DataType bool_result_type(TypeCollection& types) {
    return with_error(types, bool_type());
}
DataType graphics_result_type(TypeCollection& types) {
    return with_error(types, types.reference(graphics_named_type));
}
// A null here is a successful answer, distinct from an error: Result<string | null, CommandError>.
DataType version_result_type(TypeCollection& types) {
    return with_error(types, nullable(string_type()));
}

} // namespace tovrin_launcher::bindings
