// Decoding of answer bodies to text by the character set the answer declares: the WHATWG encoding labels,
// byte-order marks, and U+FFFD for every byte sequence that is not valid in the encoding. A body never fails
// to decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin_net::http {

// The WHATWG name of the encoding a label stands for ("latin1" -> "windows-1252"), label compared ignoring
// ASCII case and surrounding ASCII white space; nothing for an unknown label.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// The "charset" parameter of a Content-Type value, unquoted; nothing when there is none.
[[nodiscard]] std::optional<std::string> charset_parameter(std::string_view content_type);

// The bytes as UTF-8 text: a byte-order mark (UTF-8, UTF-16BE, UTF-16LE) decides and is dropped; else the
// encoding of the Content-Type's charset label; else UTF-8.
[[nodiscard]] std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The bytes decoded from the named WHATWG encoding (as `encoding_for_label` gives it), without BOM sniffing.
[[nodiscard]] std::string decode_as(std::string_view bytes, std::string_view encoding);

} // namespace tovrin_net::http
