// The job record's Redis form (redis/record.hpp): a round trip through the
// hash fields keeps every member, the scripts' field list is the table's,
// and unreadable records are refused.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "ostrel/core/json.hpp"
#include "redis/record.hpp"

namespace {

using ostrel::UtcTime;
using ostrel::server::JobPhase;
using ostrel::server::JobRecord;
using ostrel::server::JobResult;
namespace redis = ostrel::server::redis;

// What HMGET of record_fields answers for a hash holding `fields`.
std::vector<redis::FieldValue> hmget(
    const std::map<std::string, std::string, std::less<>>& fields) {
  // Walks the table rather than the map, so the answer has one slot per table field, in table
  // order. A map entry whose name the table does not know would be dropped here.
  std::vector<redis::FieldValue> out;
  for (const redis::RecordField& f : redis::record_fields()) {
    const auto it = fields.find(f.name);
    // A missing field becomes nullopt, as a nil in a Redis reply, which is not the same as a field
    // holding an empty text.
    out.push_back(it == fields.end() ? std::nullopt : redis::FieldValue(it->second));
  }
  return out;
}

// emplace refuses a name that is already there, so an encoder that gave a field twice fails the
// test; with plain assignment the last value would win unnoticed.
std::map<std::string, std::string, std::less<>> hash_of(const JobRecord& record) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [name, value] : redis::encode_record(record)) {
    EXPECT_TRUE(out.emplace(std::string(name), value).second) << name;
  }
  return out;
}

std::string json_of(const JobRecord& record) {
  const auto value = ostrel::server::to_json(record);
  EXPECT_TRUE(value);
  return ostrel::core::to_compact(*value);
}

// Three records cover the ends of the format: one with the required members only, one with an
// error text and the extreme times, and one with a full result. Each goes through hash_of, hmget
// and decode_record.
TEST(RedisRecord, RoundTripKeepsEveryMember) {
  const auto id = *ostrel::Uuid::parse("123e4567-e89b-42d3-a456-426614174000");
  JobRecord pending = JobRecord::new_pending(id, UtcTime{1729448648, 5}, std::chrono::seconds{60});
  JobRecord failed = pending;
  failed.phase = JobPhase::kFailed;
  failed.error = "witness generation failed: \"x\"\n";
  // The least and greatest instants UtcTime can hold, so the fixed-width time text is tried over
  // its whole range.
  failed.started_at = UtcTime{UtcTime::kMinSecs, 0};
  failed.finished_at = UtcTime{UtcTime::kMaxSecs, 999'999'999};
  JobRecord completed = pending;
  completed.phase = JobPhase::kVerifying;
  completed.mark_completed(JobResult{"/j/in put.json", "/j/metadata.json", "", "/j/proof.json",
                                     "/j/public.json", "/vk.json", 18446744073709551615u},
                           UtcTime{1729448700, 123'000'000});
  for (const JobRecord& original : {pending, failed, completed}) {
    const auto back = redis::decode_record(hmget(hash_of(original)));
    ASSERT_TRUE(back) << back.error().message();
    // Compares the compact JSON of both records; result and error are then checked directly, so
    // those checks do not depend on how to_json shows them.
    EXPECT_EQ(json_of(*back), json_of(original));
    EXPECT_EQ(back->result.has_value(), original.result.has_value());
    EXPECT_EQ(back->error, original.error);
  }
  // Absent members are absent fields, not empty ones.
  const auto fields = hash_of(pending);
  EXPECT_EQ(fields.size(), 5u);
  for (const char* name : {"id", "phase", "created", "updated", "expires"}) {
    EXPECT_TRUE(fields.contains(name)) << name;
  }
  // Of the 15 table names this record lacks only error and started, which leaves 13; the witness
  // path is empty, yet it is still written as a field.
  EXPECT_EQ(hash_of(completed).size(), 13u);
}

// Times are fixed-width texts that order as the instants do.
TEST(RedisRecord, TimeKeysOrderAsTimes) {
  // Must stay in ascending order, since each key is compared with the one before it. {-1,
  // 999'999'999} is one nanosecond before {0, 0}, so the step across the epoch is covered too.
  const UtcTime times[] = {
      {UtcTime::kMinSecs, 0},          {-1, 999'999'999}, {0, 0}, {0, 1}, {1729448648, 0},
      {UtcTime::kMaxSecs, 999'999'999}};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    const std::string key = redis::time_key(times[i]);
    EXPECT_EQ(key.size(), 23u);
    EXPECT_EQ(redis::parse_time_key(key), times[i]);
    if (i > 0) {
      // This is a plain text comparison. Scripts that hold times as texts can order them without
      // parsing only while this holds.
      EXPECT_LT(redis::time_key(times[i - 1]), key);
    }
  }
  // An empty text, digits of the wrong width and a trailing letter give nullopt, not some nearby
  // time.
  for (const char* bad : {"", "0000000000000000000000", "00000000000000000000000x"}) {
    EXPECT_EQ(redis::parse_time_key(bad), std::nullopt) << bad;
  }
}

// decode_record gets values without names, so position alone says which member a value belongs to.
// The list the scripts read by must therefore match the table's order exactly, not just its set of
// names.
TEST(RedisRecord, ScriptsReadTheTableFieldsInOrder) {
  EXPECT_EQ(redis::lua_record_fields(),
            "local record_fields = {'id', 'phase', 'created', 'updated', 'error', 'expires', "
            "'started', 'finished', 'r.input', 'r.metadata', 'r.witness', 'r.proof', 'r.public', "
            "'r.vkey', 'r.duration'}\n");
  const auto all = redis::record_fields();
  const auto result = redis::result_fields();
  ASSERT_FALSE(result.empty());
  // Equal end pointers show that the result fields are the tail of the same table, not a copy that
  // could drift from it. A new field that is not part of the result has to go before them.
  EXPECT_EQ(result.data() + result.size(), all.data() + all.size());
  for (const auto& f : result) EXPECT_TRUE(f.name.starts_with("r.")) << f.name;
}

TEST(RedisRecord, UnreadableRecordsAreRefused) {
  const auto id = *ostrel::Uuid::parse("123e4567-e89b-42d3-a456-426614174000");
  const auto good =
      hash_of(JobRecord::new_pending(id, UtcTime{1729448648, 0}, std::chrono::seconds{60}));
  // Each case spoils one field of a good record, by removal or by a bad text, so a refusal can
  // only come from that field.
  const struct {
    const char* field;
    std::optional<std::string> value;  // nullopt: removed
  } cases[] = {
      {"id", std::nullopt},      {"id", "not-a-uuid"},
      {"phase", std::nullopt},   {"phase", "done"},
      {"created", std::nullopt}, {"updated", "2024-10-20"},
      {"expires", std::nullopt}, {"expires", "1729448648000000000000"},
  };
  for (const auto& c : cases) {
    auto fields = good;
    if (c.value) {
      fields[c.field] = *c.value;
    } else {
      fields.erase(c.field);
    }
    const auto back = redis::decode_record(hmget(fields));
    ASSERT_FALSE(back) << c.field;
    // The message is the same whichever field is at fault.
    EXPECT_EQ(back.error().message(), "a job record in Redis is unreadable");
    EXPECT_EQ(back.error().code(), ostrel::ErrorCode::kInternal);
  }
  // One value short is refused as well, although the value dropped, r.duration, is absent from a
  // pending record anyway: the count itself has to match the table.
  auto values = hmget(good);
  values.pop_back();
  EXPECT_FALSE(redis::decode_record(values));
  // Optional members that do not parse read as absent, as before.
  auto fields = good;
  fields["started"] = "soon";
  const auto lenient = redis::decode_record(hmget(fields));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->started_at, std::nullopt);
}

}  // namespace
