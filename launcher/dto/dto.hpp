// The records that cross to the front end and everything that handles them, in one include: the records
// with their member and enum tables (records.hpp), their JSON form (json.hpp), the readers of what the front
// end sends (readers.hpp), the download counters (counters.hpp) and the sending of events (event_sink.hpp).
//
//   std::string out;
//   dto::serialize_prep(prep, out);                     // {"env":"production","stage":"connecting",...}
//   auto settings = dto::read_settings_arg(args.at("settings"));   // or the reader's message
//   if (auto sent = dto::emit_notice(sink, notice); !sent) log "notice not delivered"
#pragma once

#include "launcher/dto/counters.hpp"
#include "launcher/dto/event_sink.hpp"
#include "launcher/dto/json.hpp"
#include "launcher/dto/readers.hpp"
#include "launcher/dto/records.hpp"
