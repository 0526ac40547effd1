// The selector matcher: any selector text parses or fails cleanly, and over any document a parsed one finds
// exactly the elements it matches, in document order, within a scope too; a comma list matches what either
// side matches; "A B" (two compounds) matches an element B matches below one A matches. The input is two
// selector texts and a document, separated by NUL bytes.
#include "net/portal/selector.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace portal = tovrin_net::portal;

namespace {

// Every element below the node in document order, walked without recursion.
std::vector<portal::Element> elements_below(const GumboNode* scope) {
    std::vector<portal::Element> found;
    std::vector<const GumboNode*> stack;
    const auto push_children = [&](const GumboNode* node) {
        if (const GumboVector* kids = portal::detail::children(node)) {
            for (unsigned i = kids->length; i-- > 0;) {
                stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
            }
        }
    };
    push_children(scope);
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            found.emplace_back(node);
        }
        push_children(node);
    }
    return found;
}

bool above_matches(portal::Element element, const portal::Selector& selector) {
    for (auto up = element.parent(); up; up = up->parent()) {
        if (selector.matches(*up)) {
            return true;
        }
    }
    return false;
}

// A single compound: no list, no combinator.
bool is_compound(std::string_view text) {
    return text.find_first_of(", \t\n\f\r") == std::string_view::npos;
}

void check_select(const std::vector<portal::Element>& found, const std::vector<portal::Element>& all,
                  const portal::Selector& selector, std::optional<portal::Element> first) {
    std::vector<portal::Element> expected;
    for (const auto& element : all) {
        if (selector.matches(element)) {
            expected.push_back(element);
        }
    }
    if (found != expected || first != (expected.empty() ? std::nullopt : std::optional(expected.front()))) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first_nul = input.find('\0');
    const std::string_view a = input.substr(0, first_nul);
    const std::string_view rest = first_nul == std::string_view::npos ? "" : input.substr(first_nul + 1);
    const auto second_nul = rest.find('\0');
    const std::string_view b = rest.substr(0, second_nul);
    const std::string_view html = second_nul == std::string_view::npos ? "" : rest.substr(second_nul + 1);

    const auto sa = portal::Selector::parse(a);
    const auto sb = portal::Selector::parse(b);
    if (!sa) {
        if (sa.error().empty()) {
            std::abort();
        }
        return 0;
    }

    const auto document = portal::Document::parse(html);
    const auto all = elements_below(document.root().node()->parent);
    check_select(document.select(*sa), all, *sa, document.select_first(*sa));
    // Within a scope: the elements strictly below it.
    const portal::Element scope = all.size() > 2 ? all[all.size() / 2] : document.root();
    check_select(portal::select(scope, *sa), elements_below(scope.node()), *sa,
                 portal::select_first(scope, *sa));

    if (!sb) {
        return 0;
    }
    const auto either = portal::Selector::parse(std::string(a) + "," + std::string(b));
    if (!either) {
        std::abort();
    }
    const bool compounds = is_compound(a) && is_compound(b);
    const auto nested = portal::Selector::parse(std::string(a) + " " + std::string(b));
    if (compounds && !nested) {
        std::abort();
    }
    for (const auto& element : all) {
        if (either->matches(element) != (sa->matches(element) || sb->matches(element))) {
            std::abort();
        }
        if (compounds && nested->matches(element) != (sb->matches(element) && above_matches(element, *sa))) {
            std::abort();
        }
    }
    return 0;
}
