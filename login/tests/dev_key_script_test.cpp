// The development-key script, run from a copy of the scripts directory so that
// the checkout's own .keys directory is left alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ostrel/login/signing_key.hpp"
#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DevSigningKeyScript, MakesOneUsableKeyWithPrivateModes) {
  ostrel::testkit::TempDir tmp;
  fs::create_directories(tmp.path() / "scripts");
  const fs::path script = tmp.path() / "scripts" / "dev-signing-key.sh";
  fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "scripts" / "dev-signing-key.sh", script);

  const auto first = ostrel::testkit::run_process({"bash", script.string()},
                                                  {{"OSTREL_JWT_SIGNING_KEY_FILE", std::nullopt}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path key = fs::canonical(tmp.path()) / ".keys" / "jwt-signing-key.pem";
  EXPECT_EQ(first.out, "export OSTREL_JWT_SIGNING_KEY_FILE=" + key.string() + "\n");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  const std::string text = ostrel::testkit::read_file(key);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----")) << text.substr(0, 40);
  const auto loaded = ostrel::login::load_signing_key_file(key);
  ASSERT_TRUE(loaded) << ostrel::fatal_report(loaded.error());
  EXPECT_EQ(loaded->modulus().size(), 256u);

  // A second run keeps the key (and repairs a loosened mode).
  fs::permissions(key, fs::perms::owner_read | fs::perms::group_read);
  const auto second = ostrel::testkit::run_process({"bash", script.string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(ostrel::testkit::read_file(key), text);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace
