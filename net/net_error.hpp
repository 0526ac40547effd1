// The single error type of the network and content layer (`NetError`), with the inner errors that the
// readers of containers, tables of contents, content paths, index records, the game manifest and the portal's
// pages produce, the MD5 digest with its text form and parser, and the rule that decides which failed
// requests are sent again. Every type has `display()`, the fixed text that reaches the user and the log.
//
// Each error is a closed error (core/error/closed.hpp): a variant of small structs named after its cases;
// construct from a case and match with `is<Case>()` / `get_if<Case>()` or std::visit over `value`:
//     return std::unexpected(NetError::Status{url, 404});
//     if (const auto* status = error.get_if<NetError::Status>()) ...
#pragma once

#include "core/error/closed.hpp"
#include "core/error/io_error.hpp"
#include "core/hash/md5.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin_net {

// The most bytes any game file holds: content-server answers and declared unpacked sizes are capped here.
inline constexpr std::uint32_t kSizeCap = 268435456;
// The longest content path, in bytes.
inline constexpr std::size_t kMaxPathLen = 220;
// The packed client archive that the game manifest must list.
inline constexpr std::string_view kClientArchiveName = "app64.n3app.nz2";

// ---------------------------------------------------------------------------------------------------- MD5

struct Md5Digest {
    std::array<std::uint8_t, 16> bytes{};

    friend bool operator==(const Md5Digest&, const Md5Digest&) = default;
    friend auto operator<=>(const Md5Digest&, const Md5Digest&) = default;
};

// The MD5 (RFC 1321) of the bytes.
[[nodiscard]] Md5Digest md5_digest(std::string_view bytes);
[[nodiscard]] Md5Digest md5_digest(std::span<const std::uint8_t> bytes);

// MD5 over input given in pieces (for files too large to hold at once). Holds its state in place: a sync
// makes one for every file it fetches.
class Md5Hasher {
  public:
    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the hasher then starts over.
    [[nodiscard]] Md5Digest finish();

  private:
    tovrin_core::hash::Md5Stream stream_;
};

// 32 lower-case hex digits, high nibble first.
[[nodiscard]] std::string md5_display(const Md5Digest& digest);

// A text that is not an MD5 digest.
struct Md5Error {
    std::string text; // the offending text, cut to its first 40 characters

    [[nodiscard]] static Md5Error of(std::string_view offending);
    // "not an MD5 digest (32 hex digits): " and the text in quoted form.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const Md5Error&, const Md5Error&) = default;
};

// Exactly 32 hex digits of either case.
[[nodiscard]] std::expected<Md5Digest, Md5Error> parse_md5_hex(std::string_view text);

// ----------------------------------------------------------------------------------------- inner errors

// The HTTP client's error: its own text and the texts of its causes, nearest cause first.
struct RequestError {
    std::string text;
    std::vector<std::string> causes;

    // The text, then every non-empty cause text that does not already occur in what is there, joined by ": ".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const RequestError&, const RequestError&) = default;
};

namespace detail {
struct ContainerErrorCases {
    struct Short {
        std::size_t len;
        friend bool operator==(const Short&, const Short&) = default;
    };
    struct Magic {
        std::array<std::uint8_t, 4> found;
        std::array<std::uint8_t, 4> expected;
        friend bool operator==(const Magic&, const Magic&) = default;
    };
    struct TooLarge {
        std::uint32_t size;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Corrupt {
        std::string text;
        friend bool operator==(const Corrupt&, const Corrupt&) = default;
    };
    struct SizeMismatch {
        std::size_t unpacked;
        std::uint32_t declared;
        friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
    };
    using Value = std::variant<Short, Magic, TooLarge, Corrupt, SizeMismatch>;
};
} // namespace detail

// A content container or packed client file that cannot be unpacked.
struct ContainerError : tovrin_core::error::Closed<ContainerError, detail::ContainerErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

namespace detail {
struct PathErrorCases {
    struct Length {
        std::size_t len;
        friend bool operator==(const Length&, const Length&) = default;
    };
    struct ForbiddenByte {
        std::string path;
        std::uint8_t byte;
        friend bool operator==(const ForbiddenByte&, const ForbiddenByte&) = default;
    };
    struct Segment {
        std::string path;
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    struct Device {
        std::string path;
        friend bool operator==(const Device&, const Device&) = default;
    };
    using Value = std::variant<Length, ForbiddenByte, Segment, Device>;
};
} // namespace detail

// A content path that breaks the content path rule.
struct PathError : tovrin_core::error::Closed<PathError, detail::PathErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

namespace detail {
struct TocErrorCases {
    struct NotUtf8 {
        friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
    };
    struct Format {
        std::size_t line;
        friend bool operator==(const Format&, const Format&) = default;
    };
    struct Kind {
        std::string kind;
        std::size_t line;
        friend bool operator==(const Kind&, const Kind&) = default;
    };
    struct Path {
        PathError error;
        std::size_t line;
        friend bool operator==(const Path&, const Path&) = default;
    };
    struct Md5 {
        Md5Error error;
        std::size_t line;
        friend bool operator==(const Md5&, const Md5&) = default;
    };
    using Value = std::variant<NotUtf8, Format, Kind, Path, Md5>;
};
} // namespace detail

// A table of contents that cannot be read; lines count from 1.
struct TocError : tovrin_core::error::Closed<TocError, detail::TocErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

namespace detail {
struct RecordErrorCases {
    struct Truncated {
        std::size_t at; // byte offset
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };
    struct Magic {
        friend bool operator==(const Magic&, const Magic&) = default;
    };
    struct Field {
        std::string text;
        friend bool operator==(const Field&, const Field&) = default;
    };
    using Value = std::variant<Truncated, Magic, Field>;
};
} // namespace detail

// An index record or bundle file that cannot be read. A path or MD5 error met inside a record becomes
// `Field` holding that error's display text.
struct RecordError : tovrin_core::error::Closed<RecordError, detail::RecordErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

namespace detail {
struct ManifestErrorCases {
    struct Xml {
        std::string text; // the XML reader's message
        friend bool operator==(const Xml&, const Xml&) = default;
    };
    struct UnsafeName {
        std::string text;
        friend bool operator==(const UnsafeName&, const UnsafeName&) = default;
    };
    struct Digest {
        std::string text; // an Md5Error's display text
        friend bool operator==(const Digest&, const Digest&) = default;
    };
    struct NoClientArchive {
        friend bool operator==(const NoClientArchive&, const NoClientArchive&) = default;
    };
    using Value = std::variant<Xml, UnsafeName, Digest, NoClientArchive>;
};
} // namespace detail

// The client manifest "gamemanifest.xml" cannot be used.
struct ManifestError : tovrin_core::error::Closed<ManifestError, detail::ManifestErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

namespace detail {
struct ArgErrorCases {
    struct Stray {
        friend bool operator==(const Stray&, const Stray&) = default;
    };
    struct Missing {
        std::string_view name; // static text
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Invalid {
        std::string_view name; // static text
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    using Value = std::variant<Stray, Missing, Invalid>;
};
} // namespace detail

// The game command line on the play page; `name` is a fixed argument name such as "sid", without its "-".
struct ArgError : tovrin_core::error::Closed<ArgError, detail::ArgErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

namespace detail {
struct PageErrorCases {
    struct NoLoginForm {
        friend bool operator==(const NoLoginForm&, const NoLoginForm&) = default;
    };
    struct InvalidLink {
        std::string text;
        friend bool operator==(const InvalidLink&, const InvalidLink&) = default;
    };
    struct NoWorlds {
        friend bool operator==(const NoWorlds&, const NoWorlds&) = default;
    };
    struct NoCommandLine {
        friend bool operator==(const NoCommandLine&, const NoCommandLine&) = default;
    };
    struct Arg {
        ArgError error;
        friend bool operator==(const Arg&, const Arg&) = default;
    };
    using Value = std::variant<NoLoginForm, InvalidLink, NoWorlds, NoCommandLine, Arg>;
};
} // namespace detail

// A portal page that cannot be used.
struct PageError : tovrin_core::error::Closed<PageError, detail::PageErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

// ------------------------------------------------------------------------------------------------ NetError

// How a command reports a failure to the front end.
enum class CommandKind : std::uint8_t { LoginRefused, NeedsPassword, NotReady, Network, Local };

namespace detail {
struct NetErrorCases {
    // The request could not be built or sent, or its body could not be read. `url` is the request's URL,
    // or a fixed label when there is none yet.
    struct Request {
        std::string url;
        RequestError source;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Status {
        std::string url;
        std::uint16_t status;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct TooLarge {
        std::string url;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Md5Mismatch {
        std::string file;
        Md5Digest expected;
        Md5Digest actual;
        friend bool operator==(const Md5Mismatch&, const Md5Mismatch&) = default;
    };
    struct Container {
        std::string name;
        ContainerError error;
        friend bool operator==(const Container&, const Container&) = default;
    };
    struct Toc {
        std::string name;
        TocError error;
        friend bool operator==(const Toc&, const Toc&) = default;
    };
    struct Record {
        std::string name;
        RecordError error;
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct Manifest {
        ManifestError error;
        friend bool operator==(const Manifest&, const Manifest&) = default;
    };
    struct Page {
        PageError error;
        friend bool operator==(const Page&, const Page&) = default;
    };
    // The portal refused the login; the text is the portal's own.
    struct Refused {
        std::string text;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct Captcha {
        friend bool operator==(const Captcha&, const Captcha&) = default;
    };
    struct SessionExpired {
        friend bool operator==(const SessionExpired&, const SessionExpired&) = default;
    };
    struct Unexpected {
        std::string text;
        friend bool operator==(const Unexpected&, const Unexpected&) = default;
    };
    struct UnknownWorld {
        std::string text;
        friend bool operator==(const UnknownWorld&, const UnknownWorld&) = default;
    };
    struct RootKey {
        friend bool operator==(const RootKey&, const RootKey&) = default;
    };
    // A file operation failed: the path and the system's error.
    using Io = tovrin_core::error::FileError;
    // A blocking worker task did not complete; the text is its own failure text.
    struct Background {
        std::string text;
        friend bool operator==(const Background&, const Background&) = default;
    };
    struct Local {
        std::string text;
        friend bool operator==(const Local&, const Local&) = default;
    };
    using Value =
        std::variant<Request, Status, TooLarge, Md5Mismatch, Container, Toc, Record, Manifest, Page, Refused,
                     Captcha, SessionExpired, Unexpected, UnknownWorld, RootKey, Io, Background, Local>;
};
} // namespace detail

struct NetError : tovrin_core::error::Closed<NetError, detail::NetErrorCases> {
    using Closed::Closed;
    [[nodiscard]] std::string display() const;
};

// Whether a request that failed with the error may be sent again: transport failures, MD5 mismatches,
// containers that do not unpack, and the statuses 408, 429 and 500 and above.
[[nodiscard]] bool is_retryable(const NetError& error);

// The command kind the error becomes at the command boundary: `Refused` is LoginRefused (its message the
// text), `Io`, `Background` and `Local` are Local, everything else Network.
[[nodiscard]] CommandKind command_kind(const NetError& error);

} // namespace tovrin_net
