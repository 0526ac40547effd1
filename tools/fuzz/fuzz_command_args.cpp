// The readers of the arguments the front end sends: any text parses or fails cleanly; every reader gives
// the same answer (record or message) for a value parsed into either JSON kind; and what a reader accepts,
// written back as JSON, reads back to the same record.
#include "launcher/dto/dto.hpp"

#include <cstdlib>
#include <string_view>

namespace dto = tovrin_launcher::dto;

namespace {

// The reader gives one answer over both JSON kinds; what it accepts, written back as JSON, reads back to the
// same record.
template <class Write, class Read>
void check(const dto::Json& ordered, const nlohmann::json& plain, Write write, Read read) {
    const auto record = read(ordered);
    if (read(plain) != record || (!record && record.error().empty())) {
        std::abort();
    }
    if (record) {
        const auto again = dto::parse_json_unique(dto::dump(write(*record)));
        if (!again || read(*again) != record) {
            std::abort();
        }
    }
}

const auto as_json = [](const auto& record) { return dto::Json(record); };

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

    check(*parsed, plain, as_json, [](const auto& v) { return dto::read_settings_arg(v); });
    check(*parsed, plain, as_json, [](const auto& v) { return dto::read_window_arg(v); });
    check(*parsed, plain, dto::serialize_profiles, [](const auto& v) { return dto::read_profiles_arg(v); });
    check(*parsed, plain, as_json, [](const auto& v) { return dto::read_game_option(v); });
    check(*parsed, plain, as_json, [](const auto& v) { return dto::read_game_options(v); });
    check(*parsed, plain, as_json, [](const auto& v) { return dto::read_scope_content(v); });
    return 0;
}
