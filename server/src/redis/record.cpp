/*
 * Converts a JobRecord to and from the texts of a Redis hash, driven by one constant table of
 * name, encode and decode entries. encode_record walks the table and drops absent values;
 * decode_record walks it with values matched purely by position, so the caller must supply them in
 * table order. Times go through time_key and parse_time_key. The decoders share the record being
 * filled: "r.input" creates its result, and the later result entries fill that or do nothing.
 */
#include "redis/record.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace ostrel::server::redis {

namespace {

// Inverts phase_name by comparing the text with the name of each listed phase. A phase left out of
// this list would still be written, but its record would then fail to decode.
std::optional<JobPhase> parse_phase(std::string_view name) {
  for (const JobPhase p : {JobPhase::kPending, JobPhase::kWitness, JobPhase::kProving,
                           JobPhase::kVerifying, JobPhase::kCompleted, JobPhase::kFailed}) {
    if (phase_name(p) == name) return p;
  }
  return std::nullopt;
}

FieldValue time_text(const std::optional<UtcTime>& t) {
  return t ? FieldValue(time_key(*t)) : std::nullopt;
}

// A time that must be present and readable.
bool required_time(const FieldValue& value, UtcTime& out) {
  const auto t = value ? parse_time_key(*value) : std::nullopt;
  // On failure `out` keeps its old value; the false returned makes decode_record reject the whole
  // record.
  if (t) out = *t;
  return t.has_value();
}

// A time that may be absent (an unreadable one counts as absent).
std::optional<UtcTime> optional_time(const FieldValue& value) {
  return value ? parse_time_key(*value) : std::nullopt;
}

// A path of the result: set once "r.input" has made the result.
template <std::filesystem::path JobResult::*member>
constexpr RecordField result_path(std::string_view name) {
  // The member pointer is a template argument, so the lambdas capture nothing and can convert to
  // the plain function pointers RecordField holds.
  return {name,
          [](const JobRecord& r) -> FieldValue {
            // An empty path in an existing result is written as an empty text; nullopt means there
            // is no result at all.
            return r.result ? FieldValue((*r.result).*member) : std::nullopt;
          },
          [](const FieldValue& v, JobRecord& r) {
            if (r.result) (*r.result).*member = std::filesystem::path(v.value_or(""));
            return true;
          }};
}

// Order matters: decoding goes by position, "r.input" must precede the other result fields, and
// those stay together at the end for result_fields.
constexpr std::array<RecordField, 15> kFields = {{
    {"id", [](const JobRecord& r) -> FieldValue { return r.id.to_string(); },
     [](const FieldValue& v, JobRecord& r) {
       if (!v) return false;
       const auto id = ostrel::Uuid::parse(*v);
       if (id) r.id = *id;
       return id.has_value();
     }},
    {"phase", [](const JobRecord& r) -> FieldValue { return std::string(phase_name(r.phase)); },
     [](const FieldValue& v, JobRecord& r) {
       const auto phase = v ? parse_phase(*v) : std::nullopt;
       if (phase) r.phase = *phase;
       return phase.has_value();
     }},
    {"created", [](const JobRecord& r) -> FieldValue { return time_key(r.created_at); },
     [](const FieldValue& v, JobRecord& r) {
       return required_time(v, r.created_at);
     }},
    {"updated", [](const JobRecord& r) -> FieldValue { return time_key(r.updated_at); },
     [](const FieldValue& v, JobRecord& r) {
       return required_time(v, r.updated_at);
     }},
    {"error", [](const JobRecord& r) -> FieldValue { return r.error; },
     [](const FieldValue& v, JobRecord& r) {
       r.error = v;
       return true;
     }},
    {"expires", [](const JobRecord& r) -> FieldValue { return time_key(r.expires_at); },
     [](const FieldValue& v, JobRecord& r) {
       return required_time(v, r.expires_at);
     }},
    {"started", [](const JobRecord& r) { return time_text(r.started_at); },
     [](const FieldValue& v, JobRecord& r) {
       r.started_at = optional_time(v);
       return true;
     }},
    {"finished", [](const JobRecord& r) { return time_text(r.finished_at); },
     [](const FieldValue& v, JobRecord& r) {
       r.finished_at = optional_time(v);
       return true;
     }},
    // The result exists when its first field does.
    {"r.input",
     [](const JobRecord& r) -> FieldValue {
       return r.result ? FieldValue(r.result->input_path) : std::nullopt;
     },
     [](const FieldValue& v, JobRecord& r) {
       if (v) r.result.emplace().input_path = std::filesystem::path(*v);
       return true;
     }},
    result_path<&JobResult::metadata_path>("r.metadata"),
    result_path<&JobResult::witness_path>("r.witness"),
    result_path<&JobResult::proof_path>("r.proof"),
    result_path<&JobResult::public_path>("r.public"),
    result_path<&JobResult::verification_key_path>("r.vkey"),
    {"r.duration",
     [](const JobRecord& r) -> FieldValue {
       return r.result ? FieldValue(std::to_string(r.result->duration_ms)) : std::nullopt;
     },
     [](const FieldValue& v, JobRecord& r) {
       // Parsing is lenient: an absent value or one without leading digits gives 0, and "12x"
       // gives 12, so this field never makes a record unreadable.
       if (r.result) r.result->duration_ms = std::strtoull(v.value_or("0").c_str(), nullptr, 10);
       return true;
     }},
}};

// Index of "r.input" in kFields, after the eight fields from "id" to "finished"; it must move when
// a field is added before the result's.
constexpr std::size_t kFirstResultField = 8;

}  // namespace

std::string time_key(UtcTime t) {
  // Subtracting kMinSecs keeps the seconds non-negative, so zero padding preserves order. Five
  // seconds and 7 ns after the minimum gives "00000000000005" then "000000007", 23 digits in all.
  return fmt::format("{:014}{:09}", t.secs - UtcTime::kMinSecs, t.nanos);
}

std::optional<UtcTime> parse_time_key(std::string_view text) {
  if (text.size() != 23) return std::nullopt;
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  for (std::size_t i = 0; i < 23; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // The first 14 digits are seconds and the last 9 nanoseconds, at most 999999999, so neither
    // accumulator can overflow.
    if (i < 14) {
      secs = secs * 10 + (c - '0');
    } else {
      nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return UtcTime{secs + UtcTime::kMinSecs, nanos};
}

std::span<const RecordField> record_fields() {
  return kFields;
}

std::span<const RecordField> result_fields() {
  return std::span<const RecordField>(kFields).subspan(kFirstResultField);
}

std::vector<std::pair<std::string_view, std::string>> encode_record(const JobRecord& record) {
  std::vector<std::pair<std::string_view, std::string>> out;
  out.reserve(kFields.size());
  for (const RecordField& field : kFields) {
    if (FieldValue value = field.encode(record)) out.emplace_back(field.name, std::move(*value));
  }
  return out;
}

ostrel::Result<JobRecord> decode_record(std::span<const FieldValue> values) {
  const auto unreadable = [] {
    return std::unexpected(
        ostrel::Error(ostrel::ErrorCode::kInternal, "a job record in Redis is unreadable"));
  };
  // Absent fields must still be passed as nullopt, since dropping one would shift every later
  // value onto the wrong decoder.
  if (values.size() != kFields.size()) return unreadable();
  JobRecord record;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!kFields[i].decode(values[i], record)) return unreadable();
  }
  return record;
}

std::string lua_record_fields() {
  std::string out = "local record_fields = {";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // Names go between single quotes unescaped, so a field name must contain no quote or
    // backslash.
    out += fmt::format("{}'{}'", i == 0 ? "" : ", ", kFields[i].name);
  }
  out += "}\n";
  return out;
}

}  // namespace ostrel::server::redis
