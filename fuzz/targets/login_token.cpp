// Fuzz target: a submitted login token, taken apart as the proof path does it
// (segments, base64url, header and payload JSON, claim location, limbs and
// packing), with valid login inputs beside it and a test signing key.
//
// Properties: a segment that decodes re-encodes to the same text (less its
// padding) and OpenSSL's decoder reads the same bytes from it; a claim found
// in the text starts where its key does and its value is the bytes the rule
// describes; the signature's limbs and every packed value agree with
// OpenSSL big-number arithmetic; input.json's message holds the signing
// input byte for byte, its length and the header length; metadata keeps the
// token unchanged.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/packing.hpp"
#include "ostrel/login/signing_key.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

using ostrel::login::Bytes;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string_view without_padding(std::string_view segment) {
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  return segment;
}

void check_segment(std::string_view segment) {
  const auto decoded = ostrel::login::decode_base64(segment);
  if (!decoded) return;
  FUZZ_CHECK(ostrel::login::encode_base64url(*decoded) == without_padding(segment),
             "decoded segment re-encodes differently: " + std::string(segment));
  const auto oracle = ostrel::login::testkit::openssl_base64url_decode(segment);
  FUZZ_CHECK(oracle && *oracle == *decoded,
             "OpenSSL decodes the segment differently: " + std::string(segment));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

void check_claim(std::string_view text, std::string_view key) {
  const auto claim = ostrel::login::find_claim_position(text, key);
  if (!claim) return;
  FUZZ_CHECK(claim->left == text.find(key), "claim found at another place");
  FUZZ_CHECK(claim->right < text.size(), "claim ends past the text");
  std::size_t value_start = claim->left + key.size();
  while (is_blank(text[value_start])) ++value_start;
  if (text[value_start] == '"') {
    FUZZ_CHECK(text[claim->right] == '"', "string claim does not end at a quote");
    FUZZ_CHECK(claim->value == text.substr(value_start + 1, claim->right - value_start - 1),
               "string claim value differs");
    FUZZ_CHECK(claim->value.find('"') == std::string::npos, "string claim value holds a quote");
  } else {
    FUZZ_CHECK(claim->value == text.substr(value_start, claim->right + 1 - value_start),
               "claim value differs");
    FUZZ_CHECK(!claim->value.empty() && claim->value.find_first_of(",}") == std::string::npos,
               "claim value runs past its end");
  }
}

void check_packing(std::span<const std::uint8_t> bytes) {
  const Bytes copy(bytes.begin(), bytes.end());
  FUZZ_CHECK(
      ostrel::login::bytes_to_circom_limbs(bytes) == ostrel::login::testkit::oracle_limbs(copy),
      "limbs differ from the big-number oracle");
  FUZZ_CHECK(ostrel::login::little_endian_bytes_to_packed(bytes) ==
                 ostrel::login::testkit::oracle_packed(copy),
             "packing differs from the big-number oracle");
}

ostrel::login::ProofGenerationRequest request_for(std::string jwt) {
  ostrel::login::ProofGenerationRequest request;
  request.jwt = std::move(jwt);
  request.ephemeral_pk = Bytes(32, 0x01);
  request.user_rand = {0, 0, 0, 0, 0, 0x13, 0x33, 0x37};
  request.expiry_time = {0, 0, 0, 0, 0x68, 0xAD, 0x45, 0xB8};
  request.address_salt = Bytes(8, 0);
  request.authority_account = Bytes(32, 0xFF);
  return request;
}

}  // namespace

// The key is generated here, before the timed runs: on a loaded machine its
// generation can take longer than libFuzzer lets one input run.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)ostrel::login::testkit::test_signing_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ostrel::login::SigningKey& signer = ostrel::login::testkit::test_signing_key();
  const std::string_view token = ostrel::fuzz::as_text(data, size);

  // Every dot-separated segment, and the raw text as a claim-bearing payload.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    check_segment(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (const std::string_view key : {"\"aud\":", "\"nonce\":", "\"exp\":", "\"sub\":"})
    check_claim(token, key);
  if (size <= 512) check_packing({data, size});

  auto artifacts = request_for(std::string(token)).into_artifacts(&signer);
  if (!artifacts) {
    FUZZ_CHECK(!artifacts.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  const auto& input = artifacts->circuit_input;
  const auto& meta = artifacts->metadata;
  FUZZ_CHECK(meta.jwt == token, "metadata changed the token");
  FUZZ_CHECK(meta.mode == "submitted_jwt", meta.mode);

  const std::size_t first_dot = token.find('.');
  const std::size_t second_dot = token.find('.', first_dot + 1);
  const std::string_view signing_input = token.substr(0, second_dot);
  FUZZ_CHECK(input.message.size() == 1024, "message is not 1024 entries");
  for (std::size_t i = 0; i < input.message.size(); ++i) {
    const unsigned expected =
        i < signing_input.size() ? static_cast<unsigned char>(signing_input[i]) : 0u;
    FUZZ_CHECK(input.message[i] == std::to_string(expected), "message byte " + std::to_string(i));
  }
  FUZZ_CHECK(input.message_length == std::to_string(signing_input.size()), "message_length");
  FUZZ_CHECK(input.period == std::to_string(first_dot), "period");

  const auto payload =
      ostrel::login::decode_base64(token.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto signature = ostrel::login::decode_base64(token.substr(second_dot + 1));
  FUZZ_CHECK(payload && signature, "accepted token whose segments do not decode");
  const std::string payload_text(payload->begin(), payload->end());
  const auto located = [&](std::string_view key, const std::string& left,
                           const std::string& right) {
    const auto claim = ostrel::login::find_claim_position(payload_text, key);
    FUZZ_CHECK(claim.has_value(), "claim not found again");
    FUZZ_CHECK(left == std::to_string(claim->left) && right == std::to_string(claim->right),
               "claim offsets differ for " + std::string(key));
    FUZZ_CHECK(payload_text.substr(claim->left, key.size()) == key, "offset is not at the key");
    return *claim;
  };
  const auto aud = located("\"aud\":", input.aud_l, input.aud_r);
  const auto nonce = located("\"nonce\":", input.nonce_l, input.nonce_r);
  located("\"sub\":", input.sub_l, input.sub_r);
  FUZZ_CHECK(meta.nonce == nonce.value, "metadata nonce");

  FUZZ_CHECK(input.signature == ostrel::login::testkit::oracle_limbs(*signature),
             "signature limbs differ from the big-number oracle");
  FUZZ_CHECK(input.modulus == ostrel::login::testkit::oracle_limbs(signer.modulus()),
             "modulus limbs differ from the big-number oracle");
  Bytes aud_padded = bytes_of(aud.value);
  FUZZ_CHECK(aud_padded.size() <= 155, "aud longer than 155 bytes accepted");
  aud_padded.resize(155, 0);
  FUZZ_CHECK(input.packed_aud_value == ostrel::login::testkit::oracle_packed(aud_padded),
             "packed aud differs from the big-number oracle");
  return 0;
}
