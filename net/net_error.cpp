/*
 * Computes and parses MD5 digests, renders error values as text, and sorts finished errors into
 * retry and reporting classes. Text is built from the inside out: a reader's inner error formats
 * its own details, and NetError::display() adds the file name or URL where the inner text lacks
 * one. Digests take part as well, since a digest that fails to parse becomes an Md5Error, which
 * table-of-contents errors can carry and print. The two classifying functions at the end look only
 * at which case an error holds and, for Status, at its number, never at the text.
 */
#include "net/net_error.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

namespace tovrin_net {

using tovrin_core::error::Overloaded;
using tovrin_core::text::hex_value;

namespace {

// Writes two digits per byte, the high nibble first: 0x5f gives index 5 and then index 15, so
// "5f". Leading zeros stay, so the length is exactly twice the input's, and empty input gives an
// empty string.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// "[5f, 5f, 5a, 4e]"
std::string byte_list(const std::array<std::uint8_t, 4>& bytes) {
    // The 02 width keeps a zero byte visible as "00", so the four columns of found and expected
    // magic line up.
    return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace

// ------------------------------------------------------------------------------------------------ MD5

void Md5Hasher::update(std::string_view bytes) {
    // The cast to a byte span selects the other overload, which does the work; passing the view on
    // as it is would call this function again.
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Pieces may be cut at any point, because the digest depends only on the bytes in their order and
// not on how they were split.
void Md5Hasher::update(std::span<const std::uint8_t> bytes) {
    stream_.update(bytes);
}

Md5Digest Md5Hasher::finish() {
    return Md5Digest{stream_.finish()};
}

// Each call uses a fresh hasher, so nothing carries over between calls.
Md5Digest md5_digest(std::string_view bytes) {
    Md5Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Md5Digest md5_digest(std::span<const std::uint8_t> bytes) {
    Md5Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

// The result is always 32 characters and is accepted by parse_md5_hex, which gives back the same
// digest.
std::string md5_display(const Md5Digest& digest) {
    return hex_bytes(digest.bytes);
}

// The cut bounds what an error can carry when the input is long. As 40 is more than the 32 a
// digest needs, a text that is a few digits too long still shows whole.
Md5Error Md5Error::of(std::string_view offending) {
    return Md5Error{tovrin_core::text::first_chars(offending, 40)};
}

std::string Md5Error::display() const {
    return "not an MD5 digest (32 hex digits): " + tovrin_core::text::quoted_form(text);
}

std::expected<Md5Digest, Md5Error> parse_md5_hex(std::string_view text) {
    // This check must come first: it makes every index below valid, the highest being 2 * 15 + 1 =
    // 31.
    if (text.size() != 32) {
        return std::unexpected(Md5Error::of(text));
    }
    Md5Digest digest;
    for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        // A negative value marks a character that is not a hex digit. It has to be caught before
        // the shift, which would otherwise blend it into a plausible byte.
        if (high < 0 || low < 0) {
            return std::unexpected(Md5Error::of(text));
        }
        // For the pair "5f", high is 5 and low is 15, so the byte is 5 * 16 + 15 = 95, or 0x5f.
        digest.bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return digest;
}

// ----------------------------------------------------------------------------------------- inner errors

std::string RequestError::display() const {
    // Causes are compared with the growing chain, not just with the first text, so a cause
    // repeated later is dropped too. With the text "send failed: timed out" and the causes "timed
    // out" and "socket closed", the result is "send failed: timed out: socket closed". The match
    // is by substring, so a short cause found inside a longer one is also left out.
    std::string chain = text;
    for (const std::string& cause : causes) {
        // Client libraries often repeat a cause inside their own text; each distinct text shows once.
        if (!cause.empty() && chain.find(cause) == std::string::npos) {
            chain.append(": ").append(cause);
        }
    }
    return chain;
}

std::string ContainerError::display() const {
    // There is no catch-all handler here or in the other display functions, so a case added to the
    // variant fails to compile until it gets its text. All handlers must return the same type,
    // which is why bare literals elsewhere are wrapped in std::string.
    return std::visit(
        Overloaded{
            [](const Short& e) {
                return fmt::format("{}-byte input is shorter than the container header", e.len);
            },
            [](const Magic& e) {
                return fmt::format("bad magic {}, expected {}", byte_list(e.found), byte_list(e.expected));
            },
            [](const TooLarge& e) {
                return fmt::format("declared size {} exceeds the {}-byte cap", e.size, kSizeCap);
            },
            [](const Corrupt& e) { return "corrupt stream: " + e.text; },
            [](const SizeMismatch& e) {
                return fmt::format("unpacked {} bytes, header declared {}", e.unpacked, e.declared);
            },
        },
        value);
}

std::string PathError::display() const {
    return std::visit(Overloaded{
                          [](const Length& e) {
                              // Both ends are included: a length of 0 or 221 is reported, with
                              // kMaxPathLen at 220.
                              return fmt::format("path length {} is outside 1..={}", e.len, kMaxPathLen);
                          },
                          [](const ForbiddenByte& e) {
                              // The width of 4 counts the "0x" prefix, so byte 7 prints as 0x07.
                              return fmt::format("path {} holds the forbidden byte {:#04x}",
                                                 tovrin_core::text::quoted_form(e.path), e.byte);
                          },
                          [](const Segment& e) {
                              return fmt::format("path {} has an empty, '.' or '..' segment",
                                                 tovrin_core::text::quoted_form(e.path));
                          },
                          [](const Device& e) {
                              return fmt::format("path {} names a Windows device",
                                                 tovrin_core::text::quoted_form(e.path));
                          },
                      },
                      value);
}

std::string TocError::display() const {
    return std::visit(
        Overloaded{
            [](const NotUtf8&) { return std::string("table of contents is not UTF-8"); },
            [](const Format& e) { return fmt::format("line {}: expected `path|kind|md5`", e.line); },
            [](const Kind& e) {
                return fmt::format("line {}: unknown entry kind {}", e.line,
                                   tovrin_core::text::quoted_form(e.kind));
            },
            [](const Path& e) { return fmt::format("line {}: {}", e.line, e.error.display()); },
            [](const Md5& e) { return fmt::format("line {}: {}", e.line, e.error.display()); },
        },
        value);
}

std::string RecordError::display() const {
    return std::visit(Overloaded{
                          [](const Truncated& e) { return fmt::format("truncated at byte {}", e.at); },
                          [](const Magic&) { return std::string("bad magic or version"); },
                          [](const Field& e) { return "invalid field: " + e.text; },
                      },
                      value);
}

// Each text names gamemanifest.xml itself, so NetError::display() passes it on without a prefix.
std::string ManifestError::display() const {
    return std::visit(Overloaded{
                          [](const Xml& e) { return "gamemanifest.xml: " + e.text; },
                          [](const UnsafeName& e) {
                              return "gamemanifest.xml: unsafe archive name " +
                                     tovrin_core::text::quoted_form(e.text);
                          },
                          [](const Digest& e) { return "gamemanifest.xml: " + e.text; },
                          [](const NoClientArchive&) {
                              return fmt::format("gamemanifest.xml lists no {}", kClientArchiveName);
                          },
                      },
                      value);
}

// The dash is added here because the stored names lack it: "sid" missing reads "the play page gave
// no -sid". The names are views, so their text must outlive the error.
std::string ArgError::display() const {
    return std::visit(
        Overloaded{
            [](const Stray&) { return std::string("stray value without an argument name"); },
            [](const Missing& e) { return fmt::format("the play page gave no -{}", e.name); },
            [](const Invalid& e) { return fmt::format("the play page gave an invalid -{}", e.name); },
        },
        value);
}

std::string PageError::display() const {
    return std::visit(
        Overloaded{
            [](const NoLoginForm&) { return std::string("the launcher page has no login form"); },
            [](const InvalidLink& e) { return "the page links to an invalid URL: " + e.text; },
            [](const NoWorlds&) { return std::string("the welcome page lists no worlds"); },
            [](const NoCommandLine&) { return std::string("the play page holds no game command line"); },
            [](const Arg& e) { return e.error.display(); },
        },
        value);
}

// ------------------------------------------------------------------------------------------------ NetError

std::string NetError::display() const {
    // Container, Toc and Record put the stored name first because their inner texts do not say
    // which file failed. Refused and Local show their stored text alone, so whoever creates them
    // must supply a complete message.
    return std::visit(
        Overloaded{
            [](const Request& e) { return "request to " + e.url + " failed: " + e.source.display(); },
            [](const Status& e) { return fmt::format("{} answered HTTP {}", e.url, e.status); },
            [](const TooLarge& e) { return e.url + " sent more data than any game file holds"; },
            [](const Md5Mismatch& e) {
                // The actual digest is printed before the expected one, the reverse of the field
                // order in the struct. Both have the same type, so a swap would compile unnoticed.
                return fmt::format("{}: MD5 {} does not match {}", e.file, md5_display(e.actual),
                                   md5_display(e.expected));
            },
            [](const Container& e) { return e.name + ": " + e.error.display(); },
            [](const Toc& e) { return e.name + ": " + e.error.display(); },
            [](const Record& e) { return e.name + ": " + e.error.display(); },
            [](const Manifest& e) { return e.error.display(); },
            [](const Page& e) { return e.error.display(); },
            [](const Refused& e) { return e.text; },
            [](const Captcha&) {
                return std::string("Drakensang wants a captcha for this login; sign in again to solve it");
            },
            [](const SessionExpired&) { return std::string("the session expired, log in again"); },
            [](const Unexpected& e) { return "the portal answered with an unexpected page: " + e.text; },
            [](const UnknownWorld& e) { return "unknown world " + e.text; },
            [](const RootKey&) { return std::string("the portal's root key is invalid"); },
            [](const Io& e) { return e.display(); },
            [](const Background& e) { return "background task failed: " + e.text; },
            [](const Local& e) { return e.text; },
        },
        value);
}

bool is_retryable(const NetError& error) {
    // A status is decided entirely in this block; 404, for instance, returns false here.
    if (const auto* status = error.get_if<NetError::Status>()) {
        // There is no upper bound, so 500 and everything above it counts. The mirror probe reports
        // its own timeout as 408, which therefore also counts as retryable.
        return status->status > 499 || status->status == 408 || status->status == 429;
    }
    // Any case not listed is final, including TooLarge and Toc. A newly added case is silently not
    // retried until it is named here.
    return error.is<NetError::Request>() || error.is<NetError::Md5Mismatch>() ||
           error.is<NetError::Container>();
}

// Only three of the five kinds can come out of this function; NeedsPassword and NotReady are never
// returned.
CommandKind command_kind(const NetError& error) {
    if (error.is<NetError::Refused>()) {
        return CommandKind::LoginRefused;
    }
    if (error.is<NetError::Io>() || error.is<NetError::Background>() || error.is<NetError::Local>()) {
        return CommandKind::Local;
    }
    // The fallback also covers login-related cases such as Captcha and SessionExpired, and any
    // case added later without a branch above.
    return CommandKind::Network;
}

} // namespace tovrin_net
