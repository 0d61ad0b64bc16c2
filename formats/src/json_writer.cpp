#include <string>
#include <string_view>

#include "ostrel/bn254/pairing.hpp"
#include "ostrel/formats/json.hpp"

namespace ostrel::formats {

namespace {

using ostrel::bn254::Fq12;
using ostrel::bn254::Fq2;
using ostrel::bn254::Limbs;

// JSON text in snarkjs's layout (JSON.stringify with one-space indentation):
// one member or element per line, empty arrays as [], no newline at the end.
class JsonText {
 public:
  void open(char bracket) {
    text_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) {
      text_ += '\n';
      text_.append(depth_, ' ');
    }
    text_ += bracket;
    first_ = false;
  }
  void key(std::string_view name) {
    item();
    text_ += '"';
    text_ += name;
    text_ += "\": ";
    keyed_ = true;
  }
  void string(std::string_view s) {
    item();
    text_ += '"';
    text_ += s;
    text_ += '"';
  }
  void raw(std::string_view s) {
    item();
    text_ += s;
  }
  void begin(char bracket) {
    item();
    open(bracket);
  }
  [[nodiscard]] std::string take() && { return std::move(text_); }

 private:
  void item() {
    if (keyed_) {
      keyed_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!first_) text_ += ',';
    text_ += '\n';
    text_.append(depth_, ' ');
    first_ = false;
  }
  std::string text_;
  std::size_t depth_ = 0;
  bool first_ = true;
  bool keyed_ = false;
};

// Affine points with the projective third coordinate; infinity as 0/1/0.
void json_g1(JsonText& j, const G1Affine& p) {
  j.begin('[');
  if (p.is_identity()) {
    j.string("0");
    j.string("1");
    j.string("0");
  } else {
    j.string(p.x().to_decimal());
    j.string(p.y().to_decimal());
    j.string("1");
  }
  j.close(']');
}

void json_fq2(JsonText& j, const Fq2& v) {
  j.begin('[');
  j.string(v.c0.to_decimal());
  j.string(v.c1.to_decimal());
  j.close(']');
}

void json_g2(JsonText& j, const G2Affine& p) {
  j.begin('[');
  if (p.is_identity()) {
    json_fq2(j, Fq2::zero());
    json_fq2(j, Fq2::one());
    json_fq2(j, Fq2::zero());
  } else {
    json_fq2(j, p.x());
    json_fq2(j, p.y());
    json_fq2(j, Fq2::one());
  }
  j.close(']');
}

// m = 2u(6u² + 3u + 1): snarkjs's `vk_alphabeta_12` is e(α, β)^m.
Limbs alphabeta_exponent() noexcept {
  const Fr u = Fr::from_u64(ostrel::bn254::kBnU);
  const Fr six = Fr::from_u64(6), three = Fr::from_u64(3), two = Fr::from_u64(2);
  const Fr m = two * u * (six * u * u + three * u + Fr::one());
  return m.to_limbs();  // m < r, so the reduction left it unchanged
}

}  // namespace

std::string proof_to_json(const Proof& proof) {
  JsonText j;
  j.open('{');
  j.key("pi_a");
  json_g1(j, proof.pi_a);
  j.key("pi_b");
  json_g2(j, proof.pi_b);
  j.key("pi_c");
  json_g1(j, proof.pi_c);
  j.key("protocol");
  j.string("groth16");
  j.key("curve");
  j.string("bn128");
  j.close('}');
  return std::move(j).take();
}

std::string public_signals_to_json(std::span<const Fr> signals) {
  JsonText j;
  j.open('[');
  for (const Fr& s : signals) j.string(s.to_decimal());
  j.close(']');
  return std::move(j).take();
}

std::string verification_key_to_json(const VerificationKey& key) {
  const Fq12 alphabeta = ostrel::bn254::pairing(key.alpha_1, key.beta_2).pow(alphabeta_exponent());
  JsonText j;
  j.open('{');
  j.key("protocol");
  j.string("groth16");
  j.key("curve");
  j.string("bn128");
  j.key("nPublic");
  j.raw(std::to_string(key.ic.size() - 1));
  j.key("vk_alpha_1");
  json_g1(j, key.alpha_1);
  j.key("vk_beta_2");
  json_g2(j, key.beta_2);
  j.key("vk_gamma_2");
  json_g2(j, key.gamma_2);
  j.key("vk_delta_2");
  json_g2(j, key.delta_2);
  j.key("vk_alphabeta_12");
  j.begin('[');
  for (const auto* half : {&alphabeta.c0, &alphabeta.c1}) {
    j.begin('[');
    json_fq2(j, half->c0);
    json_fq2(j, half->c1);
    json_fq2(j, half->c2);
    j.close(']');
  }
  j.close(']');
  j.key("IC");
  j.begin('[');
  for (const G1Affine& p : key.ic) json_g1(j, p);
  j.close(']');
  j.close('}');
  return std::move(j).take();
}

}  // namespace ostrel::formats
