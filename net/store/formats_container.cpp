// The "__ZN" content container: a zlib stream behind an 8-byte head, unpacked whole or piece by piece, and
// its writer for tests and fixtures.
#include "net/store/formats_shared.hpp"

#include "core/hash/adler32.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

namespace tovrin_net::store {

namespace hash = tovrin_core::hash;
using detail::check_head;
using detail::Sink;
using detail::store_u32;

namespace {

constexpr std::array<std::uint8_t, 4> kContainerMagicBytes{0x5F, 0x5F, 0x5A, 0x4E};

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

} // namespace tovrin_net::store
