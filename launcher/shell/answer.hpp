// One command answer as the JSON the page side (and the headless back end's output) reads:
// {"ok":VALUE}, {"err":{"kind":...,"message":...}} or {"rejected":TEXT}.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::shell {

[[nodiscard]] commands::Json answer_json(const commands::Answer& answer);

} // namespace tovrin_launcher::shell
