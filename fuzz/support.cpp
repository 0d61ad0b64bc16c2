/*
 * Gives the targets their failure exit, a process-wide count of accepted inputs, scratch paths and
 * test data. File and directory errors, except those met while cleaning up or finding the
 * temporary directory, go through FUZZ_CHECK and so end in property_failed, which aborts. Scratch
 * objects fix their path at construction and remove it on destruction.
 */
#include "support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace ostrel::fuzz {

namespace fs = std::filesystem;

void property_failed(const char* expression, const char* file, int line, std::string_view detail) {
  // The precision bounds the print, since a string_view need not end in a null byte.
  std::fprintf(stderr, "%s:%d: property failed: %s\n%.*s\n", file, line, expression,
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Never reset: the replay compares the count before and after each input.
std::size_t accepted = 0;

}  // namespace

void note_accepted() {
  ++accepted;
}

std::size_t accepted_count() {
  return accepted;
}

namespace {

// The process id keeps targets running in parallel apart; within one process, equal names give the
// same path.
fs::path scratch_path(std::string_view name) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("ostrel-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name));
}

}  // namespace

ScratchFile::ScratchFile(std::string_view name) : path_(scratch_path(name)) {}

ScratchFile::~ScratchFile() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

const fs::path& ScratchFile::write(std::string_view bytes) {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error still shows in the check below.
  out.close();
  FUZZ_CHECK(out.good(), "cannot write the scratch file " + path_.string());
  // Owner-only, as key files must be (the service refuses others).
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ec);
  FUZZ_CHECK(!ec, "cannot restrict the scratch file " + path_.string());
  return path_;
}

ScratchDir::ScratchDir(std::string_view name) : path_(scratch_path(name)) {
  std::error_code ec;
  fs::create_directories(path_, ec);
  FUZZ_CHECK(!ec, "cannot create " + path_.string());
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string testdata_file(std::string_view relative) {
  const fs::path path = fs::path(OSTREL_TESTDATA_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good(), "cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ostrel::fuzz
