// The byte formats of the game's content cache and of the packed files that the content servers deliver:
// the index record of a stored bundle ("IB3N"), the bundle file ("_B3NHB3N") with its file table, the
// content container ("__ZN", zlib) and the client archive (".nz2", raw LZMA followed by the x86 branch
// filter). Pure functions over bytes, except `read_bundle_table`, which reads the head of a stored bundle
// from disk, and `ContainerUnpacker`, which unpacks a container as it arrives. All integers are
// little-endian. Nothing here logs.
#pragma once

#include "net/net_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kIndexMagic = 0x4E334249; // "IB3N"
inline constexpr std::uint16_t kIndexVersion = 1;
inline constexpr std::string_view kBundleMagic = "_B3NHB3N";
inline constexpr std::size_t kBundleHeaderLen = 24;
inline constexpr std::size_t kBundleEntryLen = 44;
inline constexpr std::uint32_t kContainerMagic = 0x4E5A5F5F; // "__ZN"
inline constexpr std::size_t kContainerHeaderLen = 8;
inline constexpr std::uint32_t kNz2Magic = 0x4E5A325F; // "_2ZN"
inline constexpr std::size_t kNz2HeaderLen = 13;
// LZMA properties bytes from this value on describe no valid lc/lp/pb triple.
inline constexpr std::uint8_t kLzmaPropsLimit = 225;
inline constexpr std::uint32_t kLzmaMinDict = 4096;

// ------------------------------------------------------------------------------------------ strings

// A u16 length and that many bytes of UTF-8 at `pos`; `pos` moves past them. The view borrows `bytes`.
[[nodiscard]] std::expected<std::string_view, RecordError> read_u16_string(ByteView bytes, std::size_t& pos);

// The UTF-8 decoder's complaint about the bytes ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"), or nothing when they are valid.
[[nodiscard]] std::optional<std::string> utf8_error_text(std::string_view bytes);

// ------------------------------------------------------------------------------------- index record

// The index record of one stored bundle: which content path it is and which downloaded container (by its
// length and MD5) its current cache file came from.
struct IndexRecord {
    std::string path; // a valid content path
    std::uint32_t download_size = 0;
    Md5Digest md5;

    friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

// Bytes after the MD5 text are ignored.
[[nodiscard]] std::expected<IndexRecord, RecordError> parse_index_record(ByteView bytes);
// 46 + path length bytes; a path or text longer than 65535 bytes is cut there.
[[nodiscard]] Bytes encode_index_record(const IndexRecord& record);

// -------------------------------------------------------------------------------------------- bundle

struct BundleHeader {
    std::uint32_t file_count = 0;
    std::uint32_t names_offset = 0;
    std::uint32_t table_offset = 0;
    std::uint32_t data_offset = 0;

    // table_offset + 44 x file_count, in 64 bits.
    [[nodiscard]] std::uint64_t table_end() const {
        return std::uint64_t{table_offset} + std::uint64_t{kBundleEntryLen} * file_count;
    }
    friend bool operator==(const BundleHeader&, const BundleHeader&) = default;
};

// The head of a stored bundle: its first bytes up to the end of the file table, the header, and the
// file's length on disk.
struct BundleTable {
    Bytes bytes;
    BundleHeader header;
    std::uint64_t file_len = 0;
};

// One file held by a bundle.
struct BundleEntry {
    std::string name;
    Md5Digest md5;

    friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};

// Checks the header at the start of `bytes` (a whole bundle or its first part) against the bundle's full
// length: magic, and file table, name area and data area all starting within it.
[[nodiscard]] std::expected<BundleHeader, RecordError> check_bundle_header(ByteView bytes,
                                                                           std::uint64_t length);

// Reads a stored bundle's header, name area and file table (never its data area). Any failure (the file
// cannot be opened or read, is not a plain file, or its header does not check) gives nothing.
[[nodiscard]] std::optional<BundleTable> read_bundle_table(const std::filesystem::path& path);

// Entry i of the file table (0 <= i < file_count). Callers walk 0, 1, ... and stop at the first error.
[[nodiscard]] std::expected<BundleEntry, RecordError> next_bundle_entry(const BundleTable& table,
                                                                        std::uint32_t index);

// Every entry in order, or the first entry's error.
[[nodiscard]] std::expected<std::vector<BundleEntry>, RecordError> bundle_entries(const BundleTable& table);

// The end of the data area: the largest data_offset + offset + size over the entries (data_offset when
// there are none). A bundle is complete when this equals its length.
[[nodiscard]] std::expected<std::uint64_t, RecordError> bundle_data_end(const BundleHeader& header,
                                                                        ByteView table_bytes);

// ------------------------------------------------------------------------------------- containers

// Unpacks a "__ZN" container. The output is exactly the declared size, never more than 256 MiB.
[[nodiscard]] std::expected<Bytes, ContainerError> unpack_container(ByteView bytes);

// The most a ContainerUnpacker hands out at once, and the size of its one output buffer.
inline constexpr std::size_t kUnpackPiece = 256 * 1024;

// Unpacks a "__ZN" container fed piece by piece, cut anywhere, so that a download can be unpacked and
// written out as it arrives instead of being held whole twice (packed and unpacked). The unpacked bytes go
// to `out` in order, in pieces of at most kUnpackPiece bytes (whole pieces but for the last). Any cut of a
// container gives the result unpack_container gives for all of it at once: the same bytes, or the same
// error from the same checks (head length, magic, declared size within the cap, the zlib stream, and the
// unpacked size against the declared one, cut at declared + 1 bytes). Bytes after the end of the zlib
// stream are not read. Output handed out before an error is the caller's to throw away.
//
// An error is final: every later feed and finish return it again. The unpacker holds the zlib state, one
// reused buffer of kUnpackPiece bytes (taken on first use) and the 8-byte head, never the whole output.
class ContainerUnpacker {
  public:
    // Takes the next unpacked bytes (valid only during the call); returns false to stop the unpacker.
    // Once stopped, feed and finish return `Corrupt{"stopped"}` and `out` is never called again: a caller
    // that stops asks stopped() first and reports its own reason.
    using Output = std::function<bool(ByteView)>;

    // Memory the unpacked bytes are written to directly, for a caller that keeps the whole output in a
    // buffer of its own and so needs no pieces copied out of ours (unpack_container).
    class Window {
      public:
        virtual ~Window() = default;
        // The head has checked: this many bytes are declared. Called once, before any room is asked for.
        virtual void expect(std::uint32_t declared) { (void)declared; }
        // Memory for the next bytes: at least one byte and at most `most`.
        [[nodiscard]] virtual std::span<std::uint8_t> room(std::size_t most) = 0;
        // The first `n` bytes of the last room were written; false stops the unpacker.
        [[nodiscard]] virtual bool filled(std::size_t n) = 0;
        // The stream ended at the declared size; false stops the unpacker.
        [[nodiscard]] virtual bool complete() { return true; }
    };

    explicit ContainerUnpacker(Output out);
    // Unpacks into `window`, which must outlive the unpacker.
    explicit ContainerUnpacker(Window& window);
    ~ContainerUnpacker(); // ends the zlib stream
    ContainerUnpacker(const ContainerUnpacker&) = delete;
    ContainerUnpacker& operator=(const ContainerUnpacker&) = delete;
    // A moved-from unpacker may only be destroyed or assigned to.
    ContainerUnpacker(ContainerUnpacker&&) noexcept;
    ContainerUnpacker& operator=(ContainerUnpacker&&) noexcept;

    // Takes the next piece of the container (any length, empty too).
    [[nodiscard]] std::expected<void, ContainerError> feed(ByteView piece);
    // The container has ended: checks that the head was whole, the zlib stream ended and the size agrees.
    [[nodiscard]] std::expected<void, ContainerError> finish();
    // The declared unpacked size, once a head that passes its checks has arrived.
    [[nodiscard]] std::optional<std::uint32_t> declared() const;
    // Whether the output asked to stop.
    [[nodiscard]] bool stopped() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Unpacks a ".nz2" client archive: raw LZMA of the declared size, then the x86 branch filter.
[[nodiscard]] std::expected<Bytes, ContainerError> decode_nz2(ByteView bytes);

// The x86 branch/call/jump filter, applied in place over the whole buffer as one call from position 0 with
// a fresh state. Decoding turns the absolute call and jump targets back into relative ones; encoding is the
// direction the archives were made with. Buffers under 5 bytes stay as they are.
void x86_decode(std::span<std::uint8_t> buffer);
void x86_encode(std::span<std::uint8_t> buffer);

// ----------------------------------------------------------------------------------------- writers
// The launcher never uploads these; the writers serve tests, benchmarks and fixtures.

// A "__ZN" container of the bytes at the given zlib level.
[[nodiscard]] Bytes pack_container(ByteView bytes, int level = 6);

struct Nz2Options {
    std::uint32_t lc = 3;
    std::uint32_t lp = 0;
    std::uint32_t pb = 2;
    std::uint32_t dict_size = 1u << 20;
    std::uint32_t preset = 6;
    bool end_marker = true; // whether the LZMA stream ends with an end-of-payload marker
};

// A ".nz2" archive of the bytes (x86 filter, then raw LZMA with the given settings); nothing when the
// encoder refuses the settings or the bytes are over the size cap.
[[nodiscard]] std::optional<Bytes> encode_nz2(ByteView bytes, const Nz2Options& options = {});

} // namespace tovrin_net::store
