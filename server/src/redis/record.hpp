#pragma once
// A job record as the Redis store keeps it: one hash field per member, with
// times as fixed-width decimal texts. The fields are described once
// (record_fields): the encoder writes them, the decoder reads them back in
// that order, and the scripts' `record_fields` list is generated from it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/server/job_record.hpp"

namespace ostrel::server::redis {

// A date-time as fixed-width decimal text (seconds from the start of the
// representable range, then nanoseconds), so that texts order as times do.
[[nodiscard]] std::string time_key(UtcTime t);
[[nodiscard]] std::optional<UtcTime> parse_time_key(std::string_view text);

// A stored field's text; nullopt when the hash has no such field.
using FieldValue = std::optional<std::string>;

// One member of a job record as a hash field.
struct RecordField {
  std::string_view name;
  // The field's text, or nullopt when the record has no value for it.
  FieldValue (*encode)(const JobRecord& record);
  // Sets the member from the field's text; false when the record is
  // unreadable (a required field absent, or a text that does not parse).
  bool (*decode)(const FieldValue& value, JobRecord& record);
};

// Every field the scripts read back (HMGET in this order): the record's own
// members, then its result's ("r.*"), present together once it completed.
[[nodiscard]] std::span<const RecordField> record_fields();

// The result's part of record_fields: these fields are written when a job
// completes.
[[nodiscard]] std::span<const RecordField> result_fields();

// The record's fields as name/value pairs in record_fields order, absent
// values left out.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string>> encode_record(
    const JobRecord& record);

// A record from the values of record_fields in that order. Error: "a job
// record in Redis is unreadable" (kInternal).
[[nodiscard]] ostrel::Result<JobRecord> decode_record(std::span<const FieldValue> values);

// The Lua line that declares `record_fields` (the names in order), for the
// scripts' prelude.
[[nodiscard]] std::string lua_record_fields();

}  // namespace ostrel::server::redis
