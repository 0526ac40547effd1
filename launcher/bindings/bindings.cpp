/*
 * Describes the launcher's commands, events and data types as values, then renders that
 * description as one TypeScript module. bindings_builder runs the command and event descriptions
 * against a single TypeCollection, and a type enters it the first time a reference to its builder
 * function is asked for, so what is exported is what commands and events reach. Each builder
 * function joins a name, doc and source location with a body builder that supplies members and
 * renaming rules. render_typescript takes the finished Surface, refuses name conflicts and endless
 * aliases, and writes commands, events, types sorted by name and a fixed runtime block.
 */
#include "launcher/bindings/bindings.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/env/env.hpp"
#include "core/portal/portal.hpp"
#include "core/scope/scope.hpp"
#include "launcher/dto/command_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <set>
#include <source_location>

namespace tovrin_launcher::bindings {

namespace env = tovrin_core::env;
namespace portal = tovrin_core::portal;
namespace scope = tovrin_core::scope;

namespace {

// The module path of the types described here as the launcher's own; path and name together are
// what TypeCollection::find compares.
constexpr std::string_view kDtoPath = "tovrin_launcher::dto";

// Sets the kind alone. The composite builders below add the args their kind needs, and reference()
// adds the path and name.
DataType primitive(DataType::Kind kind) {
    DataType type;
    type.kind = kind;
    return type;
}

// The default argument is evaluated where here() is written, so each named-type function that
// passes here() records its own line. Called inside named() instead, it would give the same place
// for each type and make conflict messages useless.
SourceLocation here(const std::source_location& at = std::source_location::current()) {
    return SourceLocation{at.file_name(), at.line(), at.column()};
}

// A doc text from its lines: every non-empty line gets the one leading blank of a doc comment.
std::string doc(std::initializer_list<std::string_view> lines) {
    // The lines "a" and "b" give " a\n b", and an empty string in the list gives a bare line.
    // doc_line_text takes the leading blank off again when the comment is written.
    std::string out;
    bool first = true;
    for (const auto line : lines) {
        if (!first) {
            out += '\n';
        }
        first = false;
        if (!line.empty()) {
            out += ' ';
            out += line;
        }
    }
    return out;
}

// The false is the optional flag, so a member made here becomes optional in TypeScript only
// through its container's default_fields.
Field field(std::string name, DataType type, std::string doc_text) {
    return Field{std::move(name), std::move(type), std::move(doc_text), false};
}

// The empty field list is never read: render_variant returns for Shape::Unit, tagged or not,
// before it looks at the fields.
Variant unit_variant(std::string name, std::string doc_text) {
    return Variant{std::move(name), std::move(doc_text), Variant::Shape::Unit, {}};
}

// Sets one rule for writing and reading. The renderer looks at rename_serialize alone, so keeping
// the two equal is what lets one TypeScript type stand for both directions.
ContainerAttrs both_ways(RenameRule rule) {
    ContainerAttrs attrs;
    attrs.rename_serialize = rule;
    attrs.rename_deserialize = rule;
    return attrs;
}

// Assembles a NamedType around body_builder, which returns the body and writes the renaming, tag
// and default settings straight into type.attrs. Record, enum and wrapper builders all fit,
// because whatever comes back is assigned to type.body.
template <class BodyBuilder>
NamedType named(TypeCollection& types, std::string_view name, std::string_view module_path,
                std::string doc_text, SourceLocation location, BodyBuilder body_builder) {
    NamedType type;
    type.name = name;
    type.module_path = module_path;
    type.doc = std::move(doc_text);
    type.location = std::move(location);
    // Must come before body_builder runs: a body that refers back to this type gets its reference
    // from the collection's entry, and that entry has no name until declare fills it in.
    types.declare(module_path, name);
    type.body = body_builder(types, type.attrs);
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
// The composite kinds keep their parts in args by position: one part for Nullable and List, key
// then value for Map, success then error for Result. ts_type reads them back with at(), which
// throws if a part is missing.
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
// The success type must go in first: render_command takes args[0] as the type that the host call
// resolves to.
DataType result_of(DataType ok, DataType err) {
    DataType type = primitive(DataType::Kind::Result);
    type.args.push_back(std::move(ok));
    type.args.push_back(std::move(err));
    return type;
}

// Renames a snake_case field. With CamelCase each underscore is dropped and the letter after it
// raised, so kib_per_sec becomes kibPerSec, and capitals already present stay. LowerCase keeps the
// underscores.
std::string rename_field(std::string_view name, RenameRule rule) {
    switch (rule) {
    case RenameRule::None:
        return std::string(name);
    case RenameRule::LowerCase: {
        std::string out(name);
        // std::tolower is defined only for EOF and values that fit an unsigned char, hence the
        // lambda's parameter type; a negative char passed on directly would be undefined
        // behaviour.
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
            // Before the first written character an underscore just disappears, so _name gives
            // name, not Name. A run of underscores raises one letter: a__b gives aB.
            upper_next = !out.empty();
            continue;
        }
        out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper_next = false;
    }
    return out;
}

// Renames a name that already starts with a capital and has no underscores, so CamelCase merely
// lowers the first letter: NeedsPassword becomes needsPassword, where LowerCase gives
// needspassword. render_typescript also uses it to turn a payload type's name into an event key.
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
    // The builder function is the key: a second request for the same one returns a reference from
    // the stored entry and builds nothing. This also ends recursion, since a type met again while
    // its own body is under construction is found here.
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
    entries_.push_back(Entry{builder, {}, {}});
    // building_ is a stack of slots, so declare always names the innermost type under
    // construction. The build can call reference() again and append entries, which is why the slot
    // is kept as an index and not as a reference into entries_.
    building_.push_back(slot);
    NamedType built = builder(*this);
    building_.pop_back();
    // For a builder that goes through named(), this repeats what declare stored; for one that
    // never calls declare, it is where the entry gets its name.
    entries_[slot].module_path = built.module_path;
    entries_[slot].name = built.name;
    // The first conflict is kept and later ones are not looked for. The bare names are compared
    // even when the module paths differ, because the types all end up in one TypeScript module,
    // where a name can be declared as a type alias only once.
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
    // built is moved away here, so the reference had to take its path and name first. Types first
    // reached from this body were appended during the build and therefore stand before it.
    types_.push_back(std::move(built));
    return type;
}

void TypeCollection::declare(std::string_view module_path, std::string_view name) {
    // With no build in progress there is no entry to name and the call does nothing, so a
    // named-type function can also be called directly, without going through reference().
    if (!building_.empty()) {
        entries_[building_.back()].module_path = module_path;
        entries_[building_.back()].name = name;
    }
}

// Compares path and name together. The result points into the collection, which keeps ownership;
// null means that no finished type matches, and a type still being built counts as unfinished.
const NamedType* TypeCollection::find(std::string_view module_path, std::string_view name) const {
    for (const auto& type : types_) {
        if (type.module_path == module_path && type.name == name) {
            return &type;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------ body builders

RecordBody settings_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // Names stay in snake_case here and are renamed when rendered, so content_root is exported as
    // contentRoot. Evaluating this list also registers the types it refers to, so adding a member
    // of a new type is enough to export that type.
    return RecordBody{{
        field("content_root", string_type(), doc({"The folder holding one game cache per environment."})),
        field("env", types.reference(environment_named_type),
              doc({"The environment the launcher works on."})),
        field("lang", types.reference(lang_named_type), doc({"The portal and game language."})),
        field("scope", types.reference(scope_named_type), doc({"How much content to keep local."})),
        field("parallel", u8_type(), doc({"Downloads in flight per mirror, 1 to 32."})),
        field("window", types.reference(window_named_type), doc({"How the game window opens."})),
        field("fast_streaming", bool_type(), doc({"Stream in-game downloads from the fastest mirror."})),
        field("hide_on_launch", bool_type(), doc({"Hide the launcher when a game starts."})),
        field("profiles", profile_type_ref(types),
              doc({"Accounts per environment: the test servers have accounts of their",
                   "own. The backend owns these; a save from the UI keeps the stored ones."})),
        field("import_offered", bool_type(),
              doc({"Whether the launcher already offered to import the official",
                   "launcher's game settings. Backend-owned, like `profiles`."})),
    }};
}

RecordBody profile_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // Holds for the whole record: render_fields writes each member with "?:", so last_account
    // comes out as lastAccount?: string | null, and TypeScript code may leave members out.
    attrs.default_fields = true;
    return RecordBody{{
        field("accounts", list_of(string_type()),
              doc({"The saved accounts, by username, in display order."})),
        field("account_ids", map_of(string_type(), u32_type()),
              doc({"Account ids seen at login, by lowercased username."})),
        field("last_account", nullable(string_type()), doc({"The account selected last."})),
        field("last_world", nullable(string_type()), doc({"The server played last, by host."})),
        field("game_servers", map_of(string_type(), string_type()),
              doc({"Each played server's game address (its `-ip`), by host, for pinging."})),
    }};
}

// Tagged by mode with no content key, so a variant's fields sit beside the tag: Compact gives {
// mode: 'compact' }, and Windowed gives one object with mode, width and height.
EnumBody window_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::LowerCase);
    attrs.tag = "mode";
    Variant windowed{"Windowed",
                     doc({"A window of a chosen size."}),
                     Variant::Shape::Named,
                     {field("width", u16_type(), doc({"The width, in pixels."})),
                      field("height", u16_type(), doc({"The height, in pixels."}))}};
    return EnumBody{{
        unit_variant("Compact", doc({"A compact window of [`Window::COMPACT`], smaller than the portal's",
                                     "888 by 544, so several clients fit side by side."})),
        std::move(windowed),
        unit_variant("Fullscreen", doc({"Fullscreen."})),
    }};
}

// With no tag set, the variants render as plain string literals made by lower-casing variant_name.
// Those names therefore have to agree, apart from case, with the strings that are really sent.
EnumBody scope_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::LowerCase);
    EnumBody body;
    for (const auto value : scope::all_scopes) {
        body.variants.push_back(
            unit_variant(std::string(scope::variant_name(value)), std::string(scope::variant_doc(value))));
    }
    return body;
}

// These become string literals too, from 'connecting' to 'failed'. Under CamelCase a stage of two
// words would keep its inner capital, which the LowerCase unions would lose.
EnumBody stage_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return EnumBody{{
        unit_variant("Connecting", doc({"Reading the content version and finding mirrors."})),
        unit_variant("Installing", doc({"Installing the game client."})),
        unit_variant("Indexing", doc({"Loading the tables of contents."})),
        unit_variant("Required", doc({"Fetching the files the game needs to start."})),
        unit_variant("Optional", doc({"Fetching the rest of the game."})),
        unit_variant("Loose", doc({"Fetching loose files."})),
        unit_variant("Ready", doc({"Everything in scope is local."})),
        unit_variant("Paused", doc({"Paused by the user."})),
        unit_variant("Failed", doc({"Failed; see the error."})),
    }};
}

RecordBody prep_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // mirror and error are nullable, not optional: the key is there in each message and null says
    // that there is nothing to show, so mirror renders as Mirror | null.
    return RecordBody{{
        field("env", types.reference(environment_named_type), doc({"The environment."})),
        field("stage", types.reference(stage_named_type), doc({"The current stage."})),
        field("mirror", nullable(types.reference(mirror_named_type)),
              doc({"The fastest mirror, once mirrors are known."})),
        field("error", nullable(string_type()), doc({"A failure to show, if the stage failed."})),
        field("can_play", bool_type(), doc({"Whether the game can start in this stage."})),
    }};
}

RecordBody mirror_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("host", string_type(), doc({"The host."})),
        field("kib_per_sec", u32_type(), doc({"Its measured speed per connection, KiB per second."})),
    }};
}

RecordBody progress_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // The amounts are u32 counts of KiB, so the largest one that fits is 2^32 - 1 KiB, just under
    // 4 TiB; counted in bytes the same field would end just under 4 GiB.
    return RecordBody{{
        field("kib_done", u32_type(), doc({"KiB received in this stage."})),
        field("kib_total", u32_type(), doc({"KiB this stage expects."})),
        field("files_done", u32_type(), doc({"Files finished in this stage."})),
        field("files_total", u32_type(), doc({"Files this stage handles."})),
        field("linked", u32_type(), doc({"Files linked from another cache."})),
        field("failed", u32_type(), doc({"Files that failed."})),
        field("kib_per_sec", u32_type(), doc({"Current speed, KiB per second."})),
    }};
}

RecordBody notice_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("error", bool_type(), doc({"Whether it reports a failure."})),
        field("text", string_type(), doc({"The text."})),
    }};
}

RecordBody client_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("pid", u32_type(), doc({"The process id."})),
        field("user", string_type(), doc({"The account it plays."})),
        field("world", string_type(), doc({"The world host."})),
        field("world_name", string_type(), doc({"The world's display name."})),
        field("env", types.reference(environment_named_type), doc({"The environment it plays on."})),
        field("started", u32_type(), doc({"When it started, Unix seconds."})),
    }};
}

// The wrapper gives the list a name of its own: export type Clients = Client[]. The clients event
// relies on that, because its helper key is made from the payload type's name, and a bare list
// would give the key 'client[]'.
WrapperBody clients_type_inner(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return WrapperBody{list_of(types.reference(client_named_type))};
}

RecordBody account_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("user", string_type(), doc({"The username."})),
        field("env", types.reference(environment_named_type),
              doc({"The environment the account belongs to; choosing the account switches",
                   "the launcher there."})),
        field("account_id", nullable(u32_type()), doc({"The account id, once a login showed it."})),
        field("remembered", bool_type(), doc({"Whether the Credential Manager holds its password."})),
        field("online", bool_type(), doc({"Whether a portal session is open for it."})),
    }};
}

RecordBody ping_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("host", string_type(), doc({"The server's portal host."})),
        field("ms", nullable(u32_type()),
              doc({"The round trip in milliseconds, or `None` when it could not be measured."})),
        field("exact", bool_type(),
              doc({"Whether the game server itself answered; otherwise `ms` is estimated",
                   "from the server's region."})),
    }};
}

RecordBody world_row_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("host", string_type(), doc({"The world's portal host, its id."})),
        field("name", string_type(), doc({"The display name."})),
        field("region", string_type(), doc({"The location label."})),
        field("group", string_type(), doc({"The section, like `PVE`."})),
        field("active", bool_type(), doc({"Whether it is the account's selected world."})),
        field("visited", bool_type(), doc({"Whether the account has played there."})),
    }};
}

RecordBody bootstrap_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // This one record reaches the settings, accounts, environments and preparation types, so a
    // single reference to it registers a good part of the collection. accounts uses the bare list,
    // since a failure belongs to the bootstrap command as a whole and not to one member.
    return RecordBody{{
        field("version", string_type(), doc({"The launcher version."})),
        field("settings", types.reference(settings_named_type), doc({"The preferences."})),
        field("accounts", accounts_result_type_ref(types), doc({"The saved accounts."})),
        field("environments", list_of(types.reference(environment_named_type)),
              doc({"Every environment, in display order."})),
        field("prep", types.reference(prep_named_type), doc({"The latest preparation state."})),
    }};
}

RecordBody game_option_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // value is text, which keeps the file's own spelling: 1.300000 passed through a JavaScript
    // number would come back as 1.3.
    return RecordBody{{
        field("name", string_type(), doc({"The attribute name, like `shadowquality`."})),
        field("value", string_type(), doc({"Its value as the file holds it, like `2` or `1.300000`."})),
    }};
}

RecordBody graphics_type_fields(TypeCollection& types, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    // nullable has to go around the list: this gives GameOption[] | null, where null differs from
    // an empty list. The other nesting, list_of(nullable(...)), would allow null entries instead.
    return RecordBody{{
        field("options", nullable(list_of(types.reference(game_option_named_type))),
              doc({"The options in file order; `None` before the game saved settings."})),
        field("running", bool_type(),
              doc({"Whether a client of this environment runs (changes would be lost)."})),
    }};
}

RecordBody game_settings_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("official", bool_type(),
              doc({"Whether the official launcher's game folder has settings to import."})),
        field("here", bool_type(),
              doc({"Whether the current environment's game folder has settings already."})),
        field("offered", bool_type(), doc({"Whether the launcher already offered the import."})),
    }};
}

RecordBody imported_type_fields(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    return RecordBody{{
        field("settings", bool_type(),
              doc({"Whether the settings file (graphics, sound, keys) came along."})),
        field("characters", u32_type(), doc({"How many character layouts came along."})),
    }};
}

// Tag and content are both set, so the payload gets a member of its own: a variant named
// NeedsPassword renders as { kind: 'needsPassword'; message: string }.
EnumBody command_error_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::CamelCase);
    attrs.tag = "kind";
    attrs.content = "message";
    EnumBody body;
    // Decides which kinds the TypeScript union has and in what order. The list is written by hand,
    // so a kind added to the enumeration has to be added here as well.
    for (const auto kind : {dto::CommandKind::LoginRefused, dto::CommandKind::NeedsPassword,
                            dto::CommandKind::NotReady, dto::CommandKind::Network, dto::CommandKind::Local}) {
        // The payload field has an empty name because an Unnamed variant is rendered from
        // fields[0].type alone.
        body.variants.push_back(Variant{std::string(dto::kind_variant_name(kind)),
                                        std::string(dto::kind_doc(kind)),
                                        Variant::Shape::Unnamed,
                                        {field("", string_type(), "")}});
    }
    return body;
}

EnumBody environment_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::LowerCase);
    EnumBody body;
    // Iterating the shared list keeps the union in step with it: an entry added to
    // all_environments turns up in the bindings, in its place, without a change here.
    for (const auto value : env::all_environments) {
        body.variants.push_back(unit_variant(std::string(env::variant_name(value)), env::variant_doc(value)));
    }
    return body;
}

EnumBody lang_type_variants(TypeCollection&, ContainerAttrs& attrs) {
    attrs = both_ways(RenameRule::LowerCase);
    EnumBody body;
    for (const auto value : portal::all_langs) {
        body.variants.push_back(
            unit_variant(std::string(portal::variant_name(value)), std::string(portal::variant_doc(value))));
    }
    return body;
}

// ------------------------------------------------------------------------------------------ named types

NamedType settings_named_type(TypeCollection& types) {
    // These functions double as identities: reference() compares the function it is given, so a
    // second function for the same type would build it again and end in a name conflict. That is
    // also why references elsewhere name the function and do not call it.
    return named(types, "Settings", kDtoPath, doc({"The user's preferences."}), here(), settings_type_fields);
}
NamedType profile_named_type(TypeCollection& types) {
    return named(types, "Profile", kDtoPath,
                 doc({"One environment's accounts and what was used there last."}), here(),
                 profile_type_fields);
}
NamedType window_named_type(TypeCollection& types) {
    return named(types, "Window", kDtoPath, doc({"How the game window opens."}), here(),
                 window_type_variants);
}
// Name, path and doc come from the scope module's own constants, so the type is registered under
// that module's path and not under kDtoPath. Environment and Lang work the same way.
NamedType scope_named_type(TypeCollection& types) {
    return named(types, scope::kTypeName, scope::kModulePath, std::string(scope::kTypeDoc), here(),
                 scope_type_variants);
}
NamedType stage_named_type(TypeCollection& types) {
    return named(types, "Stage", kDtoPath, doc({"A preparation stage."}), here(), stage_type_variants);
}
NamedType prep_named_type(TypeCollection& types) {
    return named(types, "Prep", kDtoPath, doc({"Where preparing the current environment is."}), here(),
                 prep_type_fields);
}
NamedType mirror_named_type(TypeCollection& types) {
    return named(types, "Mirror", kDtoPath, doc({"A content mirror as the UI shows it."}), here(),
                 mirror_type_fields);
}
NamedType progress_named_type(TypeCollection& types) {
    return named(types, "Progress", kDtoPath, doc({"Download progress of the current stage."}), here(),
                 progress_type_fields);
}
NamedType notice_named_type(TypeCollection& types) {
    return named(types, "Notice", kDtoPath, doc({"A short message for the UI to show."}), here(),
                 notice_type_fields);
}
NamedType client_named_type(TypeCollection& types) {
    return named(types, "Client", kDtoPath, doc({"A running game client."}), here(), client_type_fields);
}
NamedType clients_named_type(TypeCollection& types) {
    return named(types, "Clients", kDtoPath,
                 doc({"The running game clients, sent whenever one starts or exits."}), here(),
                 clients_type_inner);
}
NamedType account_named_type(TypeCollection& types) {
    return named(types, "Account", kDtoPath, doc({"One saved account as the UI shows it."}), here(),
                 account_type_fields);
}
NamedType ping_named_type(TypeCollection& types) {
    return named(types, "Ping", kDtoPath, doc({"A server's round trip."}), here(), ping_type_fields);
}
NamedType world_row_named_type(TypeCollection& types) {
    return named(types, "WorldRow", kDtoPath, doc({"One world row."}), here(), world_row_type_fields);
}
NamedType bootstrap_named_type(TypeCollection& types) {
    return named(types, "Bootstrap", kDtoPath, doc({"What the launcher shows when it opens."}), here(),
                 bootstrap_type_fields);
}
NamedType game_option_named_type(TypeCollection& types) {
    return named(types, "GameOption", kDtoPath, doc({"One option of the game's settings file."}), here(),
                 game_option_type_fields);
}
NamedType graphics_named_type(TypeCollection& types) {
    return named(types, "Graphics", kDtoPath,
                 doc({"The game's graphics options for the current environment."}), here(),
                 graphics_type_fields);
}
NamedType game_settings_named_type(TypeCollection& types) {
    return named(types, "GameSettings", kDtoPath, doc({"Where the game's own settings stand."}), here(),
                 game_settings_type_fields);
}
NamedType imported_named_type(TypeCollection& types) {
    return named(types, "Imported", kDtoPath, doc({"What an import brought over."}), here(),
                 imported_type_fields);
}
// The runtime block spells CommandError out in toResult, so this name and the one in kRuntime have
// to change together.
NamedType command_error_named_type(TypeCollection& types) {
    return named(types, "CommandError", kDtoPath, std::string(dto::kCommandErrorDoc), here(),
                 command_error_type_variants);
}
NamedType environment_named_type(TypeCollection& types) {
    return named(types, env::kTypeName, env::kModulePath, std::string(env::kTypeDoc), here(),
                 environment_type_variants);
}
NamedType lang_named_type(TypeCollection& types) {
    return named(types, portal::kTypeName, portal::kModulePath, std::string(portal::kTypeDoc), here(),
                 lang_type_variants);
}

// ------------------------------------------------------------------------------------------ references

DataType profile_type_ref(TypeCollection& types) {
    // Keyed by environment, so each environment has a whole Profile of its own, and an environment
    // without one is simply absent from the map.
    return map_of(types.reference(environment_named_type), types.reference(profile_named_type));
}

// This and the next three functions give the event payloads that bindings_builder uses. Each
// refers to a different named type, which keeps the derived helper keys apart.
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
// Gives a command that can fail its Result and, by referring to the error type, brings
// CommandError into the collection, which the runtime's toResult needs in the exported module.
DataType with_error(TypeCollection& types, DataType ok) {
    return result_of(std::move(ok), types.reference(command_error_named_type));
}
} // namespace

DataType bootstrap_result_type(TypeCollection& types) {
    return with_error(types, types.reference(bootstrap_named_type));
}
// Success without a value: ts_type writes Unit as null, so this renders as Result<null,
// CommandError>.
DataType unit_result_type(TypeCollection& types) {
    return with_error(types, unit_type());
}
DataType settings_result_type(TypeCollection& types) {
    return with_error(types, types.reference(settings_named_type));
}
// Despite its name this is the bare list without a Result, so that a record member can use it as
// well; accounts_result_type wraps it for the command.
DataType accounts_result_type_ref(TypeCollection& types) {
    return list_of(types.reference(account_named_type));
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
// The null sits on the success side, which keeps two outcomes apart: status 'ok' with data null
// when there is no newer version, and status 'error' when the check fails.
DataType version_result_type(TypeCollection& types) {
    return with_error(types, nullable(string_type()));
}

// ------------------------------------------------------------------------------------------ commands

std::string update_server_name() {
    const std::string configured = tovrin_core::dev_network::built_in_config().update_endpoint;
    // A view into configured, so that string has to live until the copy made at the end.
    std::string_view endpoint = configured;
    if (const auto scheme = endpoint.find("://"); scheme != std::string_view::npos) {
        endpoint.remove_prefix(scheme + 3);
    }
    // Cutting at the first '/', '?' or '#' before looking for '@' keeps an '@' inside a path or
    // query from being taken for the end of a user part. When none of them occurs, find_first_of
    // gives npos and substr keeps the whole text.
    endpoint = endpoint.substr(0, endpoint.find_first_of("/?#"));
    if (const auto at = endpoint.rfind('@'); at != std::string_view::npos) {
        endpoint.remove_prefix(at + 1);
    }
    // A bracketed IPv6 host has colons of its own, so cutting at the first one would leave a
    // fragment; such a host skips this step.
    if (!endpoint.starts_with('[')) {
        endpoint = endpoint.substr(0, endpoint.find(':'));
    }
    // An empty endpoint, or one that is nothing but a scheme, still gives words that fit into the
    // sentence of check_update's doc.
    if (endpoint.empty()) {
        return "the update server";
    }
    return std::string(endpoint);
}

namespace {

// A command's doc: summary paragraphs, then "# Arguments", "# Returns" and "# Errors" where present.
struct CommandDoc {
    // The outer vector holds paragraphs, the inner one the lines of a paragraph. The commands
    // below fill this struct by position, so the order of its members matters and a section left
    // out is written as {}.
    std::vector<std::vector<std::string>> summary;
    std::vector<std::string> arguments;
    std::vector<std::string> returns;
    std::vector<std::string> errors;
};

// Flattens the sections into one text. Heading and body go in as separate paragraphs, so a blank
// line stands between them: summary "S" with argument "* a" gives " S\n\n # Arguments\n\n * a".
std::string render_doc(const CommandDoc& command_doc) {
    std::vector<std::vector<std::string>> paragraphs = command_doc.summary;
    const auto section = [&](std::string heading, const std::vector<std::string>& body) {
        // A section without lines leaves out its heading too.
        if (!body.empty()) {
            paragraphs.push_back({std::move(heading)});
            paragraphs.push_back(body);
        }
    };
    section("# Arguments", command_doc.arguments);
    section("# Returns", command_doc.returns);
    section("# Errors", command_doc.errors);
    std::string out;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        if (p != 0) {
            out += "\n\n";
        }
        for (std::size_t l = 0; l < paragraphs[p].size(); ++l) {
            if (l != 0) {
                out += '\n';
            }
            // The same single blank that doc() writes, so doc_line_text can treat both kinds of
            // doc alike.
            out += ' ';
            out += paragraphs[p][l];
        }
    }
    return out;
}

// An argument as the command's signature has it; the framework-supplied ones carry no type.
struct Param {
    std::string name;
    std::optional<DataType> type;
};

// Turns a signature into a Command. Parameters without a type are dropped, so app and state appear
// in the doc's argument list but not among the TypeScript parameters. An empty result stands for a
// command that answers nothing.
Command command(std::string name, bool is_async, const CommandDoc& command_doc, std::vector<Param> params,
                std::optional<DataType> result) {
    Command out;
    out.name = std::move(name);
    out.doc = render_doc(command_doc);
    out.is_async = is_async;
    for (auto& param : params) {
        if (param.type) {
            out.args.push_back(Argument{std::move(param.name), *std::move(param.type)});
        }
    }
    out.result = std::move(result);
    return out;
}

// These strings are constructed during static initialisation, so collect_command_types must not be
// called from a static initialiser in another source file, where they may not exist yet.
const std::string kNeverFails = "Never fails; async commands that borrow state must return a `Result`.";
const std::string kState = "* `state` - the launcher state";
const std::string kApp = "* `app` - the app";

Param app() {
    return Param{"app", std::nullopt};
}
Param state() {
    return Param{"state", std::nullopt};
}

} // namespace

// The order of the push_back calls is the order of the methods in the exported commands object. A
// name goes to the host exactly as written here, while its method is the camel-case form:
// save_settings is called through saveSettings. Changing a name therefore also changes what the
// host has to answer to.
std::vector<Command> collect_command_types(TypeCollection& types) {
    std::vector<Command> commands;
    commands.push_back(command("bootstrap", true,
                               {{{"Returns everything the UI shows on open."}}, {kState}, {}, {kNeverFails}},
                               {state()}, bootstrap_result_type(types)));
    commands.push_back(command("open_url", false,
                               {{{"Opens `url` in the member's browser, `https` links only."}},
                                {"* `url` - the link to open"},
                                {},
                                {"Returns [`CommandError::Local`] when the link is not `https` or the",
                                 "browser could not be opened."}},
                               {{"url", string_type()}}, unit_result_type(types)));
    // app and state hold their places in the signature but have no type, so TypeScript sees
    // saveSettings(settings: Settings).
    commands.push_back(command(
        "save_settings", false,
        {{{"Saves the settings; restarts preparation when the content setup changed."}},
         {kApp, kState, "* `settings` - the new settings"},
         {},
         {"Returns [`CommandError::Local`] when the settings cannot be written."}},
        {app(), state(), {"settings", types.reference(settings_named_type)}}, settings_result_type(types)));
    // The doc says it never fails, yet the type is a Result, so a caller gets an object with
    // status and data and not the bare list.
    commands.push_back(command("accounts", true,
                               {{{"Returns the saved accounts."}}, {kState}, {}, {kNeverFails}}, {state()},
                               accounts_result_type(types)));
    // The line "  saved password" has two blanks of its own; rendering adds one blank and takes
    // one off, so it stays indented under its bullet. password is nullable but still a required
    // parameter, so a caller that wants the session or the saved password passes null.
    commands.push_back(
        command("sign_in", true,
                {{{"Signs `user` in, reusing a live session, and returns the worlds."}},
                 {"* `app` - the app, for the captcha window", kState, "* `user` - the username",
                  "* `password` - a password typed now; `None` uses the session or the", "  saved password",
                  "* `remember` - with a password: save it, or forget a saved one"},
                 {},
                 {"Returns [`CommandError::NeedsPassword`] when there is no session and no",
                  "password, and [`CommandError`] when the login fails."}},
                {app(),
                 state(),
                 {"user", string_type()},
                 {"password", nullable(string_type())},
                 {"remember", bool_type()}},
                worlds_result_type(types)));
    commands.push_back(
        command("sign_out", true,
                {{{"Ends `user`'s portal session."}},
                 {kState, "* `env` - the account's environment", "* `user` - the username"},
                 {},
                 {kNeverFails}},
                {state(), {"env", types.reference(environment_named_type)}, {"user", string_type()}},
                unit_result_type(types)));
    commands.push_back(
        command("remove_account", true,
                {{{"Forgets an account and its saved password."}},
                 {kState, "* `env` - the account's environment", "* `user` - the username"},
                 {},
                 {kNeverFails}},
                {state(), {"env", types.reference(environment_named_type)}, {"user", string_type()}},
                accounts_result_type(types)));
    commands.push_back(command("play", true,
                               {{{"Starts the game for `user` on `world`."}},
                                {kApp, kState, "* `user` - the username", "* `world` - the world host"},
                                {},
                                {"Returns [`CommandError`] when the content is not ready, the login fails or",
                                 "the client does not start."}},
                               {app(), state(), {"user", string_type()}, {"world", string_type()}},
                               unit_result_type(types)));
    // The result is a plain list and no Result, so the method resolves to Client[] itself, and a
    // rejected call reaches the caller as a rejection and not as a status.
    commands.push_back(command("clients", false, {{{"Returns the running game clients."}}, {kState}, {}, {}},
                               {state()}, list_of(types.reference(client_named_type))));
    commands.push_back(command("stop_client", true,
                               {{{"Ends a running game client."}},
                                {kApp, kState, "* `pid` - the client's process id"},
                                {},
                                {"Returns [`CommandError::Local`] when no such client runs."}},
                               {app(), state(), {"pid", u32_type()}}, unit_result_type(types)));
    commands.push_back(command("restart_client", true,
                               {{{"Restarts a running game client with a fresh session on the same world."}},
                                {kApp, kState, "* `pid` - the client's process id"},
                                {},
                                {"Returns [`CommandError`] when the client is unknown, a login is needed,",
                                 "or the new client does not start."}},
                               {app(), state(), {"pid", u32_type()}}, unit_result_type(types)));
    // A window that is not found is an ordinary false here, so the type is a bare bool without an
    // error side.
    commands.push_back(command("focus_client", false,
                               {{{"Brings a running game client's window to the front."}},
                                {"* `pid` - the client's process id"},
                                {"Whether its window was found."},
                                {}},
                               {{"pid", u32_type()}}, bool_type()));
    commands.push_back(command("ping", true,
                               {{{"Measures each server: its game server when it was played before (exact),",
                                  "else its portal host in the same region (an estimate)."}},
                                {kState, "* `hosts` - portal hosts from the server list"},
                                {},
                                {kNeverFails}},
                               {state(), {"hosts", list_of(string_type())}}, pings_result_type(types)));
    commands.push_back(command("game_settings", false,
                               {{{"Returns where the game's own settings stand."}}, {kState}, {}, {}},
                               {state()}, types.reference(game_settings_named_type)));
    commands.push_back(command("import_official_settings", false,
                               {{{"Copies the official launcher's game settings and character layouts into",
                                  "the current environment."}},
                                {kState},
                                {},
                                {"Returns [`CommandError::Local`] while the game runs, when nothing is",
                                 "found, or when a copy fails."}},
                               {state()}, imported_result_type(types)));
    // A cancelled dialog is data false and not an error, so a caller has to look at data as well
    // as at status. The export command below follows the same rule.
    commands.push_back(command(
        "import_settings_file", true,
        {{{"Loads game settings from a file the user picks."}},
         {"* `app` - the app, for the file dialog", kState},
         {"Whether a file was loaded; `false` when the dialog was cancelled."},
         {"Returns [`CommandError::Local`] while the game runs or when the file is", "not game settings."}},
        {app(), state()}, bool_result_type(types)));
    commands.push_back(command(
        "export_settings_file", true,
        {{{"Saves the current environment's game settings to a file the user picks."}},
         {"* `app` - the app, for the file dialog", kState},
         {"Whether a file was saved; `false` when the dialog was cancelled."},
         {"Returns [`CommandError::Local`] before the game saved any settings or", "when the write fails."}},
        {app(), state()}, bool_result_type(types)));
    // std::nullopt as the result makes the method a Promise<null> without a Result around it;
    // pause and resume do the same.
    commands.push_back(
        command("dismiss_settings_import", false,
                {{{"Records that the user declined the first-launch settings import."}}, {kState}, {}, {}},
                {state()}, std::nullopt));
    commands.push_back(command("graphics", false,
                               {{{"Returns the game's graphics options for the current environment."}},
                                {kState},
                                {},
                                {"Returns [`CommandError::Local`] when the settings file cannot be read."}},
                               {state()}, graphics_result_type(types)));
    // options takes the full list in writing order, not a set of changes. It has the element type
    // that graphics returns, so a caller can change values in that list and send all of it back.
    commands.push_back(command("set_graphics", false,
                               {{{"Writes the game's graphics options for the current environment; the",
                                  "game reads them when it next starts."}},
                                {kState, "* `options` - every graphics option, in the order to write them"},
                                {},
                                {"Returns [`CommandError::Local`] while the game runs, before it saved any",
                                 "settings, on an invalid name, or when the write fails."}},
                               {state(), {"options", list_of(types.reference(game_option_named_type))}},
                               unit_result_type(types)));
    commands.push_back(command("pause", false, {{{"Pauses the content download."}}, {kApp, kState}, {}, {}},
                               {app(), state()}, std::nullopt));
    commands.push_back(
        command("resume", false,
                {{{"Resumes (or retries) preparing the current environment."}}, {kApp, kState}, {}, {}},
                {app(), state()}, std::nullopt));
    commands.push_back(command("open_content_folder", false,
                               {{{"Opens the content folder in the file manager."}},
                                {kState},
                                {},
                                {"Returns [`CommandError::Local`] when the folder cannot be opened."}},
                               {state()}, unit_result_type(types)));
    // The host name is put into the doc while the description is built, so the exported comment
    // depends on the built-in configuration of the program that does the export.
    commands.push_back(
        command("check_update", true,
                {{{"Asks " + update_server_name() + " whether a newer launcher is out."},
                  {"The answer names a version only; the installer is fetched and its",
                   "signature checked against the key built into this launcher by", "[`install_update`]."}},
                 {kApp},
                 {"The newer version, or `None` when this one is current."},
                 {"Returns [`CommandError::Network`] when the check fails."}},
                {app()}, version_result_type(types)));
    commands.push_back(command(
        "install_update", true,
        {{{"Downloads the newer launcher, checks its signature and starts its",
           "installer, which replaces this launcher and opens the new one. Running", "games keep running."}},
         {kApp},
         {},
         {"Returns [`CommandError::Network`] when there is no update, or the",
          "download, the signature check or the installer start fails."}},
        {app()}, unit_result_type(types)));
    return commands;
}

// Commands and events register their types in the same collection, so a type that both reach, such
// as Prep, is built once and each reference can be resolved in the set that is exported.
Surface bindings_builder() {
    Surface surface;
    surface.commands = collect_command_types(surface.types);
    // The text is the name listened for at run time, while the key in TypeScript is made from the
    // payload type. For these four the two agree: Progress gives progress.
    surface.events.push_back(Event{"prep", prep_type_ref(surface.types)});
    surface.events.push_back(Event{"progress", progress_type_ref(surface.types)});
    surface.events.push_back(Event{"clients", clients_type_ref(surface.types)});
    surface.events.push_back(Event{"notice", notice_type_ref(surface.types)});
    return surface;
}

// ========================================================================================== generator

namespace {

// Takes off at most one blank, the one that doc() or render_doc put there, so deeper indentation
// survives.
std::string doc_line_text(std::string_view line) {
    if (line.starts_with(' ')) {
        line.remove_prefix(1);
    }
    // A "*/" inside a doc would end the comment early.
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        out += line[i];
        if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '/') {
            out += '\\';
        }
    }
    return out;
}

// The doc as a comment block at the given indentation, or nothing for an empty doc.
std::string doc_comment(std::string_view doc_text, std::string_view indent) {
    if (doc_text.empty()) {
        return {};
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = doc_text.find('\n', start);
        // On the last line end is npos and is passed on as the length, which substr takes as the
        // rest of the text.
        lines.push_back(
            doc_line_text(doc_text.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (lines.size() == 1) {
        return std::string(indent) + "/** " + lines.front() + " */\n";
    }
    std::string out = std::string(indent) + "/**\n";
    for (const auto& line : lines) {
        out += std::string(indent) + (line.empty() ? " *\n" : " * " + line + "\n");
    }
    out += std::string(indent) + " */\n";
    return out;
}

// Quote and backslash get a backslash in front, so it's becomes 'it\'s'. A line feed becomes the
// two characters \n, because a single-quoted literal cannot run over a line end.
std::string ts_string_literal(std::string_view text) {
    std::string out = "'";
    for (const char ch : text) {
        if (ch == '\'' || ch == '\\') {
            out += '\\';
        }
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    out += "'";
    return out;
}

// Accepts ASCII names only. TypeScript allows more, but a name refused here is merely quoted by
// property_key, which is just as valid for a key. An empty name or a leading digit is refused as
// well.
bool is_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '$';
    });
}

std::string property_key(std::string_view name) {
    return is_identifier(name) ? std::string(name) : ts_string_literal(name);
}

// Writes a type expression by recursion over args. A reference becomes the bare name and is not
// expanded, so types that refer to themselves cannot make the recursion endless, and a name has to
// mean one type across all module paths.
std::string ts_type(const DataType& type) {
    switch (type.kind) {
    case DataType::Kind::String:
        return "string";
    case DataType::Kind::Bool:
        return "boolean";
    // A JavaScript number holds integers exactly up to 2^53, so these three widths fit without
    // loss; a 64-bit kind would not belong in this group.
    case DataType::Kind::U8:
    case DataType::Kind::U16:
    case DataType::Kind::U32:
        return "number";
    case DataType::Kind::Unit:
        return "null";
    case DataType::Kind::Nullable: {
        const DataType& inner = type.args.at(0);
        // Both of these inner kinds already admit null, so adding it again would give string |
        // null | null.
        if (inner.kind == DataType::Kind::Nullable || inner.kind == DataType::Kind::Unit) {
            return ts_type(inner);
        }
        return ts_type(inner) + " | null";
    }
    case DataType::Kind::List: {
        const std::string inner = ts_type(type.args.at(0));
        // A blank in the inner text is the sign that it needs brackets: string | null must become
        // (string | null)[], as string | null[] means a string or a list of nulls. A plain name
        // gives Client[], and a list of lists Client[][].
        return inner.find(' ') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
    }
    case DataType::Kind::Map:
        // Partial lets keys be absent. That matters when the key type is a union of names, because
        // a plain mapped type would demand an entry for each of them.
        return "Partial<{ [key in " + ts_type(type.args.at(0)) + "]: " + ts_type(type.args.at(1)) + " }>";
    case DataType::Kind::Reference:
        return type.name;
    case DataType::Kind::Result:
        return "Result<" + ts_type(type.args.at(0)) + ", " + ts_type(type.args.at(1)) + ">";
    }
    return "unknown";
}

std::string camel_case(std::string_view snake) {
    return rename_field(snake, RenameRule::CamelCase);
}

// Writes one method of the commands object. For ping the signature is async ping(hosts: string[]):
// Promise<Result<Ping[], CommandError>>, and the body returns toResult(hostInvoke<Ping[]>('ping',
// { hosts })). Each method is async in TypeScript, whatever the command's is_async says, since the
// host call gives a promise.
void render_command(std::string& out, const Command& command) {
    out += doc_comment(command.doc, "  ");
    std::string params;
    std::string object;
    for (const auto& arg : command.args) {
        const std::string param = camel_case(arg.name);
        // Both lists grow by one entry per round, so one test serves both separators.
        if (!params.empty()) {
            params += ", ";
            object += ", ";
        }
        params += param + ": " + ts_type(arg.type);
        // The object's key has to stay arg.name, the name sent to the host. If camel case changes
        // it, the pair is spelled out, as in world_name: worldName; if not, the shorthand user is
        // enough.
        object += param == arg.name ? param : property_key(arg.name) + ": " + param;
    }
    const std::string payload = object.empty() ? "{}" : "{ " + object + " }";
    const std::string call_name = ts_string_literal(command.name);
    out += "  async " + camel_case(command.name) + "(" + params + "): ";
    if (command.result && command.result->kind == DataType::Kind::Result) {
        // hostInvoke is typed with the success type alone, because the error side does not arrive
        // as a value: it is a rejection that toResult catches.
        const std::string ok = ts_type(command.result->args.at(0));
        out += "Promise<" + ts_type(*command.result) + "> {\n";
        out += "    return toResult(hostInvoke<" + ok + ">(" + call_name + ", " + payload + "));\n";
    } else {
        const std::string answer = command.result ? ts_type(*command.result) : "null";
        out += "Promise<" + answer + "> {\n";
        out += "    return await hostInvoke<" + answer + ">(" + call_name + ", " + payload + ");\n";
    }
    out += "  },\n";
}

void render_fields(std::string& out, const std::vector<Field>& fields, const ContainerAttrs& attrs,
                   std::string_view indent) {
    for (const auto& f : fields) {
        out += doc_comment(f.doc, indent);
        // Either flag is enough, so a single field cannot opt out of its container's
        // default_fields.
        const bool optional = f.optional || attrs.default_fields;
        // The name is changed first and quoted afterwards, since whether it needs quotes depends
        // on the final spelling.
        out += std::string(indent) + property_key(rename_field(f.name, attrs.rename_serialize)) +
               (optional ? "?: " : ": ") + ts_type(f.type) + ";\n";
    }
}

// One documented field is enough to make render_variant choose its multi-line form, the only one
// of its forms that writes field comments.
bool has_docs(const std::vector<Field>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const Field& f) { return !f.doc.empty(); });
}

// One member of a union, with the tag (when there is one) first.
std::string render_variant(const Variant& variant, const ContainerAttrs& attrs) {
    const std::string wire = ts_string_literal(rename_variant(variant.name, attrs.rename_serialize));
    // Without a tag the variant's name itself marks the choice: a unit variant is a bare string
    // such as 'ready', a single value gives { name: T }, and named fields give { name: { a: T; }
    // }.
    if (!attrs.tag) {
        if (variant.shape == Variant::Shape::Unit) {
            return wire;
        }
        if (variant.shape == Variant::Shape::Unnamed) {
            return "{ " + property_key(rename_variant(variant.name, attrs.rename_serialize)) + ": " +
                   ts_type(variant.fields.at(0).type) + " }";
        }
        std::string inner = "{ ";
        for (const auto& f : variant.fields) {
            inner +=
                property_key(rename_field(f.name, attrs.rename_serialize)) + ": " + ts_type(f.type) + "; ";
        }
        inner += "}";
        return "{ " + property_key(rename_variant(variant.name, attrs.rename_serialize)) + ": " + inner +
               " }";
    }
    const std::string tag = property_key(*attrs.tag) + ": " + wire;
    if (variant.shape == Variant::Shape::Unit) {
        return "{ " + tag + " }";
    }
    // With a content key the payload gets its own member beside the tag, whatever its shape. This
    // has to be tested before the branches below, which merge the payload into the object that
    // holds the tag.
    if (attrs.content) {
        std::string content;
        if (variant.shape == Variant::Shape::Unnamed) {
            content = ts_type(variant.fields.at(0).type);
        } else {
            content = "{ ";
            for (const auto& f : variant.fields) {
                content += property_key(rename_field(f.name, attrs.rename_serialize)) + ": " +
                           ts_type(f.type) + "; ";
            }
            content += "}";
        }
        return "{ " + tag + "; " + property_key(*attrs.content) + ": " + content + " }";
    }
    if (variant.shape == Variant::Shape::Unnamed) {
        // An internally tagged newtype: the tag beside the inner record's members.
        return "({ " + tag + " } & " + ts_type(variant.fields.at(0).type) + ")";
    }
    // One line is enough when there are no field comments. Each field brings its "; " in front,
    // which is right for the first one too because the tag always precedes it.
    if (!has_docs(variant.fields)) {
        std::string out = "{ " + tag;
        for (const auto& f : variant.fields) {
            out += "; " + property_key(rename_field(f.name, attrs.rename_serialize)) + ": " + ts_type(f.type);
        }
        return out + " }";
    }
    // For Windowed this opens the object with mode: 'windowed'; on a line of its own, and width
    // and height follow, each under its comment. The indents fit a member that stands after "  | "
    // inside a named type.
    std::string out = "{\n      " + tag + ";\n";
    ContainerAttrs field_attrs = attrs;
    // Cleared in a copy, so that a default set on the whole enum does not turn a variant's fields
    // optional, while the renaming rules still apply; a field's own optional flag keeps its
    // effect.
    field_attrs.default_fields = false;
    render_fields(out, variant.fields, field_attrs, "      ");
    out += "    }";
    return out;
}

void render_named_type(std::string& out, const NamedType& type) {
    out += doc_comment(type.doc, "");
    out += "export type " + type.name + " =";
    if (const auto* record = std::get_if<RecordBody>(&type.body)) {
        // The type {} in TypeScript accepts nearly any value, so a record without members is
        // written as one that allows no keys.
        if (record->fields.empty()) {
            out += " Record<string, never>;\n";
            return;
        }
        out += " {\n";
        render_fields(out, record->fields, type.attrs, "  ");
        out += "};\n";
        return;
    }
    if (const auto* wrapper = std::get_if<WrapperBody>(&type.body)) {
        out += " " + ts_type(wrapper->inner) + ";\n";
        return;
    }
    // Record and wrapper have returned by now. std::get throws for another alternative, so a new
    // kind of body needs a branch of its own above.
    const auto& variants = std::get<EnumBody>(type.body).variants;
    // A union without members has no values, which is what never says; the loop below would leave
    // the alias without a right-hand side or a semicolon.
    if (variants.empty()) {
        out += " never;\n";
        return;
    }
    out += "\n";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        out += doc_comment(variants[i].doc, "  ");
        out += "  | " + render_variant(variants[i], type.attrs);
        // The first member gets a leading "|" as well, which TypeScript allows, so just the end of
        // the last one differs: it closes the statement.
        out += i + 1 == variants.size() ? ";\n" : "\n";
    }
}

// A type alias that, through other aliases, names itself is refused by TypeScript.
std::optional<std::string> alias_cycle(const TypeCollection& types) {
    // Follows each type through the wrappers it leads to. Only wrappers are followed, as a record
    // or an enum ends the loop; the text returned is for the first start whose walk comes back to
    // a name already passed.
    for (const auto& start : types.types()) {
        const NamedType* current = &start;
        std::set<std::string> seen;
        while (const auto* wrapper = std::get_if<WrapperBody>(&current->body)) {
            const DataType* inner = &wrapper->inner;
            // Nullable merely adds "| null" and leaves the name exposed, so it is looked through.
            // A list or a map is not, as TypeScript accepts recursion there: Clients wraps a list,
            // so its walk ends at once.
            while (inner->kind == DataType::Kind::Nullable) {
                inner = &inner->args.at(0);
            }
            if (inner->kind != DataType::Kind::Reference) {
                break;
            }
            // With A = B and B = A | null, the walk from A records A and B, returns to A and finds
            // it recorded. The set also bounds the walk, since each round must add a new name.
            if (!seen.insert(current->name).second) {
                return "the type " + start.name + " refers to itself without end";
            }
            current = types.find(inner->module_path, inner->name);
            // A reference to a type outside the collection cannot be followed further, so it
            // counts as no cycle.
            if (current == nullptr) {
                break;
            }
        }
    }
    return std::nullopt;
}

// Copied into the module as it stands, so the names it uses must exist there: hostListen,
// hostEmit, HostEvent and UnlistenFn come from the import that render_typescript writes, and
// CommandError from the exported types. makeEvents is called further up in the module than it is
// defined, which works because function declarations are hoisted; an arrow function in a const
// would fail. In once, the fired flag keeps the handler to one call even if events arrive before
// stop is set.
constexpr std::string_view kRuntime = R"(/** runtime **/

export type Result<T, E> = { status: 'ok'; data: T } | { status: 'error'; error: E };

/**
 * Wraps a failing command's answer: a script error is thrown on unchanged, any other rejection is the
 * command's error.
 */
export async function toResult<T>(answer: Promise<T>): Promise<Result<T, CommandError>> {
  try {
    return { status: 'ok', data: await answer };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: 'error', error: e as CommandError };
  }
}

export type EventHelper<T> = {
  listen(handler: (event: HostEvent<T>) => void): Promise<UnlistenFn>;
  once(handler: (event: HostEvent<T>) => void): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
};

function makeEvents<T extends Record<string, unknown>>(mappings: { [K in keyof T]: string }) {
  const helpers = {} as { [K in keyof T]: EventHelper<T[K]> };
  for (const key of Object.keys(mappings) as (keyof T)[]) {
    const name = mappings[key];
    helpers[key] = {
      listen: (handler) => hostListen(name, handler),
      once: async (handler) => {
        let stop: UnlistenFn | null = null;
        let fired = false;
        stop = await hostListen<T[typeof key]>(name, (event) => {
          if (fired) return;
          fired = true;
          stop?.();
          handler(event);
        });
        return stop;
      },
      emit: (payload) => hostEmit(name, payload),
    };
  }
  return helpers;
}
)";

} // namespace

std::expected<std::string, std::string> render_typescript(const Surface& surface, std::string_view header) {
    // Both checks come before any text is written, so the caller gets a whole module or a message,
    // never a part. Conflicts go first because alias_cycle tells the types of a walk apart by name
    // alone and could take two types of one name for a cycle.
    if (const auto& conflict = surface.types.conflict()) {
        return std::unexpected(*conflict);
    }
    if (auto cycle = alias_cycle(surface.types)) {
        return std::unexpected(*cycle);
    }
    std::string out;
    // The header is copied as given; the line feed that starts the next text ends it.
    out += header;
    out += "\n// Generated by `tovrin --export-bindings`: change the launcher's descriptions and export "
           "again.\n\n";
    out += "/* eslint-disable */\n\n";
    // render_command and kRuntime write the names hostInvoke, hostListen and hostEmit, so an alias
    // changed here has to change there too.
    out +=
        "import {\n  invoke as hostInvoke,\n  listen as hostListen,\n  emit as hostEmit,\n  type HostEvent,\n"
        "  type UnlistenFn,\n} from './ipc';\n\n";

    out += "/** user-defined commands **/\n\nexport const commands = {\n";
    for (const auto& c : surface.commands) {
        render_command(out, c);
    }
    out += "};\n\n";

    // Helpers are keyed by their payload type's name in camel case, in the order of those keys.
    std::map<std::string, std::pair<std::string, std::string>> events; // key -> (payload type, event name)
    for (const auto& e : surface.events) {
        const std::string type_name = ts_type(e.payload);
        // A second event with the same payload type would replace the first under this key, so
        // each event needs a payload type of its own.
        events.insert_or_assign(rename_variant(type_name, RenameRule::CamelCase),
                                std::pair{type_name, e.name});
    }
    out += "/** user-defined events **/\n\nexport const events = makeEvents<{\n";
    // This loop and the next walk the same map, first for the payload types and then for the event
    // names, so both lists have the same keys, as the mapped parameter type of makeEvents demands.
    for (const auto& [key, value] : events) {
        out += "  " + property_key(key) + ": " + value.first + ";\n";
    }
    out += "}>({\n";
    for (const auto& [key, value] : events) {
        out += "  " + property_key(key) + ": " + ts_string_literal(value.second) + ",\n";
    }
    out += "});\n\n";

    out += "/** user-defined types **/\n";
    // Pointers into the surface, which is const here and outlives the loop. Sorting by name makes
    // this part independent of the order in which commands happened to reach the types, and names
    // are unique by now, so the order is fully settled.
    std::vector<const NamedType*> sorted;
    for (const auto& type : surface.types.types()) {
        sorted.push_back(&type);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const NamedType* a, const NamedType* b) { return a->name < b->name; });
    for (const auto* type : sorted) {
        out += "\n";
        render_named_type(out, *type);
    }
    out += "\n";
    out += kRuntime;
    return out;
}

} // namespace tovrin_launcher::bindings
