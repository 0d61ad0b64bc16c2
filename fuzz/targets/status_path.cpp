// Fuzz target: the job-identifier path segment and the query string of a
// status request. The input is the segment, a newline, then the query.
//
// Properties: an accepted identifier is the one its hexadecimal digits spell
// (in any of the accepted forms, after percent-decoding), prints as 36
// lower-case characters and reads back the same; the query's flags agree with
// Boost.URL's reading of the same query (form decoding), an accepted query
// sets each known flag to the value given and a refused one has a known key
// twice or a value other than "true" or "false".

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/uuid.hpp"
#include "ostrel/server/api/handler_support.hpp"
#include "ostrel/server/api/proof.hpp"
#include "support.hpp"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The 32 digits an identifier text spells, or empty when it is none of the
// accepted forms: hyphenated, simple, braced or URN (prefix all lower or all
// upper case), digits in either case.
std::string uuid_digits(std::string_view text) {
  if (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen != (text[i] == '-')) return {};
      if (!hyphen) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return {};
  }
  for (const char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  return lower(digits);
}

void check_job_id(std::string_view segment) {
  const std::string decoded = ostrel::server::percent_decode(segment, false);
  const auto id = ostrel::server::read_job_id(segment);
  const std::string expected = uuid_digits(decoded);
  if (!id) {
    FUZZ_CHECK(expected.empty(), "refused a valid identifier: " + decoded);
    FUZZ_CHECK(id.error().status == 400 && id.error().body.starts_with("Invalid URL: "),
               id.error().body);
    return;
  }
  FUZZ_CHECK(!expected.empty(), "accepted an identifier of no accepted form: " + decoded);
  ostrel::fuzz::note_accepted();
  const std::string text = id->to_string();
  FUZZ_CHECK(text.size() == 36, text);
  std::string digits;
  for (const char c : text)
    if (c != '-') digits += c;
  FUZZ_CHECK(digits == expected, "identifier " + text + " read from " + decoded);
  const auto again = ostrel::Uuid::parse(text);
  FUZZ_CHECK(again && *again == *id, "printed identifier reads back differently: " + text);
}

void check_query(std::string_view query) {
  const auto flags = ostrel::server::parse_status_query(query);
  // Boost.URL 1.81's parse_query runs strlen over its argument (reading past
  // the end of a view that is not NUL-terminated), so it gets a terminated
  // copy, and a query with a NUL byte (which it refuses anyway) is not
  // compared. It also refuses invalid escapes, which the service keeps.
  const std::string copy(query);
  if (copy.find('\0') != std::string::npos) return;
  const auto params = boost::urls::parse_query(boost::core::string_view(copy.data(), copy.size()));
  if (!params) return;
  static constexpr std::string_view kKeys[] = {"include_files", "include_verification_key",
                                               "include_input", "wait_secs"};
  const boost::urls::encoding_opts form(true);  // '+' is a space
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& param : *params) {
    const std::string key = param.key.decode(form);
    for (const std::string_view known : kKeys) {
      if (key == known) seen[key].push_back(param.has_value ? param.value.decode(form) : "");
    }
  }
  // wait_secs: a whole number of seconds from 0 to 60, in decimal digits.
  const auto seconds = [](const std::string& text) -> std::optional<unsigned> {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 60) return std::nullopt;
    }
    return value;
  };
  bool valid = true;
  for (const auto& [key, values] : seen) {
    if (values.size() != 1) {
      valid = false;
    } else if (key == "wait_secs") {
      if (!seconds(values[0])) valid = false;
    } else if (values[0] != "true" && values[0] != "false") {
      valid = false;
    }
  }
  FUZZ_CHECK(flags.has_value() == valid,
             "query " + std::string(query) + " accepted: " + std::to_string(flags.has_value()));
  if (!flags) return;
  const auto flag = [&](std::string_view key) {
    const auto it = seen.find(std::string(key));
    return it != seen.end() && it->second[0] == "true";
  };
  FUZZ_CHECK(flags->include_files == flag(kKeys[0]), "include_files");
  FUZZ_CHECK(flags->include_verification_key == flag(kKeys[1]), "include_verification_key");
  FUZZ_CHECK(flags->include_input == flag(kKeys[2]), "include_input");
  const auto wait = seen.find("wait_secs");
  FUZZ_CHECK(flags->wait_secs == (wait == seen.end() ? 0u : *seconds(wait->second[0])),
             "wait_secs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ostrel::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  check_job_id(input.substr(0, newline));
  if (newline != std::string_view::npos) check_query(input.substr(newline + 1));
  return 0;
}
