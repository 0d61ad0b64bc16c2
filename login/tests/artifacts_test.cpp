// The stored form of ProofArtifacts: a round trip keeps every file byte for
// byte, and damaged texts are refused with the member they concern.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/token.hpp"
#include "test_support.hpp"

namespace {

namespace json = boost::json;
using ostrel::login::decode_artifacts;
using ostrel::login::encode_artifacts;
using ostrel::login::ProofArtifacts;

// Wraps the payload in an unsigned token: the signature part is just the bytes "sig", which this
// path accepts without verifying. The check is an EXPECT because ASSERT macros cannot be used in a
// function that returns a value.
ProofArtifacts submitted(std::string_view payload) {
  const std::string jwt = ostrel::login::encode_base64url(R"({"alg":"RS256","typ":"JWT"})") + "." +
                          ostrel::login::encode_base64url(payload) + "." +
                          ostrel::login::encode_base64url("sig");
  const auto d = ostrel::login::JwtComponents::defaults();
  auto artifacts =
      ostrel::login::ProofGenerationRequest{
          jwt,           "bob@example.com", d.ephemeral_pk,     d.user_rand,
          d.expiry_time, d.address_salt,    d.authority_account}
          .into_artifacts(&ostrel::login::testkit::test_signing_key());
  EXPECT_TRUE(artifacts) << artifacts.error().message();
  return std::move(*artifacts);
}

TEST(StoredArtifacts, RoundTripKeepsBothFilesByteForByte) {
  const auto issued = ostrel::login::JwtComponents::defaults().generate_proof_artifacts(
      &ostrel::login::testkit::test_signing_key());
  ASSERT_TRUE(issued) << issued.error().message();
  for (const ProofArtifacts& original :
       {*issued, submitted(R"({"aud":"a","nonce":"n","exp":1e400,"sub":"s\u00e9","big":)"
                           R"(123456789012345678901234567890,"esc":"\"\\/"})")}) {
    const auto stored = encode_artifacts(original);
    const auto back = decode_artifacts(stored.input, stored.metadata);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->circuit_input, original.circuit_input);
    // The equality above compares values; the serialized text also covers member order and
    // spelling.
    EXPECT_EQ(ostrel::core::to_compact(back->circuit_input.to_json()),
              ostrel::core::to_compact(original.circuit_input.to_json()));
    EXPECT_EQ(back->metadata.to_json_text(), original.metadata.to_json_text());
    EXPECT_EQ(back->metadata.header.compact(), original.metadata.header.compact());
    EXPECT_EQ(back->metadata.payload.compact(), original.metadata.payload.compact());
    // Encoding the decoded artifacts again must give the same strings, so storing a job repeatedly
    // does not make its texts drift.
    const auto again = encode_artifacts(*back);
    EXPECT_EQ(again.input, stored.input);
    EXPECT_EQ(again.metadata, stored.metadata);
  }
}

// The stored texts as a general JSON parser reads them: input.json's members
// as they are, the token's parts as strings holding their exact text.
TEST(StoredArtifacts, StoredTextsAreTheFilesWithTheTokenPartsAsStrings) {
  const ProofArtifacts original = submitted(R"({"aud":"a","nonce":"n","exp":1e400,"sub":"s"})");
  const auto stored = encode_artifacts(original);
  // Boost compares objects without regard to member order, so this line checks names and values.
  // The loop below checks the order for the metadata.
  EXPECT_EQ(json::parse(stored.input),
            json::parse(ostrel::core::to_compact(original.circuit_input.to_json())));
  json::object meta = json::parse(stored.metadata).as_object();
  json::object file = json::parse(original.metadata.to_json_text()).as_object();
  // The sizes must match before the loop, which moves both iterators but tests only f against its
  // end.
  ASSERT_EQ(meta.size(), 13u);
  ASSERT_EQ(file.size(), 13u);
  EXPECT_EQ(meta["payload"].as_string(), R"({"aud":"a","nonce":"n","exp":1e400,"sub":"s"})");
  EXPECT_EQ(meta["header"].as_string(), R"({"alg":"RS256","typ":"JWT"})");
  // Every other member, in the same order, as in metadata.json.
  auto m = meta.begin();
  for (auto f = file.begin(); f != file.end(); ++f, ++m) {
    EXPECT_EQ(m->key(), f->key());
    // These two differ in type, a string in the stored text and an object in the file, and were
    // compared above.
    if (f->key() != "header" && f->key() != "payload") {
      EXPECT_EQ(m->value(), f->value()) << f->key();
    }
  }
}

TEST(StoredArtifacts, DamagedTextsNameWhatIsUnreadable) {
  const auto stored = encode_artifacts(submitted(R"({"aud":"a","nonce":"n","exp":1,"sub":"s"})"));
  // Returns a copy of the text with one member changed. A null value means removal, so this helper
  // cannot store a JSON null.
  const auto with = [](const std::string& text, std::string_view member, json::value value) {
    json::object obj = json::parse(text).as_object();
    if (value.is_null()) {
      obj.erase(member);
    } else {
      obj[member] = std::move(value);
    }
    return json::serialize(obj);
  };
  // Each row damages one thing. Texts that are not JSON objects are reported as "input" or
  // "metadata"; otherwise the member is named, whether missing, of the wrong type or out of range.
  // 256 and -1 lie just outside a byte, the 2 in modulus follows a good element, and the payload
  // row is a valid string whose content is cut-off JSON.
  const struct {
    std::string input;
    std::string metadata;
    std::string what;
  } cases[] = {
      {"[]", stored.metadata, "input"},
      {"{", stored.metadata, "input"},
      {stored.input, "\"text\"", "metadata"},
      {with(stored.input, "salt", nullptr), stored.metadata, "salt"},
      {with(stored.input, "period", json::array{"1"}), stored.metadata, "period"},
      {with(stored.input, "modulus", json::array{"1", 2}), stored.metadata, "modulus"},
      {stored.input, with(stored.metadata, "jwt", nullptr), "jwt"},
      {stored.input, with(stored.metadata, "mode", 7), "mode"},
      {stored.input, with(stored.metadata, "header", json::object{}), "header"},
      {stored.input, with(stored.metadata, "payload", "{\"a\":"), "payload"},
      {stored.input, with(stored.metadata, "user_rand", json::array{1, 256}), "user_rand"},
      {stored.input, with(stored.metadata, "address_salt", json::array{-1}), "address_salt"},
      {stored.input, with(stored.metadata, "expiry_time", json::array{"1"}), "expiry_time"},
  };
  for (const auto& c : cases) {
    const auto back = decode_artifacts(c.input, c.metadata);
    ASSERT_FALSE(back) << c.what;
    EXPECT_EQ(back.error().message(), "stored job inputs are unreadable: " + c.what);
    // The error code is the same for every kind of damage; only the name at the end of the message
    // varies.
    EXPECT_EQ(back.error().code(), ostrel::ErrorCode::kInternal);
  }
}

}  // namespace

namespace {

// Every byte of a string's buffer, still the string's own after a wipe.
bool buffer_is_zero(const std::string& s) {
  // A cleared string has size 0, so the loop runs over the capacity and the terminator's place,
  // where old characters would still be.
  for (std::size_t i = 0; i <= s.capacity(); ++i) {
    if (s.data()[i] != '\0') return false;
  }
  return true;
}

// A job's payload once dropped: every part of the token and of the login
// inputs is gone, and the texts that keep their buffers hold only zeros.
TEST(StoredArtifacts, WipeLeavesNothingOfTheToken) {
  ProofArtifacts artifacts =
      submitted(R"({"aud":"a","nonce":"n","exp":1,"sub":"subject-with-a-long-identifier"})");
  // A token over 64 characters lives on the heap, not inside the string object, so the buffer
  // address taken below means something.
  ASSERT_GT(artifacts.metadata.jwt.size(), 64u);
  ASSERT_FALSE(artifacts.circuit_input.message.empty());
  const std::string& jwt = artifacts.metadata.jwt;
  const char* jwt_buffer = jwt.data();
  ostrel::login::StoredArtifacts stored = encode_artifacts(artifacts);
  // Shows that the subject really was in the stored text; without it the checks after the wipe
  // could pass on data that was never there.
  ASSERT_NE(stored.metadata.find("subject-with-a-long-identifier"), std::string::npos);

  ostrel::login::wipe(artifacts);
  ostrel::login::wipe(stored);

  EXPECT_TRUE(jwt.empty());
  // The same address proves that the buffer was neither freed nor swapped, so the zeros found next
  // are in the memory that held the token.
  EXPECT_EQ(jwt.data(), jwt_buffer);
  EXPECT_TRUE(buffer_is_zero(jwt));
  const auto& md = artifacts.metadata;
  for (const std::string* text : {&md.email, &md.nonce, &md.sub_id, &md.derived_address_hex}) {
    EXPECT_TRUE(text->empty());
    EXPECT_TRUE(buffer_is_zero(*text));
  }
  // A wiped header or payload is the JSON value null, not an empty text.
  EXPECT_EQ(md.header.compact(), "null");
  EXPECT_EQ(md.payload.compact(), "null");
  EXPECT_TRUE(md.ephemeral_pk.empty() && md.user_rand.empty() && md.address_salt.empty());
  const auto& in = artifacts.circuit_input;
  EXPECT_TRUE(in.message.empty() && in.signature.empty() && in.modulus.empty());
  EXPECT_TRUE(in.sub_l.empty() && in.nonce_l.empty() && in.message_length.empty());
  for (const std::string* text : {&stored.input, &stored.metadata}) {
    EXPECT_TRUE(text->empty());
    EXPECT_TRUE(buffer_is_zero(*text));
  }
}

}  // namespace
