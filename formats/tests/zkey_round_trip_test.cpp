// The `.zkey` writer against the reader and against snarkjs: the example
// circuit (testdata/groth16/chain.circom) compiled here with circom, its key
// written by the set-up's code path, read back by the reader the prover uses,
// and its layout compared byte for byte with the snarkjs-made key of the same
// circuit (testdata/groth16/circuit.zkey).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/msm.hpp"
#include "ostrel/formats/container.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/formats/r1cs.hpp"
#include "ostrel/formats/zkey.hpp"
#include "ostrel/setup/setup.hpp"
#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::formats;
using ostrel::bn254::scalar_mul;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  const std::string text = ostrel::testkit::read_file(path);
  return {text.begin(), text.end()};
}

std::span<const std::uint8_t> bytes_of(const std::vector<Section>& sections, ZkeySection id) {
  return find_section(sections, static_cast<std::uint32_t>(id)).body;
}

// The key of the example circuit, written once by the set-up with fixed
// secrets (τ, α, β, γ, δ) = (7, 11, 13, 17, 19).
struct WrittenKey {
  ostrel::testkit::TempDir dir;
  fs::path zkey;
  fs::path vk;
  ostrel::setup::Secrets secrets{Fr::from_u64(7), Fr::from_u64(11), Fr::from_u64(13),
                                 Fr::from_u64(17), Fr::from_u64(19)};
  Hash64 digest{};    // of the constraint system
  std::string error;  // empty when the key was written

  WrittenKey() : zkey(dir.path() / "chain.zkey"), vk(dir.path() / "verification_key.json") {
    const fs::path source = fs::path(OSTREL_TESTDATA_DIR) / "groth16" / "chain.circom";
    fs::copy_file(source, dir.path() / "chain.circom");
    const auto out = ostrel::testkit::run_process(
        {std::string(OSTREL_SOURCE_DIR) + "/toolchain/circom", "chain.circom", "--r1cs", "-o", "."},
        {}, std::chrono::seconds(300), dir.path());
    if (out.exit_code != 0) {
      error = "circom failed (exit " + std::to_string(out.exit_code) + "):\n" + out.out + out.err;
      return;
    }
    const auto r1cs = read_r1cs_file(dir.path() / "chain.r1cs");
    if (!r1cs) {
      error = r1cs.error().message();
      return;
    }
    digest = r1cs->digest;
    const auto written =
        ostrel::setup::write_development_key(*r1cs, secrets, zkey, vk, {.threads = 2});
    if (!written) error = written.error().message();
  }
};

const WrittenKey& written_key() {
  static const WrittenKey key;
  return key;
}

TEST(ZkeyRoundTrip, LayoutMatchesTheSnarkjsKey) {
  const WrittenKey& ours = written_key();
  ASSERT_EQ(ours.error, "");
  const auto our_bytes = file_bytes(ours.zkey);
  const auto their_bytes = file_bytes(fs::path(OSTREL_TESTDATA_DIR) / "groth16" / "circuit.zkey");
  const ContainerRules rules{kZkeyMagic, kZkeyVersion, {}};
  const auto our_sections = walk_container(our_bytes, rules);
  const auto their_sections = walk_container(their_bytes, rules);
  ASSERT_TRUE(our_sections);
  ASSERT_TRUE(their_sections);

  // The same file header (magic, version, section count).
  EXPECT_EQ(std::vector(our_bytes.begin(), our_bytes.begin() + kFileHeaderSize),
            std::vector(their_bytes.begin(), their_bytes.begin() + kFileHeaderSize));
  // The same sections in the same order; every size but the contributions'
  // (snarkjs's key has three contributions, ours one) the same.
  ASSERT_EQ(our_sections->size(), their_sections->size());
  for (std::size_t i = 0; i < our_sections->size(); ++i) {
    const Section& a = (*our_sections)[i];
    const Section& b = (*their_sections)[i];
    EXPECT_EQ(a.id, b.id) << "section " << i;
    EXPECT_EQ(a.id, i + 1) << "section " << i;
    if (a.id != static_cast<std::uint32_t>(ZkeySection::kContributions)) {
      EXPECT_EQ(a.body.size(), b.body.size()) << "section " << a.id;
    }
  }
  // Bytes that do not depend on the secrets agree: the protocol; n8q, p, n8r,
  // r and the three counts of the Groth16 header; every coefficient record.
  const auto same_prefix = [&](ZkeySection id, std::size_t length) {
    const auto a = bytes_of(*our_sections, id);
    const auto b = bytes_of(*their_sections, id);
    ASSERT_GE(a.size(), length);
    ASSERT_GE(b.size(), length);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin()))
        << "section " << static_cast<int>(id);
  };
  same_prefix(ZkeySection::kHeader, 4);
  same_prefix(ZkeySection::kGroth16Header, 84);
  same_prefix(ZkeySection::kCoefficients,
              bytes_of(*their_sections, ZkeySection::kCoefficients).size());
  // Our contributions open with the constraint system's digest (snarkjs's
  // hash covers its own powers of tau instead) and hold one record.
  const auto our_contributions = bytes_of(*our_sections, ZkeySection::kContributions);
  ASSERT_GE(our_contributions.size(), kMinContributionsSize);
  EXPECT_TRUE(std::equal(ours.digest.begin(), ours.digest.end(), our_contributions.begin()));
  EXPECT_EQ(load_u32(our_contributions, 64), 1u);
}

TEST(ZkeyRoundTrip, ReaderReturnsWhatTheWriterWrote) {
  const WrittenKey& ours = written_key();
  ASSERT_EQ(ours.error, "");
  const auto key = ZkeyFile::open(ours.zkey);
  ASSERT_TRUE(key) << key.error().message();
  const auto theirs = ZkeyFile::open(fs::path(OSTREL_TESTDATA_DIR) / "groth16" / "circuit.zkey");
  ASSERT_TRUE(theirs) << theirs.error().message();

  const ZkeyHeader& h = key->header();
  EXPECT_EQ(h.n_vars, theirs->header().n_vars);
  EXPECT_EQ(h.n_public, theirs->header().n_public);
  EXPECT_EQ(h.domain_size, theirs->header().domain_size);
  EXPECT_EQ(h.log_domain, theirs->header().log_domain);
  EXPECT_EQ(key->coefficient_count(), theirs->coefficient_count());
  EXPECT_EQ(key->coefficients_sorted(), theirs->coefficients_sorted());

  // The header points are the secrets' multiples of the generators.
  const auto g1 = [](const Fr& k) {
    return scalar_mul(G1Affine::generator(), k).to_affine();
  };
  const auto g2 = [](const Fr& k) {
    return scalar_mul(G2Affine::generator(), k).to_affine();
  };
  const ostrel::setup::Secrets& s = ours.secrets;
  EXPECT_EQ(h.alpha_1, g1(s.alpha));
  EXPECT_EQ(h.beta_1, g1(s.beta));
  EXPECT_EQ(h.beta_2, g2(s.beta));
  EXPECT_EQ(h.gamma_2, g2(s.gamma));
  EXPECT_EQ(h.delta_1, g1(s.delta));
  EXPECT_EQ(h.delta_2, g2(s.delta));

  // The verification key written beside it holds the same points, and its IC
  // is section 3 of the key.
  const auto vk = load_verification_key(ours.vk);
  ASSERT_TRUE(vk) << vk.error().message();
  EXPECT_EQ(vk->alpha_1, h.alpha_1);
  EXPECT_EQ(vk->beta_2, h.beta_2);
  EXPECT_EQ(vk->gamma_2, h.gamma_2);
  EXPECT_EQ(vk->delta_2, h.delta_2);
  const auto ic = key->section(ZkeySection::kIc);
  ASSERT_EQ(vk->ic.size() * ostrel::bn254::kG1StoredSize, ic.size());
  for (std::size_t i = 0; i < vk->ic.size(); ++i) {
    const auto stored = ostrel::bn254::to_stored(vk->ic[i]);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(),
                           ic.begin() + static_cast<std::ptrdiff_t>(i * stored.size())))
        << "IC " << i;
  }
}

// A sink that keeps what it is given.
struct MemorySink final : ByteSink {
  std::vector<std::uint8_t> bytes;
  void write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
};

TEST(ContainerWriter, WritesWhatTheReaderWalks) {
  MemorySink sink;
  ContainerWriter out(sink, "test", 3, 2);
  out.begin_section(7, 4);
  out.write_u32(0xdeadbeef);
  out.begin_section(2, 0);
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(out.written(), sink.bytes.size());
  EXPECT_EQ(sink.bytes.size(), 12u + 12 + 4 + 12);
  const std::uint32_t ids[] = {2, 7};
  const auto sections = walk_container(sink.bytes, {"test", 3, ids});
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].id, 7u);
  EXPECT_EQ(load_u32((*sections)[0].body, 0), 0xdeadbeefu);
  EXPECT_EQ((*sections)[0].offset, 24u);
  EXPECT_EQ((*sections)[1].id, 2u);
  EXPECT_TRUE((*sections)[1].body.empty());
}

TEST(ContainerWriter, LengthAndCountMismatchesAreReported) {
  struct Case {
    const char* name;
    void (*write)(ContainerWriter&);
    const char* message;
  };
  const Case cases[] = {
      {"short section",
       [](ContainerWriter& w) {
         w.begin_section(1, 8);
         w.write_u32(1);
       },
       "section 1 of the abcd file is 4 bytes short of its declared length"},
      {"long section",
       [](ContainerWriter& w) {
         w.begin_section(1, 2);
         w.write_u32(1);
       },
       "section 1 of the abcd file is longer than its declared length"},
      {"too few sections", [](ContainerWriter& w) { w.begin_section(1, 0); },
       "1 sections written to the abcd file, 2 declared"},
      {"short section before the next",
       [](ContainerWriter& w) {
         w.begin_section(1, 1);
         w.begin_section(2, 0);
       },
       "section 1 of the abcd file is 1 bytes short of its declared length"},
  };
  for (const Case& c : cases) {
    MemorySink sink;
    ContainerWriter out(sink, "abcd", 1, 2);
    c.write(out);
    const auto done = out.finish();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message(), c.message) << c.name;
  }
}

TEST(ZkeyWriter, SectionsOutOfOrderAreReported) {
  MemorySink sink;
  ZkeyWriter out(sink);
  out.header(ZkeyHeader{});
  out.begin_coefficients(0);  // section 4 before section 3
  const auto done = out.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "zkey sections written out of order");
}

}  // namespace
