// The ".nz2" client archive: raw LZMA with the x86 branch filter behind a 13-byte head, and its writer for
// tests and fixtures.
#include "net/store/formats_shared.hpp"

#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace tovrin_net::store {

using detail::check_head;
using detail::load_u32;
using detail::Sink;
using detail::store_u32;

namespace {

constexpr std::array<std::uint8_t, 4> kNz2MagicBytes{0x5F, 0x32, 0x5A, 0x4E};

std::string lzma_message(lzma_ret ret) {
    switch (ret) {
    case LZMA_MEM_ERROR:
        return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
        return "memory usage limit reached";
    case LZMA_FORMAT_ERROR:
        return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
        return "unsupported options";
    case LZMA_DATA_ERROR:
        return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
        return "unexpected end of input";
    case LZMA_PROG_ERROR:
        return "internal error";
    default:
        return fmt::format("unknown error {}", static_cast<int>(ret));
    }
}

ContainerError lzma_failure(std::string message) {
    return ContainerError::Corrupt{"lzma error: " + std::move(message)};
}

struct LzmaStream {
    lzma_stream strm = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&strm); }
};

} // namespace

// ---------------------------------------------------------------------------------------------- x86

namespace {

bool is_ms_byte(std::uint8_t b) {
    return b == 0x00 || b == 0xFF;
}

// The branch converter of the LZMA SDK: E8 (call) and E9 (jmp) operands whose high byte is 00 or FF are
// turned between relative and absolute form; `prev_mask` remembers opcode bytes seen in the last few
// positions, which make a following operand unlikely to be a real one. The state carries over between
// calls on consecutive pieces of one stream, so that a piece can be converted while it is still in the
// cache; the result is the same as one call over the whole buffer.
class X86Converter {
  public:
    explicit X86Converter(bool encoding) : encoding_(encoding) {}

    // Converts `buf`, which starts at stream position `now`; returns how many of its bytes are final (the
    // rest, fewer than 5 bytes or the operand of a conversion, must be given again with what follows).
    std::size_t convert(std::uint8_t* buf, std::size_t size, std::uint32_t now) {
        static constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
        static constexpr std::uint32_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
        if (size < 5) {
            return 0;
        }
        if (now - prev_pos_ > 5) {
            prev_pos_ = now - 5;
        }
        const std::size_t limit = size - 5;
        // Opcodes are rare: find the next of each with memchr rather than looking at every byte.
        const std::uint8_t* const stop = buf + limit + 1;
        auto find = [&](std::size_t from, std::uint8_t op) {
            const void* hit = std::memchr(buf + from, op, static_cast<std::size_t>(stop - (buf + from)));
            return hit != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf)
                                  : limit + 1;
        };
        std::size_t next_e8 = find(0, 0xE8);
        std::size_t next_e9 = find(0, 0xE9);
        std::size_t pos = 0;
        for (;;) {
            if (next_e8 < pos) {
                next_e8 = pos <= limit ? find(pos, 0xE8) : limit + 1;
            }
            if (next_e9 < pos) {
                next_e9 = pos <= limit ? find(pos, 0xE9) : limit + 1;
            }
            pos = std::min(next_e8, next_e9);
            if (pos > limit) {
                return limit + 1;
            }
            const std::uint32_t at = now + static_cast<std::uint32_t>(pos);
            const std::uint32_t offset = at - prev_pos_;
            prev_pos_ = at;
            if (offset > 5) {
                prev_mask_ = 0;
            } else {
                for (std::uint32_t i = 0; i < offset; ++i) {
                    prev_mask_ &= 0x77;
                    prev_mask_ <<= 1;
                }
            }
            std::uint8_t b = buf[pos + 4];
            if (is_ms_byte(b) && kAllowed[(prev_mask_ >> 1) & 0x7] && (prev_mask_ >> 1) < 0x10) {
                std::uint32_t src = (std::uint32_t{b} << 24) | (std::uint32_t{buf[pos + 3]} << 16) |
                                    (std::uint32_t{buf[pos + 2]} << 8) | buf[pos + 1];
                std::uint32_t dest = 0;
                for (;;) {
                    dest = encoding_ ? src + (at + 5) : src - (at + 5);
                    if (prev_mask_ == 0) {
                        break;
                    }
                    const std::uint32_t i = kBitNumber[prev_mask_ >> 1];
                    b = static_cast<std::uint8_t>(dest >> (24 - i * 8));
                    if (!is_ms_byte(b)) {
                        break;
                    }
                    src = dest ^ ((1u << (32 - i * 8)) - 1);
                }
                buf[pos + 4] = static_cast<std::uint8_t>(~(((dest >> 24) & 1) - 1));
                buf[pos + 3] = static_cast<std::uint8_t>(dest >> 16);
                buf[pos + 2] = static_cast<std::uint8_t>(dest >> 8);
                buf[pos + 1] = static_cast<std::uint8_t>(dest);
                pos += 5;
                prev_mask_ = 0;
            } else {
                ++pos;
                prev_mask_ |= 1;
                if (is_ms_byte(b)) {
                    prev_mask_ |= 0x10;
                }
            }
            if (pos > limit) {
                return pos;
            }
        }
    }

  private:
    bool encoding_;
    std::uint32_t prev_mask_ = 0;
    std::uint32_t prev_pos_ = static_cast<std::uint32_t>(-5);
};

} // namespace

void x86_decode(std::span<std::uint8_t> buffer) {
    (void)X86Converter(false).convert(buffer.data(), buffer.size(), 0);
}

void x86_encode(std::span<std::uint8_t> buffer) {
    (void)X86Converter(true).convert(buffer.data(), buffer.size(), 0);
}

// --------------------------------------------------------------------------------------------- ".nz2"

std::expected<Bytes, ContainerError> decode_nz2(ByteView bytes) {
    auto declared = check_head(bytes, kNz2MagicBytes, kNz2HeaderLen, 9);
    if (!declared) {
        return std::unexpected(declared.error());
    }
    const std::uint8_t props = bytes[4];
    if (props >= kLzmaPropsLimit) {
        return std::unexpected(lzma_failure(fmt::format("invalid properties byte {}", props)));
    }
    // A dictionary larger than the whole output can never be used, and the header's value is the sender's
    // to choose: keep it within the output's size (and so within the size cap).
    std::uint32_t dict = std::max(load_u32(bytes, 5), kLzmaMinDict);
    dict = std::min(dict, std::max(*declared, kLzmaMinDict));

    lzma_options_lzma options{};
    options.dict_size = dict;
    options.lc = props % 9;
    options.lp = (props / 9) % 5;
    options.pb = props / 45;
    if (options.lc + options.lp > LZMA_LCLP_MAX) {
        // Valid for LZMA, but beyond what liblzma decodes; encoders use lc + lp <= 4 in practice.
        return std::unexpected(
            lzma_failure(fmt::format("unsupported properties lc={} lp={} pb={} (lc + lp above {})",
                                     options.lc, options.lp, options.pb, LZMA_LCLP_MAX)));
    }
    // Decoded as a stream of unknown length that is read only until the declared size is out: liblzma's
    // known-size mode would also demand that the stream end exactly there, and archives may carry an end
    // marker after the data.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    LzmaStream s;
    if (lzma_ret ret = lzma_raw_decoder(&s.strm, filters); ret != LZMA_OK) {
        return std::unexpected(lzma_failure(lzma_message(ret)));
    }
    s.strm.next_in = bytes.data() + kNz2HeaderLen;
    s.strm.avail_in = bytes.size() - kNz2HeaderLen;
    Sink sink(*declared);
    X86Converter filter(false);
    std::size_t filtered = 0;
    while (sink.total() < *declared) {
        const std::span<std::uint8_t> room = sink.room(*declared - sink.total());
        s.strm.next_out = room.data();
        s.strm.avail_out = room.size();
        const lzma_ret ret = lzma_code(&s.strm, LZMA_RUN);
        const std::size_t filled = room.size() - s.strm.avail_out;
        (void)sink.filled(filled);
        // Filtered piece by piece while the fresh output is still in the cache.
        filtered += filter.convert(sink.data() + filtered, sink.total() - filtered,
                                   static_cast<std::uint32_t>(filtered));
        if (ret == LZMA_STREAM_END) {
            if (sink.total() != *declared) {
                return std::unexpected(
                    lzma_failure(fmt::format("stream ended after {} of {} bytes", sink.total(), *declared)));
            }
            break;
        }
        if (ret != LZMA_OK) {
            return std::unexpected(lzma_failure(lzma_message(ret)));
        }
        if (filled == 0 && s.strm.avail_in == 0) {
            return std::unexpected(lzma_failure(lzma_message(LZMA_BUF_ERROR)));
        }
    }
    return sink.take();
}

std::optional<Bytes> encode_nz2(ByteView bytes, const Nz2Options& options) {
    if (bytes.size() > kSizeCap || options.lc > 8 || options.lp > 4 || options.pb > 4) {
        return std::nullopt;
    }
    Bytes filtered(bytes.begin(), bytes.end());
    x86_encode(filtered);

    lzma_options_lzma lz{};
    if (lzma_lzma_preset(&lz, options.preset)) {
        return std::nullopt;
    }
    lz.lc = options.lc;
    lz.lp = options.lp;
    lz.pb = options.pb;
    lz.dict_size = options.dict_size;
    lz.ext_flags = options.end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};

    Bytes out;
    out.insert(out.end(), kNz2MagicBytes.begin(), kNz2MagicBytes.end());
    out.push_back(static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc));
    store_u32(out, options.dict_size);
    store_u32(out, static_cast<std::uint32_t>(bytes.size()));
    const std::size_t bound = lzma_stream_buffer_bound(filtered.size());
    out.resize(kNz2HeaderLen + bound);
    std::size_t out_pos = kNz2HeaderLen;
    if (lzma_raw_buffer_encode(filters, nullptr, filtered.data(), filtered.size(), out.data(), &out_pos,
                               out.size()) != LZMA_OK) {
        return std::nullopt;
    }
    out.resize(out_pos);
    return out;
}

} // namespace tovrin_net::store
