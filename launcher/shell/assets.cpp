/*
 * Finds the page file for a URL path, decompresses it and labels it with its content type. serve
 * turns the path into up to four candidate names and passes each to lookup, which needs an exact
 * match and decodes the stored stream; the first candidate that decodes is the answer.
 * content_security_policy builds its text from the same table's script hashes, so the table's
 * files and hashes have to belong together. No state is kept between calls.
 */
#include "launcher/shell/assets.hpp"

#include "core/text/text.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace tovrin_launcher::shell {

using tovrin_core::text::percent_decode;

namespace {

// Feeds the stream in pieces of at most 4096 bytes and collects the output until the decoder
// reports the end. The unique_ptr frees the decoder on every return.
std::optional<std::string> decode(std::span<const unsigned char> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    // Small fixed buffers: a lookup costs no more memory than the decoded file itself.
    constexpr std::size_t kChunk = 4096;
    std::string out;
    std::array<std::uint8_t, kChunk> buffer;
    std::size_t offset = 0;
    while (true) {
        std::size_t in_left = std::min(kChunk, stored.size() - offset);
        const std::uint8_t* in = stored.data() + offset;
        const std::size_t in_given = in_left;
        std::size_t out_left = buffer.size();
        std::uint8_t* next_out = buffer.data();
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
        // The decoder lowers in_left by what it consumed. If 4096 bytes were given and 1000 are
        // left, offset moves by 3096 and the rest is offered again in the next round.
        offset += in_given - in_left;
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - out_left);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes left over after the end of the stream count as damage.
            return offset == stored.size() ? std::optional(std::move(out)) : std::nullopt;
        }
        // A request for more input with none left means a truncated stream; without this test the
        // loop would never end.
        if (result == BROTLI_DECODER_RESULT_ERROR ||
            (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset == stored.size())) {
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<std::string> lookup(const AssetTable& table, std::string_view path) {
    for (const auto& entry : table.entries) {
        if (entry.path == path) {
            return decode(entry.stored);
        }
    }
    return std::nullopt;
}

std::optional<Served> serve(const AssetTable& table, std::string_view url_path) {
    if (url_path.ends_with('/')) {
        url_path.remove_suffix(1);
    }
    // Decoding comes before the lookup because table paths are plain text: "/a%20b" has to match
    // "/a b". The leading slash is then dropped, since each candidate adds its own.
    std::string path = percent_decode(url_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // Last comes the shell page: every path the table does not hold opens the page itself.
    for (const std::string& candidate :
         {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        // An entry with a damaged stream looks the same as a missing one, so the search moves on
        // to the next candidate.
        if (auto bytes = lookup(table, candidate)) {
            const auto mime = mime_type(candidate);
            // The type comes from the candidate that answered, not from the request: "/about"
            // answered by "/about.html" is HTML and is flagged for the policy.
            return Served{candidate, *std::move(bytes), mime, mime.starts_with("text/html")};
        }
    }
    return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must follow the last slash, or a folder name would supply the extension:
    // "/v1.2/readme" has none and gets the fallback type. The comparison is case-sensitive, so
    // ".PNG" gets it too.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = path.substr(dot);
        for (const auto& [ext, type] : kTypes) {
            if (ext == extension) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

std::string content_security_policy(const AssetTable& table) {
    std::string scripts = "'self'";
    for (const auto& hash : table.script_hashes) {
        // Hashes already carry their single quotes, so a space is enough to join them: 'self'
        // 'sha256-...'.
        scripts += ' ';
        scripts += hash;
    }
    // The page reaches the launcher through the web view's message handler, not the network: its own
    // origin is the only place it may connect to.
    return "default-src 'self'; script-src " + scripts +
           "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src 'self'; "
           "object-src 'none'; base-uri 'self'; frame-src 'none'";
}

std::size_t stored_size(const AssetTable& table) {
    std::size_t total = 0;
    for (const auto& entry : table.entries) {
        total += entry.stored.size();
    }
    return total;
}

} // namespace tovrin_launcher::shell
