// The prover library on the example key of testdata/groth16: proofs checked by the
// verifier library, blinding, wrong witnesses, section order, the JSON shapes
// (compared byte for byte with files snarkjs wrote) and whole-file output.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ostrel/bn254/random.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/prover/prover.hpp"
#include "ostrel/testing/process.hpp"
#include "ostrel/verifier/verifier.hpp"
#include "test_files.hpp"

namespace {

using namespace prover_test;
using namespace ostrel::prover;
using namespace ostrel::formats;

// Loads the key on the first call and returns the same object afterwards, so the many
// verifications here parse the JSON once. The file must load, because the result is dereferenced
// directly.
const ostrel::formats::VerificationKey& example_key() {
  static const auto key = *ostrel::formats::load_verification_key(example_vkey());
  return key;
}

// The outer result says whether verification could run, and the inner value is the verdict. Only a
// failure to run fails the test, so tests that expect a rejected proof can use this helper as
// well.
bool verifies(const ProveOutput& out) {
  auto ok = ostrel::verifier::verify(example_key(), out.public_signals, out.proof);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  return ok && *ok;
}

// Opens both files anew on each call, so no state of an opened key passes from one proof to the
// next. It uses EXPECT because the fatal ASSERT macros need a function that returns void.
ProveOutput prove_files(const std::filesystem::path& zkey, const std::filesystem::path& wtns,
                        ProveOptions options = {}) {
  auto key = ZkeyFile::open(zkey);
  EXPECT_TRUE(key) << key.error().message();
  auto w = WtnsFile::open(wtns);
  EXPECT_TRUE(w) << w.error().message();
  auto out = prove(*key, *w, options);
  EXPECT_TRUE(out) << out.error().message();
  return *out;
}

TEST(ProverProve, ExampleProofsVerify) {
  for (const auto& wtns : {example_wtns(), second_wtns()}) {
    const ProveOutput out = prove_files(example_zkey(), wtns);
    // This circuit has one public signal, taken from the witness and not passed in separately.
    ASSERT_EQ(out.public_signals.size(), 1u);
    EXPECT_TRUE(verifies(out)) << wtns;
  }
  const ProveOutput out = prove_files(example_zkey(), second_wtns());
  // As snarkjs proved it (testdata/groth16/public2.json).
  EXPECT_EQ(out.public_signals[0].to_decimal(),
            "13815567418710536622711321126645330031784834635178324152015625273513280666125");
}

// A proof depends on two random blinding scalars. Fixing them makes it reproducible, so results
// from different thread counts and kernels can be compared point by point. The single-threaded
// proof is verified once and serves as the reference.
TEST(ProverProve, BlindingAndThreads) {
  const Fr r = Fr::from_u64(123456789);
  const Fr s = *Fr::from_decimal("987654321987654321987654321");
  ProveOptions fixed;
  fixed.fixed_blinding = {r, s};
  fixed.threads = 1;
  const ProveOutput one = prove_files(example_zkey(), example_wtns(), fixed);
  EXPECT_TRUE(verifies(one));
  // Three thread counts with two kernels give six runs. Each must equal the reference, so none
  // needs verifying again.
  for (unsigned threads : {2u, 3u, 16u}) {
    for (bool portable : {false, true}) {
      fixed.threads = threads;
      fixed.portable_kernels = portable;
      const ProveOutput many = prove_files(example_zkey(), example_wtns(), fixed);
      EXPECT_EQ(many.proof.pi_a, one.proof.pi_a) << threads << " " << portable;
      EXPECT_EQ(many.proof.pi_b, one.proof.pi_b) << threads << " " << portable;
      EXPECT_EQ(many.proof.pi_c, one.proof.pi_c) << threads << " " << portable;
    }
  }
  // The loop leaves the portable kernel selected, so it is reset here; the thread count stays at
  // 16 from the last round.
  fixed.portable_kernels = false;
  // r = s = 0: valid, without zero knowledge.
  fixed.fixed_blinding = {Fr::zero(), Fr::zero()};
  const ProveOutput zero = prove_files(example_zkey(), example_wtns(), fixed);
  EXPECT_TRUE(verifies(zero));
  // The same witness with other scalars must give another point, which shows that the fixed values
  // really reach the proof.
  EXPECT_FALSE(zero.proof.pi_a == one.proof.pi_a);
  // Fresh blinding: two proofs of the same witness differ and both verify.
  const ProveOutput p1 = prove_files(example_zkey(), example_wtns());
  const ProveOutput p2 = prove_files(example_zkey(), example_wtns());
  EXPECT_TRUE(verifies(p1));
  EXPECT_TRUE(verifies(p2));
  // If the scalars were reused or ignored, both proofs would have equal points and still verify,
  // so verification alone would not reveal it.
  EXPECT_FALSE(p1.proof.pi_a == p2.proof.pi_a);
  EXPECT_FALSE(p1.proof.pi_c == p2.proof.pi_c);
}

TEST(ProverProve, WrongWitnessesDoNotVerify) {
  ostrel::testkit::TempDir dir;
  const std::string original = read_bytes(example_wtns());
  struct Case {
    const char* name;
    std::uint32_t index;
  };
  // The public output, a private input, an intermediate and the last signal.
  for (const Case c :
       {Case{"output", 1}, Case{"input a", 2}, Case{"intermediate", 500}, Case{"last", 1002}}) {
    // Starts from the original bytes in each round, so exactly one value is wrong at a time. The
    // last index is 1002 because the circuit has 1003 values, counted from 0.
    Container w = Container::parse(original);
    w.body(2)[32 * c.index] ^= 1;
    write_bytes(dir.path() / "bad.wtns", w.serialize());
    // Proving itself must succeed, since prove_files expects a result; the mistake appears only in
    // the verdict. For the output case the public signal changes along with the witness.
    const ProveOutput out = prove_files(example_zkey(), dir.path() / "bad.wtns");
    EXPECT_FALSE(verifies(out)) << c.name;
  }
}

TEST(ProverProve, WitnessOfAnotherLengthIsRefused) {
  ostrel::testkit::TempDir dir;
  Container w = Container::parse(read_bytes(example_wtns()));
  // The count at byte 36 of the header section and the length of the value section change
  // together. The file is then consistent in itself, with 1002 values in 32064 bytes, and opens
  // normally; only the comparison with the key in prove can refuse it.
  put_u32(w.body(1), 36, 1002);
  w.body(2).resize(1002 * 32);
  write_bytes(dir.path() / "short.wtns", w.serialize());
  auto key = ZkeyFile::open(example_zkey());
  auto wtns = WtnsFile::open(dir.path() / "short.wtns");
  ASSERT_TRUE(key && wtns);
  auto out = prove(*key, *wtns);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "witness has 1002 values but the proving key expects 1003");
}

// snarkjs writes a fresh key's sections in the order 1, 2, 4, 3, 9, 8, 5, 6,
// 7, 10; readers locate sections by id, and the coefficient records may come
// in any constraint order.
TEST(ProverProve, SectionOrderAndRecordOrderDoNotMatter) {
  ostrel::testkit::TempDir dir;
  Container key = Container::parse(read_bytes(example_zkey()));
  // The copy supplies the rest of the container while the original supplies the bodies, so
  // clearing the list loses nothing. Only the order of the sections changes.
  Container reordered = key;
  reordered.sections.clear();
  for (std::uint32_t id : {1, 2, 4, 3, 9, 8, 5, 6, 7, 10}) {
    reordered.sections.emplace_back(id, key.body(id));
  }
  // Reverse the coefficient records.
  std::string& coefs = reordered.body(4);
  // The section starts with a four-byte count, followed by records of 44 bytes. The count is kept
  // in front, and the records are appended from the last to the first.
  const std::size_t count = get_u32(coefs, 0);
  std::string reversed = coefs.substr(0, 4);
  // The decrement happens inside the test, so the body sees count - 1 down to 0. With an unsigned
  // index, a condition such as i >= 0 would never end the loop.
  for (std::size_t i = count; i-- > 0;) reversed += coefs.substr(4 + 44 * i, 44);
  coefs = reversed;
  write_bytes(dir.path() / "reordered.zkey", reordered.serialize());
  auto opened = ZkeyFile::open(dir.path() / "reordered.zkey");
  ASSERT_TRUE(opened);
  // Confirms that the reversal really disturbed the constraint order; without this, the comparison
  // below might only cover a key that was still sorted.
  EXPECT_FALSE(opened->coefficients_sorted());
  ProveOptions options;
  // The scalars must be the same for both keys, or the points would differ because of the blinding
  // and not because of the order.
  options.fixed_blinding = {Fr::from_u64(5), Fr::from_u64(7)};
  const ProveOutput a = prove_files(dir.path() / "reordered.zkey", example_wtns(), options);
  const ProveOutput b = prove_files(example_zkey(), example_wtns(), options);
  EXPECT_TRUE(verifies(a));
  EXPECT_EQ(a.proof.pi_a, b.proof.pi_a);
  EXPECT_EQ(a.proof.pi_c, b.proof.pi_c);
}

// Points read from snarkjs's own files and written back give the same bytes.
TEST(ProverProve, JsonLayoutIsSnarkjs) {
  // Parsing and writing must reproduce each file exactly, so spacing, line breaks, field order and
  // number format are all covered, not just the values.
  for (const char* n : {"1", "2"}) {
    const std::string proof_text = read_bytes(groth16_dir() / ("proof" + std::string(n) + ".json"));
    const std::string public_text =
        read_bytes(groth16_dir() / ("public" + std::string(n) + ".json"));
    auto proof = ostrel::formats::proof_from_json_str(proof_text);
    auto inputs = ostrel::formats::public_inputs_from_json_str(public_text);
    ASSERT_TRUE(proof && inputs);
    EXPECT_EQ(proof_to_json(*proof), proof_text) << n;
    EXPECT_EQ(public_signals_to_json(*inputs), public_text) << n;
  }
  // The empty list stays on one line, unlike a list with values, which is spread over several
  // lines.
  EXPECT_EQ(public_signals_to_json({}), "[]");
  // Points at infinity take snarkjs's projective forms.
  const auto json = boost::json::parse(proof_to_json(Proof{}));
  EXPECT_EQ(boost::json::serialize(json.at("pi_a")), R"(["0","1","0"])");
  EXPECT_EQ(boost::json::serialize(json.at("pi_b")), R"([["0","0"],["1","0"],["0","0"]])");
  EXPECT_EQ(boost::json::serialize(json.at("protocol")), R"("groth16")");
  EXPECT_EQ(boost::json::serialize(json.at("curve")), R"("bn128")");
}

// Directory iteration has no defined order, so the names are sorted to let callers compare them
// with a fixed list.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProverProve, OutputsAreWrittenWhole) {
  ostrel::testkit::TempDir dir;
  ProveOutput out;
  // The proof need not be valid here, because writing does not verify it; a known point and one
  // signal are enough to check the content.
  out.proof.pi_a = G1Affine::generator();
  out.public_signals = {Fr::from_u64(42)};
  ASSERT_TRUE(write_outputs(out, dir.path() / "proof.json", dir.path() / "public.json"));
  // The exact bytes matter: one space of indent, the number as a quoted string, and no line break
  // at the end.
  EXPECT_EQ(read_bytes(dir.path() / "public.json"), "[\n \"42\"\n]");
  EXPECT_EQ(read_bytes(dir.path() / "proof.json"), proof_to_json(out.proof));
  // Lists the whole directory, so a temporary file left by a successful write would show up as an
  // extra name.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"proof.json", "public.json"}));
  // Overwrites an existing file.
  out.public_signals = {Fr::from_u64(7)};
  ASSERT_TRUE(write_outputs(out, dir.path() / "proof.json", dir.path() / "public.json"));
  EXPECT_EQ(read_bytes(dir.path() / "public.json"), "[\n \"7\"\n]");

  // A missing directory: nothing is written.
  auto missing = write_outputs(out, dir.path() / "no/proof.json", dir.path() / "no/public.json");
  // The error names public.json, and the missing directory is not created.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to write " + (dir.path() / "no/public.json").string());
  // proof.json cannot replace a directory: no temporary file stays behind.
  ostrel::testkit::TempDir other;
  // A directory with the target name makes the last step for proof.json fail while public.json can
  // still be written. The listing below therefore expects public.json to exist beside the
  // untouched directory.
  std::filesystem::create_directory(other.path() / "proof.json");
  auto blocked = write_outputs(out, other.path() / "proof.json", other.path() / "public.json");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "failed to write " + (other.path() / "proof.json").string());
  EXPECT_EQ(listing(other.path()), (std::vector<std::string>{"proof.json", "public.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / "proof.json"));
}

// Two equal draws or a zero from a field of about 2^254 elements are so unlikely that either
// result points to a broken random source.
TEST(ProverProve, RandomScalarsDiffer) {
  auto a = ostrel::bn254::random_scalar();
  auto b = ostrel::bn254::random_scalar();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  EXPECT_FALSE(a->is_zero());
}

}  // namespace

namespace {

using namespace prover_test;
using namespace ostrel::prover;
using namespace ostrel::formats;
using ostrel::bn254::G1Affine;

// The example key with its first H point replaced by another point of G1: a
// key of the same shape whose table differs.
std::filesystem::path key_with_other_h(const std::filesystem::path& dir) {
  auto key = ZkeyFile::open(example_zkey());
  EXPECT_TRUE(key);
  // Takes the section only for its content: the span gives no file offset, so the first 64 bytes,
  // one stored G1 point, are searched for in the raw file.
  const auto h = key->section(ZkeySection::kH);
  std::string bytes = read_bytes(example_zkey());
  const std::string first(reinterpret_cast<const char*>(h.data()), 64);
  const auto at = bytes.find(first);
  EXPECT_NE(at, std::string::npos);
  // The replacement is converted to the stored form used in the key and has the same 64 bytes, so
  // the lengths and offsets of the container remain valid.
  const auto other = ostrel::bn254::to_stored(G1Affine::generator());
  bytes.replace(at, 64, reinterpret_cast<const char*>(other.data()), 64);
  const auto path = dir / "other.zkey";
  write_bytes(path, bytes);
  return path;
}

// The key is closed when this returns, so callers look only at whether the table opened and at the
// error text, and do not prove with the result.
ostrel::Result<HTable> open_table(const std::filesystem::path& table,
                                  const std::filesystem::path& zkey, bool portable) {
  const auto key = ZkeyFile::open(zkey);
  EXPECT_TRUE(key);
  return HTable::open(
      table, *key,
      portable ? ostrel::bn254::MsmKernel::kPortable : ostrel::bn254::MsmKernel::kAuto);
}

TEST(ProverTables, ProofsWithTheTableAreTheSameBytes) {
  ostrel::testkit::TempDir dir;
  for (const bool portable : {true, false}) {
    // The same kernel is used to write and to open the table, because the layout of the entries
    // depends on it.
    const auto kernel =
        portable ? ostrel::bn254::MsmKernel::kPortable : ostrel::bn254::MsmKernel::kAuto;
    const auto zkey = dir.path() / "circuit.zkey";
    // The second round uses the same path, so the copy must be allowed to replace the file of the
    // first.
    std::filesystem::copy_file(example_zkey(), zkey,
                               std::filesystem::copy_options::overwrite_existing);
    auto key = ZkeyFile::open(zkey);
    ASSERT_TRUE(key);
    const auto path = table_path(zkey);
    EXPECT_EQ(path.filename(), "circuit.zkey.tables");
    auto written = write_table(*key, path, kernel, 2);
    ASSERT_TRUE(written) << written.error().message();
    // write_table returns the number of bytes written, which must match the size of the file on
    // disk.
    EXPECT_EQ(*written, std::filesystem::file_size(path));
    auto table = HTable::open(path, *key, kernel);
    ASSERT_TRUE(table) << table.error().message();
    // The eight-lane layout is expected only when the default kernel is chosen and the processor
    // supports it. On other machines both rounds check the portable layout.
    EXPECT_EQ(table->layout().ifma, !portable && ostrel::bn254::msm_uses_ifma());
    EXPECT_EQ(table->layout().count, key->header().domain_size);
    for (const auto& wtns : {example_wtns(), second_wtns()}) {
      ProveOptions options;
      options.fixed_blinding = {Fr::from_u64(11), *Fr::from_decimal("1234567890123456789")};
      options.portable_kernels = portable;
      const ProveOutput without = prove_files(zkey, wtns, options);
      // The options hold only a pointer, so the table must stay alive through the proofs below.
      // The reference proof was made before this line and so without a table.
      options.h_table = &*table;
      for (const unsigned threads : {1u, 3u}) {
        options.threads = threads;
        const ProveOutput with = prove_files(zkey, wtns, options);
        // The table may change how the sum over the H points is computed but not its value, so
        // with fixed blinding the JSON must be identical for one thread and for three.
        EXPECT_EQ(proof_to_json(with.proof), proof_to_json(without.proof)) << portable << threads;
        EXPECT_TRUE(verifies(with));
      }
    }
  }
}

TEST(ProverTables, TablesThatDoNotFitAreRefused) {
  ostrel::testkit::TempDir dir;
  const auto other = key_with_other_h(dir.path());
  {
    // The block closes the changed key before the table is read back. The portable kernel is used
    // so that the test behaves the same on every processor.
    auto key = ZkeyFile::open(other);
    ASSERT_TRUE(key);
    ASSERT_TRUE(write_table(*key, table_path(other), ostrel::bn254::MsmKernel::kPortable, 1));
  }
  const std::string good = read_bytes(table_path(other));
  // The unmodified table must open first; otherwise the refusals below could have a cause other
  // than the change each case makes.
  ASSERT_TRUE(open_table(table_path(other), other, true));
  // The table of the changed key against the example key.
  auto foreign = open_table(table_path(other), example_zkey(), true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "made for another proving key");

  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The copies below differ from the good table in a single byte, so the length check passes and a
  // later check has to notice the change.
  std::string flipped_entry = good;
  flipped_entry[4096 + 5] ^= 1;  // base 0 of window 0, which is always checked
  std::string flipped_header = good;
  flipped_header[17] ^= 1;  // the window
  std::string version = good;
  version[8] = 2;
  // A short file is reported as truncated and a long one is not. A file of 100 bytes gets its own
  // message, since it is too short to state an expected size. The 8192 bytes of text are long
  // enough to get past that and are refused for their content.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() - 64),
       "the file has " + std::to_string(good.size() - 64) + " bytes, expected " +
           std::to_string(good.size()) + " (truncated)"},
      {"header only", good.substr(0, 100), "the file is truncated (100 bytes)"},
      {"longer", good + std::string(64, '\0'),
       "the file has " + std::to_string(good.size() + 64) + " bytes, expected " +
           std::to_string(good.size())},
      {"entry", flipped_entry, "the file's entries do not match the key's H points"},
      {"header", flipped_header, "the file's header is damaged"},
      {"version", version, "the file's header is damaged"},
      {"not a table", std::string(8192, 'x'), "not a table file"},
  };
  // Each case overwrites the same file and is opened with the key that made the good table, so the
  // damage is the only reason for a refusal.
  for (const Case& c : cases) {
    write_bytes(dir.path() / "bad.tables", c.bytes);
    auto table = open_table(dir.path() / "bad.tables", other, true);
    ASSERT_FALSE(table) << c.what;
    EXPECT_EQ(table.error().message(), c.message) << c.what;
  }
  auto missing = open_table(dir.path() / "missing.tables", other, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open the file");
}

TEST(ProverTables, EightLaneTableIsRefusedByThePortableKernel) {
  // The refusal needs a table in the eight-lane layout, which only a processor with these
  // instructions can produce, so the test is skipped elsewhere and not failed.
  if (!ostrel::bn254::msm_uses_ifma()) {
    GTEST_SKIP() << "this processor has no AVX-512 IFMA, so no 8-lane table can be made here";
  }
  ostrel::testkit::TempDir dir;
  const auto zkey = dir.path() / "circuit.zkey";
  std::filesystem::copy_file(example_zkey(), zkey);
  auto key = ZkeyFile::open(zkey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(write_table(*key, table_path(zkey), ostrel::bn254::MsmKernel::kAuto, 1));
  // Opening with the default kernel first shows that the table is sound and fits the key, so the
  // refusal that follows comes from the choice of kernel alone.
  ASSERT_TRUE(open_table(table_path(zkey), zkey, false));
  auto portable = open_table(table_path(zkey), zkey, true);
  ASSERT_FALSE(portable);
  EXPECT_EQ(portable.error().message(),
            "made for the AVX-512 IFMA kernel while the portable one is in use");
}

}  // namespace
