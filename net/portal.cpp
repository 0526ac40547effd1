/*
 * Checks the form of a host name by cutting one label after another off the front.
 */
#include "net/portal.hpp"

namespace tovrin_net::portal {

namespace {

bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

bool is_valid_host(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    while (true) {
        const auto dot = text.find('.');
        // Without a dot, substr takes all that is left as the last label. "a..b" gives an empty
        // label on the second pass and fails.
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!is_label_byte(c)) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        // A trailing dot leaves empty text, which the next pass rejects.
        text.remove_prefix(dot + 1);
    }
}

} // namespace tovrin_net::portal
