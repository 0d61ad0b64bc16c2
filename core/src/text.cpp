/*
 * Validates, repairs, escapes, trims and lower-cases UTF-8 text. The functions that read text take
 * one sequence at a time from decode_one and then step over the bytes it reports: `length` for a
 * good sequence, `bad` for an ill-formed one. They differ in what ill-formed bytes become:
 * from_utf8_lossy and code_points put U+FFFD, debug_quoted shows hex, to_lower_unicode copies them
 * unchanged, and trim_unicode_whitespace stops at them.
 */
#include "ostrel/core/text.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <optional>

namespace ostrel::core {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; 0 when the sequence at the start is ill-formed
  std::size_t bad;     // length of the maximal ill-formed prefix when length == 0
};

// Decodes one UTF-8 sequence at the start of `s` (which must not be empty),
// following the Unicode rules for maximal subparts of ill-formed sequences.
Decoded decode_one(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t need;
  char32_t cp;
  // Bounds for the second byte. The narrower ones set below shut out overlong forms after E0 and
  // F0, surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can't start a sequence, so one byte is
    // rejected by itself.
    return {0, 0, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {0, 0, i};
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte isn't counted, as it may start a sequence of its own: E2 82 41 gives bad
    // = 2, and the 41 is then read as the letter A.
    if (b < lo || b > hi) return {0, 0, i};
    lo = 0x80;
    hi = 0xBF;
    // Each byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, 0};
}

bool is_printable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // Invisible format characters, such as zero-width spaces and direction marks, count as
  // unprintable so that escaped output reveals them.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
  // The mask drops the lowest bit, so both U+FFFE and U+FFFF match, as do the last two code points
  // of the higher planes.
  if ((c & 0xFFFE) == 0xFFFE) return false;                        // non-characters
  return true;
}

void append_escaped(std::string& out, char32_t c, char32_t quote) {
  switch (c) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c == quote) {
    out += '\\';
    out += static_cast<char>(c);
  } else if (!is_printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

// A locale of its own keeps the letter test and case mapping independent of what setlocale has
// chosen. It is created once and kept for the life of the process.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Expects a Unicode scalar value, as decode_one yields, and doesn't check for it. The size follows
// from the value: 0x7F takes one byte, 0x80 two, 0x800 three and 0x10000 four.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_utf8(std::string_view bytes) noexcept {
  return !first_invalid_utf8(bytes).has_value();
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(at));
    if (d.length == 0) return at;
    at += d.length;
  }
  return std::nullopt;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.length == 0) {
      // One U+FFFD stands for the whole ill-formed prefix, so E2 82 41 becomes a single
      // replacement character followed by A.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(d.bad);
    } else {
      out.append(bytes.substr(0, d.length));
      bytes.remove_prefix(d.length);
    }
  }
  return out;
}

// Tabs and line breaks are control characters too, so the result stays on one line. Ill-formed
// bytes have already become U+FFFD in code_points.
std::string displayable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char32_t c : code_points(bytes)) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    append_utf8(out, control ? U'\uFFFD' : c);
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.length == 0) {
      out += U'\uFFFD';
      bytes.remove_prefix(d.bad);
    } else {
      out += d.code_point;
      bytes.remove_prefix(d.length);
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.length == 0) {
      for (std::size_t i = 0; i < d.bad; ++i)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      text.remove_prefix(d.bad);
    } else {
      append_escaped(out, d.code_point, U'"');
      text.remove_prefix(d.length);
    }
  }
  out += '"';
  return out;
}

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, U'\'');
  out += '\'';
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // Leading: decode forward.
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode_one(text.substr(start));
    // The sequence must reach exactly to the end; otherwise the tail is ill-formed and trimming
    // stops. For a followed by C2 A0, the step back lands on C2, decoding gives the two-byte
    // no-break space, and both bytes go.
    if (d.length != text.size() - start || !is_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string_view whole = text;
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.length == 0) {
      out.append(text.substr(0, d.bad));
      text.remove_prefix(d.bad);
      continue;
    }
    const char32_t c = d.code_point;
    text.remove_prefix(d.length);
    // towlower_l maps one character to one, so this two-character result is written by hand. It
    // grows from two bytes to three, which is why the reserved size is only an estimate.
    if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i + COMBINING DOT ABOVE
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      // Final sigma: a capital sigma that ends a word lower-cases to ς.
      const bool preceded_by_letter = out.size() > 0 && whole.size() > text.size() + d.length;
      bool followed_by_letter = false;
      if (!text.empty()) {
        const Decoded next = decode_one(text);
        followed_by_letter =
            next.length != 0 && iswalpha_l(static_cast<wint_t>(next.code_point), utf8_locale());
      }
      append_utf8(out, preceded_by_letter && !followed_by_letter ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
    }
  }
  return out;
}

}  // namespace ostrel::core
