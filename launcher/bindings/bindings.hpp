// The compiled-in description of everything the front end can call or receive: the 25 commands (name, doc,
// whether they run as tasks, JSON arguments, result), every record and enum that crosses (name, module path,
// doc, fields or variants, wire rules) and the four events with their payload types. From it the
// TypeScript generator writes the front end's bindings module: one typed wrapper per command, one helper
// per event (listen, once, emit) and one type per record.
//
//   bindings::Surface surface = bindings::bindings_builder();
//   auto module = bindings::render_typescript(surface, bindings::kBindingsHeader);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin_launcher::bindings {

// ------------------------------------------------------------------------------------ type expressions

// A type expression: a primitive, a constructed type over `args`, a reference to a named type, or the
// built-in result type of a command (args: the ok type, then the error type).
struct DataType {
    enum class Kind : std::uint8_t {
        String,
        Bool,
        U8,
        U16,
        U32,
        Unit,     // the empty tuple: null on the wire
        Nullable, // args[0] or null
        List,     // of args[0]
        Map,      // ordered map from args[0] to args[1]
        Reference,
        Result, // ok args[0], err args[1]
    };
    Kind kind = Kind::Unit;
    std::vector<DataType> args;
    std::string module_path; // Reference only
    std::string name;        // Reference only

    friend bool operator==(const DataType&, const DataType&) = default;
};

[[nodiscard]] DataType string_type();
[[nodiscard]] DataType bool_type();
[[nodiscard]] DataType u8_type();
[[nodiscard]] DataType u16_type();
[[nodiscard]] DataType u32_type();
[[nodiscard]] DataType unit_type();
[[nodiscard]] DataType nullable(DataType inner);
[[nodiscard]] DataType list_of(DataType inner);
[[nodiscard]] DataType map_of(DataType key, DataType value);
[[nodiscard]] DataType result_of(DataType ok, DataType err);

// ------------------------------------------------------------------------------------------ named types

enum class RenameRule : std::uint8_t { None, LowerCase, CamelCase };

// The wire name of a field ("kib_per_sec" -> "kibPerSec") or variant ("NeedsPassword" -> "needsPassword",
// "Fullscreen" -> "fullscreen") under a rule.
[[nodiscard]] std::string rename_field(std::string_view name, RenameRule rule);
[[nodiscard]] std::string rename_variant(std::string_view name, RenameRule rule);

struct SourceLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct Field {
    std::string name; // the program's own name, snake case; empty for the one member of an unnamed variant
    DataType type;
    std::string doc;
    bool optional = false;
};

struct Variant {
    enum class Shape : std::uint8_t { Unit, Named, Unnamed };
    std::string name; // camel case with a capital
    std::string doc;
    Shape shape = Shape::Unit;
    std::vector<Field> fields;
};

struct ContainerAttrs {
    RenameRule rename_serialize = RenameRule::None;
    RenameRule rename_deserialize = RenameRule::None;
    std::optional<std::string> tag;     // internally or adjacently tagged enums
    std::optional<std::string> content; // adjacently tagged enums
    bool default_fields = false;        // every field may be missing when read
};

struct RecordBody {
    std::vector<Field> fields;
};
struct WrapperBody {
    DataType inner;
};
struct EnumBody {
    std::vector<Variant> variants;
};
using Body = std::variant<RecordBody, WrapperBody, EnumBody>;

struct NamedType {
    std::string name;
    std::string module_path;
    std::string doc;
    SourceLocation location;
    Body body;
    ContainerAttrs attrs;
};

// The collection of named types: each entered once, by its builder's identity, the first time something
// refers to it. Two different builders giving one name is recorded as a conflict, which fails the export.
class TypeCollection {
  public:
    using Builder = NamedType (*)(TypeCollection&);

    // Enters the type (building it on first use) and returns a reference to it.
    [[nodiscard]] DataType reference(Builder builder);
    // Names the type being built before its body is built, so that a body that reaches the type again
    // gets a proper reference. Named-type builders call it first.
    void declare(std::string_view module_path, std::string_view name);

    // The types in the order they were entered.
    [[nodiscard]] const std::vector<NamedType>& types() const { return types_; }
    [[nodiscard]] const NamedType* find(std::string_view module_path, std::string_view name) const;
    // "two types are named X: a.cpp:1:2 and b.cpp:3:4", or nothing.
    [[nodiscard]] const std::optional<std::string>& conflict() const { return conflict_; }

  private:
    struct Entry {
        Builder builder;
        std::string module_path;
        std::string name;
    };
    std::vector<Entry> entries_;
    std::vector<std::size_t> building_; // entries whose builder is running, innermost last
    std::vector<NamedType> types_;
    std::optional<std::string> conflict_;
};

// The named-type builders, one per type that crosses to the front end.
[[nodiscard]] NamedType settings_named_type(TypeCollection& types);
[[nodiscard]] NamedType profile_named_type(TypeCollection& types);
[[nodiscard]] NamedType window_named_type(TypeCollection& types);
[[nodiscard]] NamedType scope_named_type(TypeCollection& types);
[[nodiscard]] NamedType stage_named_type(TypeCollection& types);
[[nodiscard]] NamedType prep_named_type(TypeCollection& types);
[[nodiscard]] NamedType mirror_named_type(TypeCollection& types);
[[nodiscard]] NamedType progress_named_type(TypeCollection& types);
[[nodiscard]] NamedType notice_named_type(TypeCollection& types);
[[nodiscard]] NamedType client_named_type(TypeCollection& types);
[[nodiscard]] NamedType clients_named_type(TypeCollection& types);
[[nodiscard]] NamedType account_named_type(TypeCollection& types);
[[nodiscard]] NamedType ping_named_type(TypeCollection& types);
[[nodiscard]] NamedType world_row_named_type(TypeCollection& types);
[[nodiscard]] NamedType bootstrap_named_type(TypeCollection& types);
[[nodiscard]] NamedType game_option_named_type(TypeCollection& types);
[[nodiscard]] NamedType graphics_named_type(TypeCollection& types);
[[nodiscard]] NamedType game_settings_named_type(TypeCollection& types);
[[nodiscard]] NamedType imported_named_type(TypeCollection& types);
[[nodiscard]] NamedType command_error_named_type(TypeCollection& types);
[[nodiscard]] NamedType environment_named_type(TypeCollection& types);
[[nodiscard]] NamedType lang_named_type(TypeCollection& types);

// The body builders: fields or variants in declaration order, with docs and types, and the container
// attributes of the type.
[[nodiscard]] RecordBody settings_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody profile_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] EnumBody window_type_variants(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] EnumBody scope_type_variants(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] EnumBody stage_type_variants(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody prep_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody mirror_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody progress_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody notice_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody client_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] WrapperBody clients_type_inner(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody account_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody ping_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody world_row_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody bootstrap_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody game_option_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody graphics_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody game_settings_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] RecordBody imported_type_fields(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] EnumBody command_error_type_variants(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] EnumBody environment_type_variants(TypeCollection& types, ContainerAttrs& attrs);
[[nodiscard]] EnumBody lang_type_variants(TypeCollection& types, ContainerAttrs& attrs);

// The map type of `Settings::profiles`: `Environment` to `Profile`.
[[nodiscard]] DataType profile_type_ref(TypeCollection& types);

// The payload types of the four events.
[[nodiscard]] DataType clients_type_ref(TypeCollection& types);
[[nodiscard]] DataType notice_type_ref(TypeCollection& types);
[[nodiscard]] DataType prep_type_ref(TypeCollection& types);
[[nodiscard]] DataType progress_type_ref(TypeCollection& types);

// The built-in result types of the commands: ok carries the value, err a `CommandError`.
[[nodiscard]] DataType bootstrap_result_type(TypeCollection& types);
[[nodiscard]] DataType unit_result_type(TypeCollection& types);
[[nodiscard]] DataType settings_result_type(TypeCollection& types);
[[nodiscard]] DataType accounts_result_type_ref(TypeCollection& types); // the list of `Account`
[[nodiscard]] DataType accounts_result_type(TypeCollection& types);
[[nodiscard]] DataType worlds_result_type(TypeCollection& types);
[[nodiscard]] DataType pings_result_type(TypeCollection& types);
[[nodiscard]] DataType imported_result_type(TypeCollection& types);
[[nodiscard]] DataType bool_result_type(TypeCollection& types);
[[nodiscard]] DataType graphics_result_type(TypeCollection& types);
[[nodiscard]] DataType version_result_type(TypeCollection& types);

// -------------------------------------------------------------------------------------- commands, events

struct Argument {
    std::string name;
    DataType type;
};

struct Command {
    std::string name; // snake case, as the front end invokes it
    std::string doc;
    bool is_async = false;
    std::vector<Argument> args;     // the JSON arguments only
    std::optional<DataType> result; // none: the command answers JSON null
};

// The 25 commands in the bindings' order; every named type they reach is entered into `types`.
[[nodiscard]] std::vector<Command> collect_command_types(TypeCollection& types);

struct Event {
    std::string name;
    DataType payload; // a reference to the payload type
};

// The command surface: commands, the four events in registration order ("prep", "progress", "clients",
// "notice") and every named type they use.
struct Surface {
    TypeCollection types;
    std::vector<Command> commands;
    std::vector<Event> events;
};

[[nodiscard]] Surface bindings_builder();

// The host name that the "check_update" doc names: the built-in update endpoint's, or "the update server"
// when none is built in.
[[nodiscard]] std::string update_server_name();

// -------------------------------------------------------------------------------------------- generator

// The launcher's header line of the written module.
inline constexpr std::string_view kBindingsHeader =
    "// This file was generated from the launcher's back-end sources. Do not edit this file manually.";

// The TypeScript module for the front end: the header, imports of the bridge ("./ipc"), `commands`,
// `events`, one type per named type and the small runtime (`Result`, `toResult`, the event helpers). Fails
// when two types share one name or a type alias refers to itself.
[[nodiscard]] std::expected<std::string, std::string> render_typescript(const Surface& surface,
                                                                        std::string_view header);

} // namespace tovrin_launcher::bindings
