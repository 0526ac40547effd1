// Index records, bundle files and their u16-prefixed strings.
#include "net/store/formats.hpp"

#include "net/sync/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tovrin_net::store {

namespace {

// The caller must have checked that pos + 1 is in range; the span's index operator is not relied
// on to do so.
std::uint16_t load_u16(ByteView b, std::size_t pos) {
    return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}

std::uint32_t load_u32(ByteView b, std::size_t pos) {
    // Each byte is widened before its shift, because a plain byte promotes to signed int and a top
    // byte of 0x80 or more would reach the sign bit. The bytes 49 42 33 4E give 0x4E334249.
    return std::uint32_t{b[pos]} | (std::uint32_t{b[pos + 1]} << 8) | (std::uint32_t{b[pos + 2]} << 16) |
           (std::uint32_t{b[pos + 3]} << 24);
}

void store_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void store_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Whether `need` bytes starting at `pos` lie within `len`, without overflowing.
bool fits(std::uint64_t pos, std::uint64_t need, std::uint64_t len) {
    // The first test must come first: it keeps len - pos from wrapping. With pos 10, need 4 and
    // len 12, only 2 bytes remain and the answer is false.
    return pos <= len && need <= len - pos;
}

std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Width of the sequence a lead byte starts; 0 for a byte that cannot start one.
int utf8_width(std::uint8_t b) {
    if (b < 0x80) {
        return 1;
    }
    // C0 and C1 are left out because they could only start overlong forms of ASCII; F5 and above
    // would pass U+10FFFF. Continuation bytes 80 to BF also fall through to 0.
    if (b >= 0xC2 && b <= 0xDF) {
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        return 4;
    }
    return 0;
}

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Whether the second byte of a sequence is allowed after its lead byte (rules out overlong forms,
// surrogates and code points above U+10FFFF).
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
    switch (lead) {
    // The limits follow from the first or last code point allowed: E0 A0 starts at U+0800, ED 9F
    // ends at U+D7FF just below the surrogates, F0 90 starts at U+10000 and F4 8F ends at
    // U+10FFFF.
    case 0xE0:
        return b >= 0xA0 && b <= 0xBF;
    case 0xED:
        return b >= 0x80 && b <= 0x9F;
    case 0xF0:
        return b >= 0x90 && b <= 0xBF;
    case 0xF4:
        return b >= 0x80 && b <= 0x8F;
    default:
        return is_continuation(b);
    }
}

} // namespace

std::optional<std::string> utf8_error_text(std::string_view text) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t len = text.size();
    std::size_t i = 0;
    while (i < len) {
        const std::uint8_t lead = b[i];
        const int width = utf8_width(lead);
        if (width == 1) {
            ++i;
            continue;
        }
        // The error length counts the bytes that still looked like the start of a valid sequence.
        auto invalid = [&](int n) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, i);
        };
        auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
        if (width == 0) {
            return invalid(1);
        }
        // Running out of bytes is reported apart from a wrong byte: a lone E2 at the end is
        // incomplete, while E2 followed by 41 is an invalid sequence of 1 byte.
        if (i + 1 >= len) {
            return incomplete();
        }
        if (width == 2 ? !is_continuation(b[i + 1]) : !second_byte_ok(lead, b[i + 1])) {
            return invalid(1);
        }
        // The first k bytes have passed when byte k is looked at, so k is the length to report.
        // For E2 82 41 the loop fails at k = 2 and reports 2 bytes.
        for (int k = 2; k < width; ++k) {
            if (i + k >= len) {
                return incomplete();
            }
            if (!is_continuation(b[i + k])) {
                return invalid(k);
            }
        }
        i += static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

// On failure pos may already stand past the length prefix, so callers should give up rather than
// read on from it. For the bytes 03 00 61 62 at pos 0, the length is 3 but only 2 bytes follow,
// which gives Truncated{2}.
std::expected<std::string_view, RecordError> read_u16_string(ByteView bytes, std::size_t& pos) {
    if (!fits(pos, 2, bytes.size())) {
        return std::unexpected(RecordError::Truncated{pos});
    }
    const std::size_t n = load_u16(bytes, pos);
    pos += 2;
    if (!fits(pos, n, bytes.size())) {
        return std::unexpected(RecordError::Truncated{pos});
    }
    const std::string_view text = as_text(bytes.subspan(pos, n));
    if (auto complaint = utf8_error_text(text)) {
        return std::unexpected(RecordError::Field{std::move(*complaint)});
    }
    pos += n;
    return text;
}

// ---------------------------------------------------------------------------------------- index record

std::expected<IndexRecord, RecordError> parse_index_record(ByteView bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(RecordError::Truncated{0});
    }
    if (load_u32(bytes, 0) != kIndexMagic) {
        return std::unexpected(RecordError::Magic{});
    }
    // The magic is judged before the version's bytes are asked for, so a 5-byte input with a
    // foreign magic reports Magic, and one with the right magic reports Truncated{4}.
    if (bytes.size() < 6) {
        return std::unexpected(RecordError::Truncated{4});
    }
    if (load_u16(bytes, 4) != kIndexVersion) {
        return std::unexpected(RecordError::Magic{});
    }
    std::size_t pos = 6;
    auto path = read_u16_string(bytes, pos);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (!fits(pos, 4, bytes.size())) {
        return std::unexpected(RecordError::Truncated{pos});
    }
    const std::uint32_t download_size = load_u32(bytes, pos);
    pos += 4;
    auto md5_text = read_u16_string(bytes, pos);
    if (!md5_text) {
        return std::unexpected(md5_text.error());
    }
    // The contents are judged only once every field has been read, so a record that is cut short
    // reports the truncation even if its path is also invalid.
    auto valid = sync::validate_rel_path(*path);
    if (!valid) {
        return std::unexpected(RecordError::Field{valid.error().display()});
    }
    auto md5 = parse_md5_hex(*md5_text);
    if (!md5) {
        return std::unexpected(RecordError::Field{md5.error().display()});
    }
    return IndexRecord{std::move(*valid), download_size, *md5};
}

Bytes encode_index_record(const IndexRecord& record) {
    // Cut before the cast below, which would otherwise wrap: a length of 65536 would be stored as
    // 0 with all the path's bytes still following it.
    const std::size_t path_len = std::min<std::size_t>(record.path.size(), 0xFFFF);
    const std::string md5 = md5_display(record.md5);
    Bytes out;
    // The 14 is the fixed part: magic 4, version 2, path length 2, download size 4 and MD5 length
    // 2. The order of the writes below must match the reads in parse_index_record.
    out.reserve(14 + path_len + md5.size());
    store_u32(out, kIndexMagic);
    store_u16(out, kIndexVersion);
    store_u16(out, static_cast<std::uint16_t>(path_len));
    out.insert(out.end(), record.path.begin(), record.path.begin() + static_cast<std::ptrdiff_t>(path_len));
    store_u32(out, record.download_size);
    store_u16(out, static_cast<std::uint16_t>(md5.size()));
    out.insert(out.end(), md5.begin(), md5.end());
    return out;
}

// --------------------------------------------------------------------------------------------- bundle

std::expected<BundleHeader, RecordError> check_bundle_header(ByteView bytes, std::uint64_t length) {
    if (bytes.size() < kBundleHeaderLen) {
        return std::unexpected(RecordError::Truncated{0});
    }
    if (as_text(bytes.first(8)) != kBundleMagic) {
        return std::unexpected(RecordError::Magic{});
    }
    // The braces fill the fields in declaration order, so reordering BundleHeader's members would
    // silently swap the offsets.
    BundleHeader header{load_u32(bytes, 8), load_u32(bytes, 12), load_u32(bytes, 16), load_u32(bytes, 20)};
    const std::uint64_t table_end = header.table_end();
    // The 64-bit end matters here: 100,000,000 entries take 4,400,000,000 bytes, more than 32 bits
    // hold. An offset equal to the length passes, as an area may be empty.
    if (table_end > length || header.names_offset > length || header.data_offset > length) {
        return std::unexpected(
            RecordError::Field{fmt::format("file table ends at {}, bundle is {} bytes", table_end, length)});
    }
    return header;
}

namespace {

// Owns the descriptor, so every early return in read_bundle_table closes it. It must not be
// copied, or both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Reads up to `want` bytes into `out` (appending) from the file's current position; false on a read error.
bool read_some(int fd, Bytes& out, std::uint64_t want) {
    std::uint8_t buf[65536];
    while (want > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(want, sizeof buf));
        const ssize_t n = ::read(fd, buf, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // End of file is not an error: the result is still true with fewer bytes appended, so a
        // caller that needs them all must compare sizes itself.
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
        want -= static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

std::optional<BundleTable> read_bundle_table(const std::filesystem::path& path) {
    // open stops at the first NUL, so a path holding one would name a different, shorter path.
    if (path.native().find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // Non-blocking, so that a stray fifo or device under a bundle's name cannot hang the scan.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type and length belong to the very file
    // being read even if the name is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    BundleTable table;
    table.file_len = static_cast<std::uint64_t>(st.st_size);
    table.bytes.reserve(kBundleHeaderLen);
    if (!read_some(f.fd, table.bytes, kBundleHeaderLen) || table.bytes.size() < kBundleHeaderLen) {
        return std::nullopt;
    }
    // Only the first 24 bytes are in memory, but the offsets are checked against the whole file's
    // length. This also bounds the reservation below by the file's size.
    auto header = check_bundle_header(table.bytes, table.file_len);
    if (!header) {
        return std::nullopt;
    }
    table.header = *header;
    const std::uint64_t table_end = header->table_end();
    // An empty table may end inside the header; the subtraction below would then wrap.
    if (table_end > kBundleHeaderLen) {
        table.bytes.reserve(static_cast<std::size_t>(table_end));
        // Continues where the header read stopped. If the file ends early the bytes are merely
        // fewer, and the range checks in next_bundle_entry catch that.
        if (!read_some(f.fd, table.bytes, table_end - kBundleHeaderLen)) {
            return std::nullopt;
        }
    }
    return table;
}

std::expected<BundleEntry, RecordError> next_bundle_entry(const BundleTable& table, std::uint32_t index) {
    const ByteView bytes = table.bytes;
    // Positions count from the start of the bundle, as table.bytes does. With table_offset 1000,
    // entry 2 starts at 1088.
    const std::uint64_t pos =
        std::uint64_t{table.header.table_offset} + std::uint64_t{kBundleEntryLen} * index;
    // Two checks, so that the reported position names the field that is cut: the name offset at
    // the entry's start or the MD5 text 4 bytes in.
    if (!fits(pos, 4, bytes.size())) {
        return std::unexpected(RecordError::Truncated{static_cast<std::size_t>(pos)});
    }
    if (!fits(pos, 36, bytes.size())) {
        return std::unexpected(RecordError::Truncated{static_cast<std::size_t>(pos + 4)});
    }
    const std::size_t at = static_cast<std::size_t>(pos);
    auto md5 = parse_md5_hex(as_text(bytes.subspan(at + 4, 32)));
    if (!md5) {
        return std::unexpected(RecordError::Field{"entry MD5"});
    }
    // The name offset is relative to the name area. Since table.bytes stops at the table's end, a
    // name lying beyond it comes back as Truncated from read_u16_string.
    std::size_t name_pos = std::size_t{table.header.names_offset} + load_u32(bytes, at);
    auto name = read_u16_string(bytes, name_pos);
    if (!name) {
        return std::unexpected(name.error());
    }
    // The name is copied because the view borrows table.bytes, which the entry may outlive.
    return BundleEntry{std::string(*name), *md5};
}

std::expected<std::vector<BundleEntry>, RecordError> bundle_entries(const BundleTable& table) {
    std::vector<BundleEntry> entries;
    for (std::uint32_t i = 0; i < table.header.file_count; ++i) {
        auto entry = next_bundle_entry(table, i);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<std::uint64_t, RecordError> bundle_data_end(const BundleHeader& header, ByteView table_bytes) {
    std::uint64_t end = header.data_offset;
    for (std::uint32_t i = 0; i < header.file_count; ++i) {
        // Skips the entry's name offset (4 bytes) and MD5 text (32) to reach the data offset and
        // size. table_bytes must therefore start at the bundle's first byte, not at the table.
        const std::uint64_t p = std::uint64_t{header.table_offset} + std::uint64_t{kBundleEntryLen} * i + 36;
        if (!fits(p, 4, table_bytes.size())) {
            return std::unexpected(RecordError::Truncated{static_cast<std::size_t>(p)});
        }
        if (!fits(p, 8, table_bytes.size())) {
            return std::unexpected(RecordError::Truncated{static_cast<std::size_t>(p + 4)});
        }
        const auto at = static_cast<std::size_t>(p);
        // Takes the maximum, so entries need not be in data order. With data_offset 1000 and
        // entries of offset 500, size 200 and offset 0, size 500, the ends are 1700 and 1500, and
        // the result is 1700. The sum is 64-bit and cannot wrap.
        end = std::max(end, std::uint64_t{header.data_offset} + load_u32(table_bytes, at) +
                                load_u32(table_bytes, at + 4));
    }
    return end;
}

} // namespace tovrin_net::store
