// The readers of the arguments the front end sends: any text parses or fails cleanly; every reader gives
// the same answer (record or message) for a value parsed into either JSON kind; and what a reader accepts,
// written back as JSON, reads back to the same record.
#include "launcher/dto/dto.hpp"

#include <cstdlib>
#include <string_view>

namespace dto = tovrin_launcher::dto;

namespace {

// The reader over both JSON kinds agrees; returns what the ordered kind gave.
template <class Read> auto read_both(const dto::Json& ordered, const nlohmann::json& plain, Read read) {
    auto first = read(ordered);
    if (read(plain) != first || (!first && first.error().empty())) {
        std::abort();
    }
    return first;
}

// Written back and read again, an accepted record is the same record.
template <class Record, class Read>
void round_trip(const Record& record, const dto::Json& written, Read read) {
    const auto again = dto::parse_json_unique(dto::dump(written));
    if (!again || read(*again) != record) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = dto::parse_json_unique(text);
    if (!parsed) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    // No member is named twice, so the plain kind (which would keep the last) holds the same value.
    const auto plain = nlohmann::json::parse(text, nullptr, false);
    if (plain.is_discarded()) {
        std::abort();
    }

    const auto settings = read_both(*parsed, plain, [](const auto& v) { return dto::read_settings_arg(v); });
    if (settings) {
        round_trip(*settings, dto::Json(*settings), [](const auto& v) { return dto::read_settings_arg(v); });
    }
    const auto window = read_both(*parsed, plain, [](const auto& v) { return dto::read_window_arg(v); });
    if (window) {
        round_trip(*window, dto::Json(*window), [](const auto& v) { return dto::read_window_arg(v); });
    }
    const auto profiles = read_both(*parsed, plain, [](const auto& v) { return dto::read_profiles_arg(v); });
    if (profiles) {
        round_trip(*profiles, dto::serialize_profiles(*profiles),
                   [](const auto& v) { return dto::read_profiles_arg(v); });
    }
    (void)read_both(*parsed, plain, [](const auto& v) { return dto::read_scope_content(v); });
    const auto option = read_both(*parsed, plain, [](const auto& v) { return dto::read_game_option(v); });
    if (option) {
        round_trip(*option, dto::Json(*option), [](const auto& v) { return dto::read_game_option(v); });
    }
    const auto options = read_both(*parsed, plain, [](const auto& v) { return dto::read_game_options(v); });
    if (options) {
        round_trip(*options, dto::Json(*options), [](const auto& v) { return dto::read_game_options(v); });
    }
    return 0;
}
