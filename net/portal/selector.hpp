// HTML documents and a small CSS selector matcher for the portal's pages.
//
// `Document::parse` reads any text as an HTML5 document (gumbo; broken markup is repaired as browsers do,
// nothing fails). `Selector` covers the handful of selectors the portal readers use: type (or `*`), `#id`,
// `.class`, `[attr]`, `[attr="v"]`, `[attr*="v"]`, the descendant combinator and comma-separated lists.
// Class and id compare exactly; attribute values compare exactly except for the HTML attributes whose values
// are case-insensitive (such as `type`), as in a browser. Every walk is iterative, so a deeply nested
// document cannot exhaust the stack.
#pragma once

#include <gumbo.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::portal {

// A handle to an element (or template) node of a `Document`; valid while the document lives.
class Element {
  public:
    explicit Element(const GumboNode* node) : node_(node) {}

    // The tag name in lower case ("form", "td"; unknown tags as written, lower-cased).
    [[nodiscard]] std::string tag() const;
    // The attribute's value (entities decoded) or nothing; names compare ignoring ASCII case.
    [[nodiscard]] std::optional<std::string_view> attr(std::string_view name) const;
    // Whether the class attribute lists the name (split at ASCII white space, compared exactly).
    [[nodiscard]] bool has_class(std::string_view name) const;
    // The parent element, or nothing at the root element.
    [[nodiscard]] std::optional<Element> parent() const;

    [[nodiscard]] const GumboNode* node() const { return node_; }
    friend bool operator==(const Element&, const Element&) = default;

  private:
    const GumboNode* node_;
};

class Selector {
  public:
    // The selector, or a message naming what could not be read.
    [[nodiscard]] static std::expected<Selector, std::string> parse(std::string_view text);

    [[nodiscard]] bool matches(Element element) const;

    struct AttrTest {
        enum class Op { Exists, Equals, Contains };
        std::string name; // lower case
        Op op = Op::Exists;
        std::string value;
    };
    struct Compound {
        std::string type; // lower case; empty for any element
        std::vector<std::string> ids;
        std::vector<std::string> classes;
        std::vector<AttrTest> attrs;
    };
    // A chain of compounds joined by descendant combinators, outermost first.
    using Complex = std::vector<Compound>;

  private:
    std::vector<Complex> alternatives_;
};

// A selector written into the code; an unreadable one is a programming error and aborts.
[[nodiscard]] Selector selector(std::string_view text);

class Document {
  public:
    [[nodiscard]] static Document parse(std::string_view html);

    // The root element (<html>), which the parser always creates.
    [[nodiscard]] Element root() const;
    // Every element of the document that matches, in document order.
    [[nodiscard]] std::vector<Element> select(const Selector& selector) const;
    [[nodiscard]] std::optional<Element> select_first(const Selector& selector) const;

  private:
    struct Output;
    std::shared_ptr<Output> output_;
};

// Every element strictly below `scope` that matches, in document order. Ancestors above `scope` count for
// the descendant combinator, as in a browser's scoped query.
[[nodiscard]] std::vector<Element> select(Element scope, const Selector& selector);
[[nodiscard]] std::optional<Element> select_first(Element scope, const Selector& selector);

// Calls `visit(std::string_view)` for each text node below the element (its own and its descendants'), in
// document order.
template <class F> void for_each_text(Element element, F&& visit);

// ------------------------------------------------------------------------------------------------ details

namespace detail {
// The node after `node` in document order within the subtree of `scope`, or null at its end.
[[nodiscard]] const GumboNode* next_node(const GumboNode* node, const GumboNode* scope, bool enter);
[[nodiscard]] const GumboVector* children(const GumboNode* node);
} // namespace detail

template <class F> void for_each_text(Element element, F&& visit) {
    const GumboNode* scope = element.node();
    for (const GumboNode* n = detail::next_node(scope, scope, true); n != nullptr;
         n = detail::next_node(n, scope, true)) {
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
            visit(std::string_view(n->v.text.text));
        }
    }
}

} // namespace tovrin_net::portal
