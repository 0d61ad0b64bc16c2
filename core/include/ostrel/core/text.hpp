#pragma once
// Text helpers shared by the components: UTF-8 checks, lossy decoding,
// debug-style quoting and Unicode white space and case rules.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

// The offset of the first byte of `bytes` that does not start a well-formed
// UTF-8 sequence, or nullopt when all of `bytes` is well-formed.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) noexcept;

// `bytes` decoded as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD REPLACEMENT CHARACTER.
[[nodiscard]] std::string from_utf8_lossy(std::string_view bytes);

// `bytes` as text fit to show: like from_utf8_lossy, and each control
// character (U+0000-U+001F, U+007F-U+009F) replaced by U+FFFD as well.
[[nodiscard]] std::string displayable(std::string_view bytes);

// The code points of `bytes` decoded as UTF-8, each maximal ill-formed
// subsequence read as U+FFFD REPLACEMENT CHARACTER.
[[nodiscard]] std::u32string code_points(std::string_view bytes);

// `text` in double quotes with backslash escapes for quotes, backslashes,
// control and other non-printable characters (\n, \t, \r, \0, \u{..}); bytes
// that are not UTF-8 are shown as \xNN.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// One code point in single quotes with the same escapes.
[[nodiscard]] std::string debug_char(char32_t c);

// `text` without Unicode white space (the White_Space property) at either end.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// `text` lower-cased with the full Unicode mapping (invalid UTF-8 is kept as is).
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace ostrel::core
