/*
 * Parses a small subset of CSS selectors and finds the elements of an HTML page that match them,
 * with gumbo building the tree. A selector text becomes a list of alternatives, each a chain of
 * compounds from the outermost ancestor to the element itself. Queries walk the tree in page order
 * through next_node and test each element against the whole selector. A Document shares ownership
 * of the tree, while an Element is just a pointer into it, so elements and the attribute views
 * taken from them must not outlive the document.
 */
#include "net/portal/selector.hpp"

#include "core/text/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace tovrin_net::portal {

namespace {

using tovrin_core::text::ascii_lower;
using tovrin_core::text::equal_ignoring_ascii_case;

bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Gumbo gives template elements their own node type but stores them in the same v.element member,
// so both types can be read as elements.
bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Attributes whose values HTML documents match ignoring ASCII case (the HTML standard's list for selectors).
constexpr std::array<std::string_view, 46> kCaseInsensitiveAttrs{
    "accept",     "accept-charset", "align",     "alink",    "axis",     "bgcolor", "charset",
    "checked",    "clear",          "codetype",  "color",    "compact",  "declare", "defer",
    "dir",        "direction",      "disabled",  "enctype",  "face",     "frame",   "hreflang",
    "http-equiv", "lang",           "language",  "link",     "media",    "method",  "multiple",
    "nohref",     "noresize",       "noshade",   "nowrap",   "readonly", "rel",     "rev",
    "rules",      "scope",          "scrolling", "selected", "shape",    "target",  "text",
    "type",       "valign",         "valuetype", "vlink"};

// Folding applies to HTML elements alone, so an SVG element's type is compared exactly. The name
// has to be in lower case to be found in the list, which parse_attr sees to.
bool value_ignores_case(const GumboNode* node, std::string_view attr_name) {
    return node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
           std::find(kCaseInsensitiveAttrs.begin(), kCaseInsensitiveAttrs.end(), attr_name) !=
               kCaseInsensitiveAttrs.end();
}

// Tries each offset in turn. An empty needle would match at offset 0; matches_attr turns it away
// before calling.
bool contains_ignoring_ascii_case(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) {
        return false;
    }
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (equal_ignoring_ascii_case(hay.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

bool matches_attr(Element element, const Selector::AttrTest& test) {
    const auto value = element.attr(test.name);
    if (!value) {
        return false;
    }
    // With this, [type="hidden"] also finds type="HIDDEN", while an attribute outside the list,
    // such as name, has to match exactly.
    const bool fold = value_ignores_case(element.node(), test.name);
    switch (test.op) {
    case Selector::AttrTest::Op::Exists:
        return true;
    case Selector::AttrTest::Op::Equals:
        return fold ? equal_ignoring_ascii_case(*value, test.value) : *value == test.value;
    case Selector::AttrTest::Op::Contains:
        // An empty substring matches nothing.
        if (test.value.empty()) {
            return false;
        }
        return fold ? contains_ignoring_ascii_case(*value, test.value)
                    : value->find(test.value) != std::string_view::npos;
    }
    return false;
}

// Each part of the compound must hold. An empty type means any element; otherwise both sides are
// already in lower case, so a plain comparison is enough. Ids and classes are compared exactly.
bool matches_compound(Element element, const Selector::Compound& compound) {
    if (!compound.type.empty() && element.tag() != compound.type) {
        return false;
    }
    for (const auto& id : compound.ids) {
        const auto value = element.attr("id");
        if (!value || *value != id) {
            return false;
        }
    }
    for (const auto& name : compound.classes) {
        if (!element.has_class(name)) {
            return false;
        }
    }
    return std::all_of(compound.attrs.begin(), compound.attrs.end(),
                       [&](const auto& test) { return matches_attr(element, test); });
}

// The last compound has to match the element itself and the earlier ones its ancestors, from the
// inside out. For "#server-list tr" the row is tested first, then the climb looks for the id.
bool matches_complex(Element element, const Selector::Complex& chain) {
    if (chain.empty() || !matches_compound(element, chain.back())) {
        return false;
    }
    // Descendant combinators only: taking the nearest matching ancestor for each step never misses a match.
    std::optional<Element> at = element;
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        // Moves up before testing, so one element cannot satisfy two steps of the chain: "div div"
        // needs two nested elements.
        at = at->parent();
        while (at && !matches_compound(*at, chain[i])) {
            at = at->parent();
        }
        if (!at) {
            return false;
        }
    }
    return true;
}

// ----------------------------------------------------------------------------------------- selector parser

class SelectorParser {
  public:
    explicit SelectorParser(std::string_view text) : text_(text) {}

    // The outer loop reads the alternatives between commas, the inner one the compounds of a
    // chain. Either the whole text parses or an error comes back; no partial list is returned.
    std::expected<std::vector<Selector::Complex>, std::string> parse() {
        std::vector<Selector::Complex> list;
        while (true) {
            skip_space();
            Selector::Complex chain;
            while (true) {
                auto compound = parse_compound();
                if (!compound) {
                    return std::unexpected(compound.error());
                }
                chain.push_back(std::move(*compound));
                // The space is both padding and the descendant combinator, so which one it was is
                // known only after looking at what follows: the end or a comma closes the chain,
                // anything else must be another compound.
                const bool spaced = skip_space();
                if (at_end() || peek() == ',') {
                    break;
                }
                if (!spaced) {
                    return fail("expected a space, a comma or the end");
                }
            }
            list.push_back(std::move(chain));
            if (at_end()) {
                return list;
            }
            // The next round needs a compound again, so a trailing comma ends in the error
            // "expected a selector".
            ++pos_; // the comma
        }
    }

  private:
    std::expected<Selector::Compound, std::string> parse_compound() {
        Selector::Compound compound;
        bool any = false;
        // The star leaves the type empty, which matches_compound reads as any element; the flag
        // alone records that something was written.
        if (!at_end() && peek() == '*') {
            ++pos_;
            any = true;
        } else if (!at_end() && is_ident_char(peek())) {
            // Tag names are stored in lower case because Element::tag returns them that way.
            compound.type = ascii_lower(ident());
            any = true;
        }
        // Ids, classes and attribute tests may follow in any order and number; the first other
        // character ends the compound and is left for the caller to judge.
        while (!at_end()) {
            const char c = peek();
            if (c == '#' || c == '.') {
                ++pos_;
                std::string name = ident();
                if (name.empty()) {
                    return fail("expected a name");
                }
                (c == '#' ? compound.ids : compound.classes).push_back(std::move(name));
            } else if (c == '[') {
                ++pos_;
                auto test = parse_attr();
                if (!test) {
                    return std::unexpected(test.error());
                }
                compound.attrs.push_back(std::move(*test));
            } else {
                break;
            }
            any = true;
        }
        // An empty compound would match every element, so it has to be an error. Unsupported
        // combinators end here too: in "a > b" the ">" stands where a compound should begin.
        if (!any) {
            return fail("expected a selector");
        }
        return compound;
    }

    // Entered with the position just past the opening bracket; on success it is left just past the
    // closing one.
    std::expected<Selector::AttrTest, std::string> parse_attr() {
        Selector::AttrTest test;
        skip_space();
        test.name = ascii_lower(ident());
        if (test.name.empty()) {
            return fail("expected an attribute name");
        }
        skip_space();
        if (at_end()) {
            return fail("unclosed attribute selector");
        }
        if (peek() == ']') {
            ++pos_;
            return test;
        }
        if (peek() == '=') {
            test.op = Selector::AttrTest::Op::Equals;
            // Steps over the one-character operator; "*=" below takes two, and its second
            // character is bounds-checked before it is read.
            ++pos_;
        } else if (peek() == '*' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') {
            test.op = Selector::AttrTest::Op::Contains;
            pos_ += 2;
        } else {
            return fail("unsupported attribute operator");
        }
        skip_space();
        if (!at_end() && (peek() == '"' || peek() == '\'')) {
            const char quote = peek();
            // The string runs to the next quote of the same kind and knows no escapes. It may be
            // empty, unlike the unquoted form below, and may hold brackets or spaces.
            const auto end = text_.find(quote, pos_ + 1);
            if (end == std::string_view::npos) {
                return fail("unclosed string");
            }
            test.value = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
        } else {
            test.value = ident();
            if (test.value.empty()) {
                return fail("expected an attribute value");
            }
        }
        skip_space();
        if (at_end() || peek() != ']') {
            return fail("expected ]");
        }
        ++pos_;
        return test;
    }

    // Bytes from 0x80 up are accepted so that UTF-8 names stay whole; the cast is needed because
    // char may be signed. Unlike in full CSS, a name may begin with a digit.
    static bool is_ident_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || static_cast<unsigned char>(c) >= 0x80;
    }

    // Returns an empty string and stays put when no name starts here; the callers decide whether
    // that is an error.
    std::string ident() {
        const std::size_t start = pos_;
        while (!at_end() && is_ident_char(peek())) {
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // Tells whether anything was skipped, which parse needs to recognise a descendant combinator.
    bool skip_space() {
        const std::size_t start = pos_;
        while (!at_end() && is_ascii_white_space(peek())) {
            ++pos_;
        }
        return pos_ != start;
    }

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    // Reads without a bounds check, so at_end has to be ruled out first.
    [[nodiscard]] char peek() const { return text_[pos_]; }

    // Reports the position where parsing stopped, counted in bytes from 0, along with the whole
    // selector text.
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + " at offset " + std::to_string(pos_) + " of \"" +
                               std::string(text_) + "\"");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// ------------------------------------------------------------------------------------------------ Element

std::string Element::tag() const {
    const GumboElement& element = node_->v.element;
    // For tags gumbo does not know, the name has to come from the source text: "<my-tag a=1>" is
    // cut down to "my-tag". That piece points into the HTML given to Document::parse, so the
    // buffer must still exist at this time. The cut is made on a copy and leaves the node
    // unchanged.
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        return ascii_lower(gumbo_normalized_tagname(element.tag));
    }
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return ascii_lower(std::string_view(piece.data, piece.length));
}

// An attribute written without a value yields an empty view, not nothing, so callers can tell it
// from a missing one. The view points into the tree.
std::optional<std::string_view> Element::attr(std::string_view name) const {
    const GumboVector& attrs = node_->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (equal_ignoring_ascii_case(attribute->name, name)) {
            return std::string_view(attribute->value);
        }
    }
    return std::nullopt;
}

bool Element::has_class(std::string_view name) const {
    const auto classes = attr("class");
    // The empty name must be refused here: trailing white space in the attribute produces an empty
    // last word, which would equal it.
    if (!classes || name.empty()) {
        return false;
    }
    std::string_view rest = *classes;
    while (!rest.empty()) {
        std::size_t start = 0;
        while (start < rest.size() && is_ascii_white_space(rest[start])) {
            ++start;
        }
        std::size_t end = start;
        while (end < rest.size() && !is_ascii_white_space(rest[end])) {
            ++end;
        }
        // Compares whole words, so "active" is not found in "inactive".
        if (rest.substr(start, end - start) == name) {
            return true;
        }
        // At least one character goes in each pass, be it white space or part of a word, so the
        // loop ends.
        rest.remove_prefix(end);
    }
    return false;
}

std::optional<Element> Element::parent() const {
    const GumboNode* up = node_->parent;
    // The parent of the html element is the document node, which is not an element; this is where
    // a climb through the ancestors ends.
    if (up == nullptr || !is_element(up)) {
        return std::nullopt;
    }
    return Element(up);
}

// ----------------------------------------------------------------------------------------------- Selector

std::expected<Selector, std::string> Selector::parse(std::string_view text) {
    auto list = SelectorParser(text).parse();
    if (!list) {
        return std::unexpected(list.error());
    }
    Selector selector;
    selector.alternatives_ = std::move(*list);
    return selector;
}

// One matching alternative is enough, so an element that fits several is still reported once per
// query.
bool Selector::matches(Element element) const {
    return std::any_of(alternatives_.begin(), alternatives_.end(),
                       [&](const Complex& chain) { return matches_complex(element, chain); });
}

// Meant for selector texts fixed in the source: a bad one prints its error and ends the program.
// Use Selector::parse where a failure has to be handled.
Selector selector(std::string_view text) {
    auto parsed = Selector::parse(text);
    if (!parsed) {
        std::fprintf(stderr, "bad selector: %s\n", parsed.error().c_str());
        std::abort();
    }
    return std::move(*parsed);
}

// ----------------------------------------------------------------------------------------------- Document

namespace detail {

const GumboVector* children(const GumboNode* node) {
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    // Text, comments and other leaf nodes have no child list, and the callers test for null.
    default:
        return nullptr;
    }
}

// Gives the next node in page order inside the scope, or null at its end. With enter false the
// node's children are skipped and the walk goes on behind its subtree.
const GumboNode* next_node(const GumboNode* node, const GumboNode* scope, bool enter) {
    if (enter) {
        const GumboVector* kids = children(node);
        if (kids != nullptr && kids->length > 0) {
            return static_cast<const GumboNode*>(kids->data[0]);
        }
    }
    // Climbs until some ancestor has a next sibling. Stopping at the scope keeps the walk from
    // running into the scope's own siblings; a scope without children ends at once.
    while (node != scope && node != nullptr) {
        const GumboNode* up = node->parent;
        if (up == nullptr) {
            return nullptr;
        }
        const GumboVector* siblings = children(up);
        const std::size_t next = node->index_within_parent + 1;
        if (siblings != nullptr && next < siblings->length) {
            return static_cast<const GumboNode*>(siblings->data[next]);
        }
        node = up;
    }
    return nullptr;
}

} // namespace detail

namespace {

// The scope itself is never a result, as the walk starts with its first child. Ancestors are
// followed beyond the scope, though, so the outer steps of a chain may match elements above it.
std::vector<Element> select_below(const GumboNode* scope, const Selector& selector, bool first_only) {
    std::vector<Element> found;
    for (const GumboNode* n = detail::next_node(scope, scope, true); n != nullptr;
         n = detail::next_node(n, scope, true)) {
        if (is_element(n) && selector.matches(Element(n))) {
            found.emplace_back(n);
            if (first_only) {
                break;
            }
        }
    }
    return found;
}

} // namespace

// Owns the gumbo tree. Documents hold it through a shared pointer, so copies share one tree and
// the last one to go frees it.
struct Document::Output {
    GumboOutput* output = nullptr;
    ~Output() {
        if (output != nullptr) {
            // Parsing changes only max_errors in its options, so the default ones carry the same
            // deallocator that belongs to this memory.
            gumbo_destroy_output(&kGumboDefaultOptions, output);
        }
    }
};

Document Document::parse(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0; // parse errors are of no use here; do not collect them
    Document document;
    // The owner exists before the parse, so the tree has a destructor waiting as soon as it is
    // stored.
    document.output_ = std::make_shared<Output>();
    // gumbo reads from the pointer even for an empty text.
    const char* data = html.empty() ? "" : html.data();
    document.output_->output = gumbo_parse_with_options(&options, data, html.size());
    return document;
}

Element Document::root() const {
    return Element(output_->output->root);
}

std::vector<Element> Document::select(const Selector& selector) const {
    // Starts at the document node rather than at root, so that the html element itself can be
    // found.
    return select_below(output_->output->document, selector, false);
}

// The walk stops at the first match, so the list holds one element at most.
std::optional<Element> Document::select_first(const Selector& selector) const {
    auto found = select_below(output_->output->document, selector, true);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::vector<Element> select(Element scope, const Selector& selector) {
    return select_below(scope.node(), selector, false);
}

// Returns the first match in page order below the scope, whichever alternative of the selector it
// fits.
std::optional<Element> select_first(Element scope, const Selector& selector) {
    auto found = select_below(scope.node(), selector, true);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

} // namespace tovrin_net::portal
