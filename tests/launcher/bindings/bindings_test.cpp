/*
 * Checks that the description of the launcher's commands, events and types agrees with three
 * things: the names and docs written out here, the JSON that the dto writers really produce, and
 * the TypeScript generated from it. Each test that needs the surface builds its own with
 * bindings_builder(). Conformance walks a JSON value alongside its described type and records what
 * it passed, so a described type that no sample value reaches is noticed too. The generator tests
 * look for fragments of the module and compile it with tsc; the export tests compare it with the
 * committed file and write it from a scratch folder.
 */
#include "launcher/bindings/bindings.hpp"
#include "launcher/bindings/export.hpp"

#include "launcher/dto/command_error.hpp"
#include "launcher/dto/dto.hpp"
#include "tests/support/source_dir.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

namespace bindings = tovrin_launcher::bindings;
namespace dto = tovrin_launcher::dto;
using bindings::DataType;
using bindings::NamedType;
using tovrin_core::env::Environment;

// Linear search by name. The reference points into `surface`, which must outlive it; an unknown
// name throws, and GoogleTest reports that as a failure of the test.
const bindings::Command& find_command(const bindings::Surface& surface, std::string_view name) {
    for (const auto& command : surface.commands) {
        if (command.name == name) {
            return command;
        }
    }
    throw std::runtime_error("no command " + std::string(name));
}

// ------------------------------------------------------------------------------------ the description

TEST(Bindings, TwentyFiveCommandsInOrderWithTheirArgumentsAndResults) {
    const auto surface = bindings::bindings_builder();
    const std::vector<std::string> names = {"bootstrap",
                                            "open_url",
                                            "save_settings",
                                            "accounts",
                                            "sign_in",
                                            "sign_out",
                                            "remove_account",
                                            "play",
                                            "clients",
                                            "stop_client",
                                            "restart_client",
                                            "focus_client",
                                            "ping",
                                            "game_settings",
                                            "import_official_settings",
                                            "import_settings_file",
                                            "export_settings_file",
                                            "dismiss_settings_import",
                                            "graphics",
                                            "set_graphics",
                                            "pause",
                                            "resume",
                                            "open_content_folder",
                                            "check_update",
                                            "install_update"};
    std::vector<std::string> got;
    for (const auto& command : surface.commands) {
        got.push_back(command.name);
    }
    EXPECT_EQ(got, names);

    // The commands that are not asynchronous. The loop below tests each command both ways: one in
    // this set must have is_async false, one outside it must have it true, so a new asynchronous
    // command passes without an entry.
    const std::set<std::string> sync = {"open_url",
                                        "save_settings",
                                        "clients",
                                        "focus_client",
                                        "game_settings",
                                        "import_official_settings",
                                        "dismiss_settings_import",
                                        "graphics",
                                        "set_graphics",
                                        "pause",
                                        "resume",
                                        "open_content_folder"};
    for (const auto& command : surface.commands) {
        EXPECT_EQ(command.is_async, !sync.contains(command.name)) << command.name;
    }

    // Only the JSON arguments remain; the password is the one nullable one.
    const auto& sign_in = find_command(surface, "sign_in");
    ASSERT_EQ(sign_in.args.size(), 3u);
    EXPECT_EQ(sign_in.args[0].name, "user");
    EXPECT_EQ(sign_in.args[1].name, "password");
    EXPECT_EQ(sign_in.args[1].type, bindings::nullable(bindings::string_type()));
    EXPECT_EQ(sign_in.args[2].type, bindings::bool_type());
    EXPECT_NE(sign_in.doc.find("* `app` - the app, for the captcha window"), std::string::npos);
    // The docs may mention `app` and `state`, as the line above shows for `app`, but no command
    // may list them as an argument, because the arguments described here are what the page has to
    // send.
    for (const auto& command : surface.commands) {
        for (const auto& arg : command.args) {
            EXPECT_TRUE(arg.name != "app" && arg.name != "state") << command.name;
        }
    }

    // Unwrapped answers.
    EXPECT_FALSE(find_command(surface, "pause").result);
    EXPECT_FALSE(find_command(surface, "resume").result);
    EXPECT_FALSE(find_command(surface, "dismiss_settings_import").result);
    EXPECT_EQ(find_command(surface, "focus_client").result, bindings::bool_type());
    EXPECT_EQ(find_command(surface, "clients").result->kind, DataType::Kind::List);
    EXPECT_EQ(find_command(surface, "game_settings").result->name, "GameSettings");
    // A command without a value answers the empty tuple inside the result.
    const auto& play = find_command(surface, "play");
    // args holds the value type first and the error type second, so the kind has to be Result
    // before they are indexed.
    ASSERT_EQ(play.result->kind, DataType::Kind::Result);
    EXPECT_EQ(play.result->args[0], bindings::unit_type());
    EXPECT_EQ(play.result->args[1].name, "CommandError");
    int wrapped = 0;
    for (const auto& command : surface.commands) {
        wrapped += command.result && command.result->kind == DataType::Kind::Result;
    }
    // 25 commands less the six unwrapped ones checked above: pause, resume,
    // dismiss_settings_import, focus_client, clients and game_settings.
    EXPECT_EQ(wrapped, 19);
}

// Compares two docs in full and two in part. The texts are in raw form, with a space before the
// text of a line and blank lines around the headings; the generator turns them into comment
// blocks, as the bootstrap fragment in WrappersEventsAndTypes shows.
TEST(Bindings, DocsHaveTheirSections) {
    const auto surface = bindings::bindings_builder();
    EXPECT_EQ(
        find_command(surface, "bootstrap").doc,
        " Returns everything the UI shows on open.\n\n # Arguments\n\n * `state` - the launcher state\n\n"
        " # Errors\n\n Never fails; async commands that borrow state must return a `Result`.");
    EXPECT_EQ(find_command(surface, "focus_client").doc,
              " Brings a running game client's window to the front.\n\n # Arguments\n\n"
              " * `pid` - the client's process id\n\n # Returns\n\n Whether its window was found.");
    const auto& sign_in = find_command(surface, "sign_in").doc;
    EXPECT_NE(sign_in.find("\n * `password` - a password typed now; `None` uses the session or the\n"
                           "   saved password\n"),
              std::string::npos);
    const auto& check = find_command(surface, "check_update").doc;
    EXPECT_TRUE(check.starts_with(" Asks " + bindings::update_server_name() +
                                  " whether a newer launcher is out.\n\n"
                                  " The answer names a version only;"))
        << check;
}

TEST(Bindings, EachNamedTypeIsDescribedOnce) {
    const auto surface = bindings::bindings_builder();
    std::set<std::string> names;
    for (const auto& type : surface.types.types()) {
        // insert() reports false for a name already in the set, which catches two types under one
        // name even when their modules differ.
        EXPECT_TRUE(names.insert(type.name).second) << type.name;
        EXPECT_FALSE(type.doc.empty()) << type.name;
        EXPECT_TRUE(type.doc.starts_with(' ')) << type.name;
    }
    // Set against set: neither a missing nor an extra type passes, and the order of the list is
    // free. A type added here also needs a sample value in DescriptionsMatchWhatTheWritersProduce.
    EXPECT_EQ(names, (std::set<std::string>{
                         "Account",    "Bootstrap",    "Client",   "Clients",  "CommandError", "Environment",
                         "GameOption", "GameSettings", "Graphics", "Imported", "Lang",         "Mirror",
                         "Notice",     "Ping",         "Prep",     "Profile",  "Progress",     "Scope",
                         "Settings",   "Stage",        "Window",   "WorldRow"}));
    // find() takes the module path as well as the name. Scope is registered under dto, while
    // Environment and Lang are registered under core modules.
    EXPECT_EQ(surface.types.find("tovrin_launcher::dto", "Scope")->name, "Scope");
    EXPECT_NE(surface.types.find("tovrin_core::env", "Environment"), nullptr);
    EXPECT_NE(surface.types.find("tovrin_core::portal", "Lang"), nullptr);
    // Events have this order in the surface; the generated module lists them alphabetically, as
    // the makeEvents fragment further down shows.
    ASSERT_EQ(surface.events.size(), 4u);
    EXPECT_EQ(surface.events[0].name, "prep");
    EXPECT_EQ(surface.events[1].name, "progress");
    EXPECT_EQ(surface.events[2].name, "clients");
    EXPECT_EQ(surface.events[2].payload.name, "Clients");
    EXPECT_EQ(surface.events[3].name, "notice");
}

TEST(Bindings, RenameRules) {
    using bindings::RenameRule;
    // Fields start out in snake_case and variants in PascalCase, so each has its own function. For
    // camel case a field drops each underscore and raises the letter after it, whereas a variant
    // lowers its first letter.
    EXPECT_EQ(bindings::rename_field("kib_per_sec", RenameRule::CamelCase), "kibPerSec");
    EXPECT_EQ(bindings::rename_field("content_root", RenameRule::CamelCase), "contentRoot");
    EXPECT_EQ(bindings::rename_field("env", RenameRule::CamelCase), "env");
    EXPECT_EQ(bindings::rename_variant("NeedsPassword", RenameRule::CamelCase), "needsPassword");
    EXPECT_EQ(bindings::rename_variant("Fullscreen", RenameRule::LowerCase), "fullscreen");
    EXPECT_EQ(bindings::rename_variant("Bg", RenameRule::LowerCase), "bg");
}

// ------------------------------------------------------------------ descriptions against the JSON writers

// Checks that a JSON value is what the description says, and records every named type it passed through.
class Conformance {
  public:
    // Keeps a reference only, so the collection must outlive this object.
    explicit Conformance(const bindings::TypeCollection& types) : types_(types) {}

    // Recurses through value and type together. `where` grows on the way down into a path for
    // failure messages: a member adds a dot and its wire name, a named type its name in angle
    // brackets, a list element a pair of square brackets without the index. An ASSERT leaves only
    // the function it stands in, so after a failure the callers go on with the remaining members.
    void check(const dto::Json& value, const DataType& type, const std::string& where) {
        switch (type.kind) {
        case DataType::Kind::String:
            EXPECT_TRUE(value.is_string()) << where;
            return;
        case DataType::Kind::Bool:
            EXPECT_TRUE(value.is_boolean()) << where;
            return;
        case DataType::Kind::U8:
            return check_unsigned(value, 255, where);
        case DataType::Kind::U16:
            return check_unsigned(value, 65535, where);
        case DataType::Kind::U32:
            return check_unsigned(value, 4294967295u, where);
        case DataType::Kind::Unit:
            EXPECT_TRUE(value.is_null()) << where;
            return;
        case DataType::Kind::Nullable:
            // Null is accepted outright and the inner type is then not visited, so a type
            // reachable only through a nullable needs a sample with a value.
            if (!value.is_null()) {
                check(value, type.args.at(0), where);
            }
            return;
        case DataType::Kind::List:
            ASSERT_TRUE(value.is_array()) << where;
            // An empty list passes without its element type being visited; a type reached in no
            // other way would then be lacking in `seen`.
            for (const auto& element : value) {
                check(element, type.args.at(0), where + "[]");
            }
            return;
        case DataType::Kind::Map:
            ASSERT_TRUE(value.is_object()) << where;
            for (const auto& [key, member] : value.items()) {
                // A key is turned into a JSON string and checked as a value, so a map keyed by an
                // enum such as Environment accepts only that enum's wire names.
                check(dto::Json(key), type.args.at(0), where + " key");
                check(member, type.args.at(1), where + "." + key);
            }
            return;
        case DataType::Kind::Reference:
            return check_named(value, type, where);
        case DataType::Kind::Result:
            FAIL() << "a result inside a record at " << where;
        }
    }

    std::set<std::string> seen;

  private:
    void check_unsigned(const dto::Json& value, std::uint64_t max, const std::string& where) {
        // The JSON library may hold a non-negative number as signed when it was built from a
        // signed integer, so both forms count. Negative numbers and fractions stop here, before
        // the conversion below could change them.
        ASSERT_TRUE(value.is_number_unsigned() ||
                    (value.is_number_integer() && value.get<std::int64_t>() >= 0))
            << where;
        EXPECT_LE(value.get<std::uint64_t>(), max) << where;
    }

    void check_fields(const dto::Json& object, const std::vector<bindings::Field>& fields,
                      const bindings::ContainerAttrs& attrs, std::size_t skip, const std::string& where) {
        ASSERT_TRUE(object.is_object()) << where;
        // `skip` is the number of leading members handled by the caller, 1 for a tag. Equal counts
        // rule out left-out and extra members alike, and they keep the iterator within the object
        // for the whole loop.
        ASSERT_EQ(object.size(), skip + fields.size()) << where << ": " << object.dump();
        auto it = object.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(skip));
        for (const auto& f : fields) {
            const std::string wire = bindings::rename_field(f.name, attrs.rename_serialize);
            // Members are compared by position, so the writer must emit them in the described
            // order. The first mismatch ends the walk, as the pairs after it could be shifted.
            ASSERT_EQ(it.key(), wire) << where << ": members out of order";
            check(it.value(), f.type, where + "." + wire);
            ++it;
        }
    }

    void check_named(const dto::Json& value, const DataType& reference, const std::string& where) {
        const NamedType* type = types_.find(reference.module_path, reference.name);
        ASSERT_NE(type, nullptr) << reference.name;
        seen.insert(type->name);
        const std::string here = where + "<" + type->name + ">";
        if (const auto* record = std::get_if<bindings::RecordBody>(&type->body)) {
            return check_fields(value, record->fields, type->attrs, 0, here);
        }
        if (const auto* wrapper = std::get_if<bindings::WrapperBody>(&type->body)) {
            // A wrapper has no JSON of its own: the same value is checked again as the inner type.
            // Clients, for example, is written as a bare array of clients.
            return check(value, wrapper->inner, here);
        }
        const auto& variants = std::get<bindings::EnumBody>(type->body).variants;
        const auto& attrs = type->attrs;
        // Finds the described variant by renaming each one and comparing it with the text from the
        // JSON. Null means that no variant has that wire name.
        const auto variant_named = [&](const std::string& wire) -> const bindings::Variant* {
            for (const auto& v : variants) {
                if (bindings::rename_variant(v.name, attrs.rename_serialize) == wire) {
                    return &v;
                }
            }
            return nullptr;
        };
        // Without a tag the enum is a plain string, such as a language code; its variants are not
        // recorded in variants_seen.
        if (!attrs.tag) {
            ASSERT_TRUE(value.is_string()) << here;
            EXPECT_NE(variant_named(value.get<std::string>()), nullptr) << here << ": " << value.dump();
            return;
        }
        ASSERT_TRUE(value.is_object()) << here;
        ASSERT_FALSE(value.empty()) << here;
        // The tag must be the first member, because check_fields later steps over exactly one. For
        // a window with mode windowed, width 800 and height 600, the tag gives Window::Windowed,
        // and the object's three members are the tag plus two fields.
        ASSERT_EQ(value.begin().key(), *attrs.tag) << here;
        const auto* variant = variant_named(value.begin().value().get<std::string>());
        ASSERT_NE(variant, nullptr) << here << ": " << value.dump();
        variants_seen.insert(type->name + "::" + variant->name);
        if (attrs.content) {
            // With a content key the object has exactly two members, the tag and then the content,
            // and the variant's first unnamed field describes the second.
            ASSERT_EQ(variant->shape, bindings::Variant::Shape::Unnamed) << here;
            ASSERT_EQ(value.size(), 2u) << here;
            ASSERT_EQ(std::next(value.begin()).key(), *attrs.content) << here;
            check(std::next(value.begin()).value(), variant->fields.at(0).type, here);
            return;
        }
        check_fields(value, variant->fields, attrs, 1, here);
    }

    const bindings::TypeCollection& types_;

  public:
    // Type and variant joined by `::`, with the variant's declared name and not its wire name.
    // Only tagged enums add to it.
    std::set<std::string> variants_seen;
};

// Values that between them reach every named type and every tagged variant.
dto::Settings full_settings() {
    dto::Settings s;
    s.content_root = "/games";
    s.window = dto::Window::windowed(800, 600);
    s.profiles[Environment::Production].accounts = {"A"};
    // The largest unsigned 32-bit value: a writer that passed it through a signed 32-bit integer
    // would produce -1, which check_unsigned rejects.
    s.profiles[Environment::Production].account_ids = {{"a", 4294967295u}};
    s.profiles[Environment::Production].last_account = "A";
    // A default profile beside the filled one shows that empty members are written too:
    // check_fields fails when one is left out.
    s.profiles[Environment::Stablebuild] = dto::Profile{};
    return s;
}

TEST(Bindings, DescriptionsMatchWhatTheWritersProduce) {
    const auto surface = bindings::bindings_builder();
    Conformance conformance(surface.types);
    // Builds a reference from a bare name by looking up the module path, which check_named needs.
    // An unknown name is reported here and leaves the path empty.
    const auto ref = [&](std::string_view name) {
        const NamedType* type = nullptr;
        for (const auto& t : surface.types.types()) {
            if (t.name == name) {
                type = &t;
            }
        }
        EXPECT_NE(type, nullptr) << name;
        DataType out;
        out.kind = DataType::Kind::Reference;
        out.module_path = type ? type->module_path : "";
        out.name = name;
        return out;
    };
    const auto check = [&](const dto::Json& value, std::string_view name) {
        conformance.check(value, ref(name), std::string(name));
    };

    dto::Bootstrap bootstrap;
    bootstrap.version = "0.1.6";
    bootstrap.settings = full_settings();
    bootstrap.accounts = {dto::Account{"A", Environment::Production, 5u, true, false},
                          dto::Account{"B", Environment::Splitdings, std::nullopt, false, true}};
    bootstrap.environments.assign(tovrin_core::env::all_environments.begin(),
                                  tovrin_core::env::all_environments.end());
    // This Prep has a mirror and no text, the ones in the stage loop have text and no mirror;
    // together they cover both forms of each nullable member.
    bootstrap.prep =
        dto::Prep{Environment::Bigfeature, dto::Stage::Optional, dto::Mirror{"m", 10}, std::nullopt, true};
    check(dto::Json(bootstrap), "Bootstrap");
    for (const auto window :
         {dto::Window::compact(), dto::Window::fullscreen(), dto::Window::windowed(1, 2)}) {
        check(dto::Json(window), "Window");
    }
    for (const auto stage : dto::all_stages) {
        check(dto::Json(dto::Prep{Environment::Dailybuild, stage, std::nullopt, "x", false}), "Prep");
    }
    // Settings is written once for each language and then once for each scope, since an untagged
    // enum is checked only by the strings that turn up.
    for (const auto lang : tovrin_core::portal::all_langs) {
        dto::Settings s = full_settings();
        s.lang = lang;
        check(dto::Json(s), "Settings");
    }
    for (const auto value : tovrin_core::scope::all_scopes) {
        dto::Settings s = full_settings();
        s.scope = value;
        check(dto::Json(s), "Settings");
    }
    check(dto::Json(dto::Progress{1, 2, 3, 4, 5, 6, 4294967295u}), "Progress");
    check(dto::Json(dto::Notice{true, "t"}), "Notice");
    check(dto::Json(dto::Clients{{dto::Client{1, "u", "w", "n", Environment::Production, 2}}}), "Clients");
    check(dto::Json(dto::Ping{"h", std::nullopt, false}), "Ping");
    check(dto::Json(dto::Ping{"h", 12u, true}), "Ping");
    check(dto::Json(dto::WorldRow{"h", "n", "r", "g", true, false}), "WorldRow");
    check(dto::Json(dto::Graphics{std::vector<dto::GameOption>{{"a", "1"}}, true}), "Graphics");
    check(dto::Json(dto::Graphics{std::nullopt, false}), "Graphics");
    check(dto::Json(dto::GameSettings{true, true, false}), "GameSettings");
    check(dto::Json(dto::Imported{true, 2}), "Imported");
    for (const auto kind : {dto::CommandKind::LoginRefused, dto::CommandKind::NeedsPassword,
                            dto::CommandKind::NotReady, dto::CommandKind::Network, dto::CommandKind::Local}) {
        check(dto::serialize_command_error(dto::CommandError{kind, "m"}), "CommandError");
    }

    std::set<std::string> all;
    for (const auto& type : surface.types.types()) {
        all.insert(type.name);
    }
    // Equality here means that each described type was reached by some value above. A newly
    // described type fails here until a sample value contains it.
    EXPECT_EQ(conformance.seen, all);
    EXPECT_EQ(
        conformance.variants_seen,
        (std::set<std::string>{"Window::Compact", "Window::Windowed", "Window::Fullscreen",
                               "CommandError::LoginRefused", "CommandError::NeedsPassword",
                               "CommandError::NotReady", "CommandError::Network", "CommandError::Local"}));
}

// -------------------------------------------------------------------------------------------- generator

TEST(BindingsTypeScript, WrappersEventsAndTypes) {
    const auto module = bindings::render_typescript(bindings::bindings_builder(), bindings::kBindingsHeader);
    ASSERT_TRUE(module) << module.error();
    const std::string& ts = *module;
    EXPECT_TRUE(ts.starts_with(std::string(bindings::kBindingsHeader) + "\n// Generated by"))
        << ts.substr(0, 200);
    // Fragments that must occur letter for letter, line breaks and indentation included. Each is
    // searched for on its own, so their order in the module is not checked. Among them: a command
    // with a Result answer goes through toResult, one without is awaited directly, and the wire
    // name stays sign_in while the method is signIn.
    const std::string expected_parts[] = {
        "  async signIn(user: string, password: string | null, remember: boolean): "
        "Promise<Result<WorldRow[], CommandError>> {\n"
        "    return toResult(hostInvoke<WorldRow[]>('sign_in', { user, password, remember }));\n  },\n",
        "  async clients(): Promise<Client[]> {\n    return await hostInvoke<Client[]>('clients', {});\n  "
        "},\n",
        "  async pause(): Promise<null> {\n    return await hostInvoke<null>('pause', {});\n  },\n",
        "  async play(user: string, world: string): Promise<Result<null, CommandError>> {\n",
        "  async checkUpdate(): Promise<Result<string | null, CommandError>> {\n",
        "export const events = makeEvents<{\n  clients: Clients;\n  notice: Notice;\n  prep: Prep;\n"
        "  progress: Progress;\n}>({\n  clients: 'clients',\n  notice: 'notice',\n  prep: 'prep',\n"
        "  progress: 'progress',\n});\n",
        "export type CommandError =\n  /** The portal refused the credentials. */\n"
        "  | { kind: 'loginRefused'; message: string }\n",
        "  /** Fullscreen. */\n  | { mode: 'fullscreen' };\n",
        "  | {\n      mode: 'windowed';\n      /** The width, in pixels. */\n      width: number;\n"
        "      /** The height, in pixels. */\n      height: number;\n    }\n",
        "  profiles: Partial<{ [key in Environment]: Profile }>;\n",
        "  accountIds?: Partial<{ [key in string]: number }>;\n",
        "  lastAccount?: string | null;\n",
        "export type Clients = Client[];\n",
        "  options: GameOption[] | null;\n",
        "  /** The round trip in milliseconds, or `None` when it could not be measured. */\n  ms: number | "
        "null;\n",
        "  /**\n   * Returns everything the UI shows on open.\n   *\n   * # Arguments\n   *\n"
        "   * * `state` - the launcher state\n",
        "export async function toResult<T>(",
        "      emit: (payload) => hostEmit(name, payload),\n",
    };
    for (const auto& part : expected_parts) {
        EXPECT_NE(ts.find(part), std::string::npos) << part;
    }
}

TEST(BindingsTypeScript, TwoTypesUnderOneNameFailTheExport) {
    bindings::Surface surface = bindings::bindings_builder();
    // The collection keeps types apart by module path and name, but the generated module has one
    // namespace, so a second Settings has to stop the export. The lambda has no captures, which is
    // what lets the unary plus below turn it into a plain function pointer.
    static constexpr auto impostor = [](bindings::TypeCollection&) {
        NamedType type;
        type.name = "Settings";
        type.module_path = "somewhere::else";
        type.doc = " Another.";
        type.body = bindings::RecordBody{};
        return type;
    };
    (void)surface.types.reference(+impostor);
    const auto module = bindings::render_typescript(surface, bindings::kBindingsHeader);
    ASSERT_FALSE(module);
    EXPECT_TRUE(module.error().starts_with("two types are named Settings: ")) << module.error();
}

NamedType looping_type(bindings::TypeCollection& types) {
    NamedType type;
    type.name = "Loop";
    type.module_path = "x";
    type.doc = " Loops.";
    // Declared before it is referenced, so that the reference to itself on the next line finds a
    // name that is already known.
    types.declare(type.module_path, type.name);
    // In TypeScript this would be an alias for itself or null, which the compiler rejects as
    // circular.
    type.body = bindings::WrapperBody{bindings::nullable(types.reference(looping_type))};
    return type;
}

TEST(BindingsTypeScript, AnAliasOfItselfFailsTheExport) {
    bindings::Surface surface;
    (void)surface.types.reference(looping_type);
    const auto module = bindings::render_typescript(surface, bindings::kBindingsHeader);
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error(), "the type Loop refers to itself without end");
}

// The generated module type-checks under `tsc --strict` together with the front end's bridge and a
// consumer that uses it the way the page does.
TEST(BindingsTypeScript, PassesTheTypeScriptCompiler) {
    const std::filesystem::path root = tovrin_test::source_dir();
    const auto tsc = root / "node_modules" / ".bin" / "tsc";
    ASSERT_TRUE(std::filesystem::exists(tsc)) << tsc << " is missing: run scripts/setup";

    const auto module = bindings::render_typescript(bindings::bindings_builder(), bindings::kBindingsHeader);
    ASSERT_TRUE(module) << module.error();
    tovrin_test::TempDir dir;
    tovrin_test::write_file(dir / "bindings.ts", *module);
    // The files sit side by side because the consumer imports `./bindings`. ipc.ts is not named on
    // the tsc command line, so it is checked only when another file imports it.
    tovrin_test::write_file(dir / "ipc.ts", tovrin_test::read_file(root / "src" / "lib" / "ipc.ts"));
    tovrin_test::write_file(dir / "format.ts", tovrin_test::read_file(root / "src" / "lib" / "format.ts"));
    // The type annotations are the assertions: `const none: null = await commands.pause()`
    // compiles only if the wrapper's type is null, and `boot.data` type-checks only because the
    // error branch has returned. The template string at the end uses up locals that
    // --noUnusedLocals would otherwise report.
    tovrin_test::write_file(dir / "consumer.ts", R"(import {
  commands,
  events,
  toResult,
  type Account,
  type CommandError,
  type Environment,
  type Lang,
  type Profile,
  type Result,
  type Scope,
  type Settings,
  type Stage,
  type Window,
  type WorldRow,
} from './bindings';

export async function start(): Promise<string> {
  const boot = await commands.bootstrap();
  if (boot.status === 'error') {
    const error: CommandError = boot.error;
    return error.kind === 'needsPassword' ? error.message : error.kind;
  }
  const settings: Settings = boot.data.settings;
  const env: Environment = settings.env;
  const profile: Profile | undefined = settings.profiles[env];
  const last: string | null = profile?.lastAccount ?? boot.data.accounts.find((a: Account) => a.env === env)?.user ?? null;
  const stop = await events.prep.listen((e) => {
    const stage: Stage = e.payload.stage;
    void (e.payload.canPlay && stage !== 'failed');
  });
  stop();
  await events.notice.once((e) => void e.payload.text);
  await events.notice.emit({ error: false, text: 'x' });
  await events.clients.listen((e) => void e.payload.map((c) => c.worldName));
  await events.progress.listen((e) => void (e.payload.kibTotal - e.payload.kibDone));
  const worlds: Result<WorldRow[], CommandError> = await commands.signIn('u', null, true);
  const saved = await commands.saveSettings({ ...settings, window: { mode: 'windowed', width: 800, height: 600 } });
  const window: Window = { mode: 'compact' };
  const lang: Lang = 'de';
  const scope: Scope = 'complete';
  const focused: boolean = await commands.focusClient(1);
  const none: null = await commands.pause();
  const graphics = await commands.graphics();
  if (graphics.status === 'ok' && graphics.data.options !== null) {
    await commands.setGraphics(graphics.data.options);
  }
  const wrapped = await toResult(Promise.resolve(3));
  return `${last}${worlds.status}${saved.status}${window.mode}${lang}${scope}${focused}${none}${wrapped.status}`;
}
)");
    // The cd makes the relative file names resolve and puts tsc.log in the temporary folder, and
    // --noEmit keeps the compiler from writing scripts. Both output streams go to the log, which
    // is printed when the check below fails.
    const std::string command =
        "cd '" + dir.path().string() + "' && '" + tsc.string() +
        "' --noEmit --strict --target ES2022 --module ESNext --moduleResolution bundler "
        "--lib ES2022,DOM --verbatimModuleSyntax --isolatedModules --noUnusedLocals "
        "--skipLibCheck consumer.ts format.ts bindings.ts > tsc.log 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << tovrin_test::read_file(dir / "tsc.log");
}

// ----------------------------------------------------------------------------------------------- export

// The page builds on the committed module: it must be what the launcher exports now. After a change to the
// descriptions, `ninja export-bindings` writes it afresh.
TEST(BindingsExport, TheCommittedModuleIsAFreshExport) {
    tovrin_test::TempDir dir;
    ASSERT_TRUE(bindings::export_bindings_to(dir / "bindings.ts"));
    const std::string fresh = tovrin_test::read_file(dir / "bindings.ts");
    const std::string committed =
        tovrin_test::read_file(tovrin_test::source_dir() / "src" / "lib" / "bindings.ts");
    // A plain comparison inside EXPECT_TRUE: on failure the hint is printed, where EXPECT_EQ would
    // print the two modules.
    EXPECT_TRUE(committed == fresh) << "src/lib/bindings.ts is not the launcher's export: run `ninja "
                                       "export-bindings` and commit the file";
}

// Run from a folder without "../src/lib", the export makes the folders; a folder that cannot be made fails.
TEST(BindingsExport, WritesBesideTheWorkingFolderAndMakesItsFolders) {
    tovrin_test::TempDir dir;
    std::filesystem::create_directories(dir / "launcher");
    // The working folder belongs to the whole process, so it is put back before the first
    // assertion can leave the test. The export goes to ../src/lib relative to it, that is, from
    // launcher to src/lib in the temporary folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir / "launcher");
    const auto exported = bindings::export_bindings();
    std::filesystem::current_path(previous);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(tovrin_test::read_file(dir / "src" / "lib" / "bindings.ts"),
              *bindings::render_typescript(bindings::bindings_builder(), bindings::kBindingsHeader));

    // A plain file stands where a folder is needed, so making file/lib fails with error 20 on
    // Linux, not a directory.
    tovrin_test::write_file(dir / "file", "x");
    const auto blocked = bindings::export_bindings_to(dir / "file" / "lib" / "bindings.ts");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
}

} // namespace
