// The two packed formats: the "__ZN" content container (zlib) and the ".nz2" client archive (raw LZMA with
// the x86 branch filter), with their writers for tests and fixtures.
#include "net/store/formats.hpp"

#include "core/hash/adler32.hpp"

#include <fmt/format.h>
#include <lzma.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace tovrin_net::store {

namespace hash = tovrin_core::hash;

namespace {

constexpr std::array<std::uint8_t, 4> kContainerMagicBytes{0x5F, 0x5F, 0x5A, 0x4E};
constexpr std::array<std::uint8_t, 4> kNz2MagicBytes{0x5F, 0x32, 0x5A, 0x4E};
// Output grows in steps of this size, so that a large declared size costs nothing until data arrives.
constexpr std::size_t kGrowStep = std::size_t{1} << 20;

std::uint32_t load_u32(ByteView b, std::size_t pos) {
    return std::uint32_t{b[pos]} | (std::uint32_t{b[pos + 1]} << 8) | (std::uint32_t{b[pos + 2]} << 16) |
           (std::uint32_t{b[pos + 3]} << 24);
}

void store_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

std::array<std::uint8_t, 4> first_four(ByteView b) {
    return {b[0], b[1], b[2], b[3]};
}

// The checks both containers start with: length, magic, length again, declared size within the cap.
std::expected<std::uint32_t, ContainerError> check_head(ByteView bytes,
                                                        const std::array<std::uint8_t, 4>& magic,
                                                        std::size_t header_len, std::size_t size_at) {
    if (bytes.size() < 4) {
        return std::unexpected(ContainerError::Short{bytes.size()});
    }
    if (first_four(bytes) != magic) {
        return std::unexpected(ContainerError::Magic{first_four(bytes), magic});
    }
    if (bytes.size() < header_len) {
        return std::unexpected(ContainerError::Short{bytes.size()});
    }
    const std::uint32_t declared = load_u32(bytes, size_at);
    if (declared > kSizeCap) {
        return std::unexpected(ContainerError::TooLarge{declared});
    }
    return declared;
}

// Large outputs are written once from start to end into fresh memory; with 4 KiB pages that costs one
// page fault per page, which is a good part of the unpacking time in a virtual machine. Where the kernel
// offers transparent huge pages on request, ask for them for the aligned middle of the buffer.
void prefer_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (size < 2 * kHuge) {
        return;
    }
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

// The whole output in one buffer, reserved at the declared size and grown in steps as data arrives.
class Sink final : public ContainerUnpacker::Window {
  public:
    Sink() = default;
    explicit Sink(std::uint32_t declared) { expect(declared); }

    void expect(std::uint32_t declared) override {
        out_.reserve(declared);
        prefer_huge_pages(out_.data(), out_.capacity());
    }

    // What was grown and is not filled yet. The buffer grows by `most` at the most, and callers ask for no
    // more than is left of the declared size, so the room never reaches past it.
    std::span<std::uint8_t> room(std::size_t most) override {
        if (written_ == out_.size()) {
            out_.resize(out_.size() + std::min(most, kGrowStep));
        }
        return {out_.data() + written_, out_.size() - written_};
    }

    bool filled(std::size_t n) override {
        written_ += n;
        return true;
    }

    [[nodiscard]] std::uint8_t* data() { return out_.data(); }
    [[nodiscard]] std::size_t total() const { return written_; }

    Bytes take() {
        out_.resize(written_);
        return std::move(out_);
    }

  private:
    Bytes out_;
    std::size_t written_ = 0;
};

// Hands the output out in pieces of kUnpackPiece bytes through one buffer, taken on first use.
class PieceWindow final : public ContainerUnpacker::Window {
  public:
    explicit PieceWindow(ContainerUnpacker::Output out) : out_(std::move(out)) {}

    // A full buffer is handed out at once, so there is always room here.
    std::span<std::uint8_t> room(std::size_t most) override {
        if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kUnpackPiece);
        }
        return {buffer_.get() + used_, std::min(most, kUnpackPiece - used_)};
    }

    bool filled(std::size_t n) override {
        used_ += n;
        return used_ < kUnpackPiece || hand_out();
    }

    bool complete() override { return used_ == 0 || hand_out(); }

  private:
    bool hand_out() {
        const ByteView piece(buffer_.get(), used_);
        used_ = 0;
        return out_(piece);
    }

    ContainerUnpacker::Output out_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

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

ContainerError zlib_failure(const z_stream& strm, int ret) {
    return ContainerError::Corrupt{strm.msg != nullptr ? strm.msg : zError(ret)};
}

} // namespace

// ------------------------------------------------------------------------------------------- "__ZN"

struct ContainerUnpacker::State {
    explicit State(Window& w) : window(&w) {}
    explicit State(Output out) : own(std::in_place, std::move(out)), window(&*own) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { end_zlib(); }

    std::expected<void, ContainerError> fail(ContainerError error) {
        end_zlib();
        failed = std::move(error);
        return std::unexpected(*failed);
    }

    std::expected<void, ContainerError> stop() {
        end_zlib();
        halted = true;
        return held();
    }

    // The final outcome so far: the stop or the error that ended the unpacking, else success.
    [[nodiscard]] std::expected<void, ContainerError> held() const {
        if (halted) {
            return std::unexpected(ContainerError::Corrupt{"stopped"});
        }
        if (failed) {
            return std::unexpected(*failed);
        }
        return {};
    }

    void end_zlib() {
        if (live) {
            inflateEnd(&strm);
            live = false;
        }
    }

    // Adds bytes to the head; once it is whole and checks, starts the zlib stream. `piece` loses what the
    // head took.
    std::expected<void, ContainerError> take_head(ByteView& piece) {
        const std::size_t n = std::min(piece.size(), head.size() - head_len);
        std::copy_n(piece.begin(), n, head.begin() + static_cast<std::ptrdiff_t>(head_len));
        head_len += n;
        piece = piece.subspan(n);
        auto checked =
            check_head(ByteView(head.data(), head_len), kContainerMagicBytes, kContainerHeaderLen, 4);
        if (!checked) {
            // Too short only for now: finish tells whether more came.
            return checked.error().is<ContainerError::Short>() ? std::expected<void, ContainerError>{}
                                                               : fail(checked.error());
        }
        if (int ret = inflateInit(&strm); ret != Z_OK) {
            return fail(zlib_failure(strm, ret));
        }
        // zlib still reads the stream's check, but the unpacker computes and compares it, faster.
        if (int ret = inflateValidate(&strm, 0); ret != Z_OK) {
            return fail(zlib_failure(strm, ret));
        }
        live = true;
        declared = *checked;
        window->expect(*checked);
        return {};
    }

    // Inflates all of `piece`, until zlib can make no progress without more input.
    std::expected<void, ContainerError> inflate_piece(ByteView piece) {
        const std::uint8_t* next = piece.data();
        std::size_t left = piece.size();
        for (;;) {
            if (strm.avail_in == 0 && left > 0) {
                const auto n = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
                strm.next_in = const_cast<Bytef*>(next);
                strm.avail_in = n;
                next += n;
                left -= n;
            }
            // Past the declared size there is room for one byte more: enough to know that the sizes
            // disagree, without keeping any of the excess.
            const bool within = total < *declared;
            const std::span<std::uint8_t> room =
                within ? window->room(*declared - total) : std::span(&spare, 1);
            const auto offered = static_cast<uInt>(std::min<std::size_t>(room.size(), UINT_MAX));
            strm.next_out = room.data();
            strm.avail_out = offered;
            const Bytef* const read_from = strm.next_in;
            const int ret = inflate(&strm, Z_NO_FLUSH);
            keep_last_read(read_from, strm.next_in);
            const std::size_t produced = offered - strm.avail_out;
            if (within) {
                check = hash::adler32(check, room.first(produced));
            }
            total += produced;
            if (within && produced > 0 && !window->filled(produced)) {
                return stop();
            }
            if (total > *declared) {
                return fail(ContainerError::SizeMismatch{total, *declared});
            }
            if (ret == Z_STREAM_END) {
                ended = true;
                end_zlib();
                // The stream ends with its check, the Adler-32 of the unpacked bytes, most significant first.
                const std::uint32_t stated = (std::uint32_t{last_read[0]} << 24) |
                                             (std::uint32_t{last_read[1]} << 16) |
                                             (std::uint32_t{last_read[2]} << 8) | last_read[3];
                if (stated != check) {
                    return fail(ContainerError::Corrupt{"incorrect data check"});
                }
                if (total != *declared) {
                    return fail(ContainerError::SizeMismatch{total, *declared});
                }
                return window->complete() ? std::expected<void, ContainerError>{} : stop();
            }
            if (ret == Z_BUF_ERROR) {
                // Output room was offered, so no progress means the input ran out: the rest comes with the
                // next piece, or finish finds the stream cut short.
                return {};
            }
            if (ret != Z_OK) {
                return fail(zlib_failure(strm, ret));
            }
        }
    }

    // Keeps the last four bytes zlib has read, across pieces: at the stream's end, its check.
    void keep_last_read(const Bytef* from, const Bytef* to) {
        const auto n = static_cast<std::size_t>(to - from);
        if (n >= last_read.size()) {
            std::copy(to - last_read.size(), to, last_read.begin());
            return;
        }
        std::copy(last_read.begin() + static_cast<std::ptrdiff_t>(n), last_read.end(), last_read.begin());
        std::copy(from, to, last_read.end() - static_cast<std::ptrdiff_t>(n));
    }

    std::optional<PieceWindow> own;
    Window* window;
    z_stream strm{};
    std::uint32_t check = hash::kAdler32Start;
    std::array<std::uint8_t, 4> last_read{};
    bool live = false;
    std::array<std::uint8_t, kContainerHeaderLen> head{};
    std::size_t head_len = 0;
    std::optional<std::uint32_t> declared;
    std::size_t total = 0;
    std::uint8_t spare = 0;
    bool ended = false;
    bool halted = false;
    std::optional<ContainerError> failed;
};

ContainerUnpacker::ContainerUnpacker(Output out) : state_(std::make_unique<State>(std::move(out))) {}
ContainerUnpacker::ContainerUnpacker(Window& window) : state_(std::make_unique<State>(window)) {}
ContainerUnpacker::~ContainerUnpacker() = default;
ContainerUnpacker::ContainerUnpacker(ContainerUnpacker&&) noexcept = default;
ContainerUnpacker& ContainerUnpacker::operator=(ContainerUnpacker&&) noexcept = default;

std::expected<void, ContainerError> ContainerUnpacker::feed(ByteView piece) {
    State& s = *state_;
    if (auto held = s.held(); !held || s.ended) {
        // After the end of the zlib stream nothing more is read.
        return held;
    }
    if (!s.declared) {
        if (auto head = s.take_head(piece); !head || !s.declared) {
            return head;
        }
    }
    return s.inflate_piece(piece);
}

std::expected<void, ContainerError> ContainerUnpacker::finish() {
    State& s = *state_;
    if (auto held = s.held(); !held) {
        return held;
    }
    if (!s.declared) {
        // The head's checks passed as far as it came (the magic, when 4 bytes came).
        return s.fail(ContainerError::Short{s.head_len});
    }
    if (!s.ended) {
        return s.fail(ContainerError::Corrupt{"unexpected end of zlib stream"});
    }
    return {};
}

std::optional<std::uint32_t> ContainerUnpacker::declared() const {
    return state_->declared;
}

bool ContainerUnpacker::stopped() const {
    return state_->halted;
}

std::expected<Bytes, ContainerError> unpack_container(ByteView bytes) {
    // The output goes straight into the one buffer that is returned.
    Sink sink;
    ContainerUnpacker unpacker(sink);
    if (auto fed = unpacker.feed(bytes); !fed) {
        return std::unexpected(fed.error());
    }
    if (auto done = unpacker.finish(); !done) {
        return std::unexpected(done.error());
    }
    return sink.take();
}

Bytes pack_container(ByteView bytes, int level) {
    uLongf bound = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out;
    out.reserve(kContainerHeaderLen + bound);
    out.insert(out.end(), kContainerMagicBytes.begin(), kContainerMagicBytes.end());
    store_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.resize(kContainerHeaderLen + bound);
    if (compress2(out.data() + kContainerHeaderLen, &bound, bytes.data(), static_cast<uLong>(bytes.size()),
                  level) != Z_OK) {
        return {};
    }
    out.resize(kContainerHeaderLen + bound);
    return out;
}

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
