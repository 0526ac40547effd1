/*
 * Renders the described command surface as the text of one TypeScript module. `render_typescript`
 * first refuses a surface with clashing type names or an endless alias, then appends the imports,
 * commands, events, types and a fixed runtime to a single string. Types are spelled by `ts_type`
 * wherever they occur, and record fields and variants take their wire names from the container's
 * serialize rule. The parts depend on each other in the generated text: commands call the
 * runtime's `toResult`, events call its `makeEvents`, and the runtime in turn names the generated
 * CommandError type.
 */
#include "launcher/bindings/bindings.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tovrin_launcher::bindings {

namespace {

// One leading space is dropped because `doc_comment` puts its own before the text; deeper
// indentation survives.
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
    // What follows the last newline counts as a line too: "a\nb" gives two lines, and "a\n" gives
    // "a" and an empty one, which is enough to choose the block form.
    while (true) {
        const auto end = doc_text.find('\n', start);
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

// The text "it's" becomes 'it\'s'. A newline is written as a backslash and an n, because a quoted
// literal cannot run over a line end.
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

// Accepts ASCII alone, so a name with other letters is quoted, which is still a valid key.
// Reserved words pass, as TypeScript allows them as property names.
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

std::string ts_type(const DataType& type) {
    switch (type.kind) {
    case DataType::Kind::String:
        return "string";
    case DataType::Kind::Bool:
        return "boolean";
    case DataType::Kind::U8:
    case DataType::Kind::U16:
    case DataType::Kind::U32:
        return "number";
    case DataType::Kind::Unit:
        return "null";
    case DataType::Kind::Nullable: {
        const DataType& inner = type.args.at(0);
        // An inner nullable already allows null, and Unit is null itself, so a further " | null"
        // would only repeat it.
        if (inner.kind == DataType::Kind::Nullable || inner.kind == DataType::Kind::Unit) {
            return ts_type(inner);
        }
        return ts_type(inner) + " | null";
    }
    case DataType::Kind::List: {
        const std::string inner = ts_type(type.args.at(0));
        // Without parentheses, "string | null[]" would mean a string or a list of nulls. A space
        // marks a compound spelling, so maps and results are wrapped too, which does not change
        // their meaning.
        return inner.find(' ') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
    }
    case DataType::Kind::Map:
        // Partial makes the value of a looked-up key possibly undefined, since a map need not hold
        // every key its key type allows.
        return "Partial<{ [key in " + ts_type(type.args.at(0)) + "]: " + ts_type(type.args.at(1)) + " }>";
    case DataType::Kind::Reference:
        // The module path is not printed, so the name must be unique in the whole module;
        // `render_typescript` checks this before any type is spelled.
        return type.name;
    case DataType::Kind::Result:
        return "Result<" + ts_type(type.args.at(0)) + ", " + ts_type(type.args.at(1)) + ">";
    }
    return "unknown";
}

std::string camel_case(std::string_view snake) {
    return rename_field(snake, RenameRule::CamelCase);
}

void render_command(std::string& out, const Command& command) {
    out += doc_comment(command.doc, "  ");
    std::string params;
    std::string object;
    for (const auto& arg : command.args) {
        const std::string param = camel_case(arg.name);
        // Both lists grow together, so one test decides the separator for both.
        if (!params.empty()) {
            params += ", ";
            object += ", ";
        }
        params += param + ": " + ts_type(arg.type);
        // The parameter is in camel case but the payload keeps the argument's own name:
        // "world_name" gives the parameter worldName and the entry "world_name: worldName". Equal
        // names use the short form.
        object += param == arg.name ? param : property_key(arg.name) + ": " + param;
    }
    const std::string payload = object.empty() ? "{}" : "{ " + object + " }";
    const std::string call_name = ts_string_literal(command.name);
    out += "  async " + camel_case(command.name) + "(" + params + "): ";
    // A Result command passes `hostInvoke` the ok type alone, because the host's promise resolves
    // to the bare data and `toResult` adds the status. Any other command awaits the host directly,
    // so a rejection reaches the caller as an exception.
    if (command.result && command.result->kind == DataType::Kind::Result) {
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
        // Either the field or its whole container can make it optional: with `default_fields` set,
        // a u32 field "kib_per_sec" is written as "kibPerSec?: number;".
        const bool optional = f.optional || attrs.default_fields;
        out += std::string(indent) + property_key(rename_field(f.name, attrs.rename_serialize)) +
               (optional ? "?: " : ": ") + ts_type(f.type) + ";\n";
    }
}

bool has_docs(const std::vector<Field>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const Field& f) { return !f.doc.empty(); });
}

// One member of a union, with the tag (when there is one) first.
std::string render_variant(const Variant& variant, const ContainerAttrs& attrs) {
    const std::string wire = ts_string_literal(rename_variant(variant.name, attrs.rename_serialize));
    // Without a tag the name is itself the value or the sole key: 'name' for a unit variant, {
    // name: T } for one value, { name: { a: T; } } for named fields.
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
    // With a content key the data gets a place of its own beside the tag, so it need not be an
    // object: { kind: 'notFound'; message: string }.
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
    // Field docs need lines of their own, so the one-line form is used only when no field has one.
    if (!has_docs(variant.fields)) {
        std::string out = "{ " + tag;
        for (const auto& f : variant.fields) {
            out += "; " + property_key(rename_field(f.name, attrs.rename_serialize)) + ": " + ts_type(f.type);
        }
        return out + " }";
    }
    std::string out = "{\n      " + tag + ";\n";
    ContainerAttrs field_attrs = attrs;
    // The container's default applies to records; left set, it would make all the fields of this
    // variant optional as soon as one of them had a doc.
    field_attrs.default_fields = false;
    render_fields(out, variant.fields, field_attrs, "      ");
    out += "    }";
    return out;
}

void render_named_type(std::string& out, const NamedType& type) {
    out += doc_comment(type.doc, "");
    // No space follows the equals sign, because a union starts on the next line; the other forms
    // add their own.
    out += "export type " + type.name + " =";
    if (const auto* record = std::get_if<RecordBody>(&type.body)) {
        // In TypeScript a bare {} accepts almost any value, so an empty record is spelled as an
        // object that may have no keys.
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
    const auto& variants = std::get<EnumBody>(type.body).variants;
    // A union with no members has no values, which is what never means.
    if (variants.empty()) {
        out += " never;\n";
        return;
    }
    out += "\n";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        out += doc_comment(variants[i].doc, "  ");
        out += "  | " + render_variant(variants[i], type.attrs);
        out += i + 1 == variants.size() ? ";\n" : "\n";
    }
}

// A type alias that, through other aliases, names itself is refused by TypeScript.
std::optional<std::string> alias_cycle(const TypeCollection& types) {
    // Follows the chain of wrappers from each type in turn. With A = B | null and B = A, the walk
    // from A records A, then B, and fails on meeting A again, so the error names A.
    for (const auto& start : types.types()) {
        const NamedType* current = &start;
        std::set<std::string> seen;
        while (const auto* wrapper = std::get_if<WrapperBody>(&current->body)) {
            const DataType* inner = &wrapper->inner;
            // Null in a union does not break the chain, since the alias must still be resolved to
            // know the union's members.
            while (inner->kind == DataType::Kind::Nullable) {
                inner = &inner->args.at(0);
            }
            // A list, a map or a plain type ends the walk; a record or an enumeration ends it too,
            // as the loop continues only through wrapper bodies.
            if (inner->kind != DataType::Kind::Reference) {
                break;
            }
            // Also stops a walk that enters a cycle its starting type is not part of. Names
            // suffice as keys because clashes were refused earlier.
            if (!seen.insert(current->name).second) {
                return "the type " + start.name + " refers to itself without end";
            }
            current = types.find(inner->module_path, inner->name);
            if (current == nullptr) {
                break;
            }
        }
    }
    return std::nullopt;
}

// Copied into the module as it stands, so its names must match the rest: the host functions come
// from the import, and CommandError must be among the described types. In `once`, `stop` is still
// null until the host confirms the listener, so `fired` is what keeps the handler to a single call
// if events arrive before that.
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
    // Clashes are checked first because the alias walk and the printed references both rely on a
    // name meaning one type.
    if (const auto& conflict = surface.types.conflict()) {
        return std::unexpected(*conflict);
    }
    if (auto cycle = alias_cycle(surface.types)) {
        return std::unexpected(*cycle);
    }
    std::string out;
    out += header;
    out += "\n// Generated by `tovrin --export-bindings`: change the launcher's descriptions and export "
           "again.\n\n";
    out += "/* eslint-disable */\n\n";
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
        // A payload type has one helper: for the payload Progress the key is "progress", and a
        // later event with the same payload type replaces an earlier one.
        events.insert_or_assign(rename_variant(type_name, RenameRule::CamelCase),
                                std::pair{type_name, e.name});
    }
    out += "/** user-defined events **/\n\nexport const events = makeEvents<{\n";
    for (const auto& [key, value] : events) {
        out += "  " + property_key(key) + ": " + value.first + ";\n";
    }
    out += "}>({\n";
    // The second pass over the same map gives the same keys, as `makeEvents` requires an event
    // name for each key of its type argument.
    for (const auto& [key, value] : events) {
        out += "  " + property_key(key) + ": " + ts_string_literal(value.second) + ",\n";
    }
    out += "});\n\n";

    out += "/** user-defined types **/\n";
    std::vector<const NamedType*> sorted;
    for (const auto& type : surface.types.types()) {
        sorted.push_back(&type);
    }
    // Sorting by name makes the output independent of the order in which the types were reached,
    // so reordering commands does not move them.
    std::sort(sorted.begin(), sorted.end(),
              [](const NamedType* a, const NamedType* b) { return a->name < b->name; });
    for (const auto* type : sorted) {
        out += "\n";
        render_named_type(out, *type);
    }
    out += "\n";
    // The runtime may come last although `events` calls `makeEvents` above it, because JavaScript
    // hoists function declarations.
    out += kRuntime;
    return out;
}

} // namespace tovrin_launcher::bindings
