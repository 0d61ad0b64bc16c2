#pragma once
// Helpers shared by the fuzz targets: property checks that stop the run with
// a message, the input as text, a scratch file for readers that take a path,
// and the repository's test data.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::fuzz {

// Reports a broken property on standard error and aborts, so that libFuzzer
// keeps the input as a crash and the replay test fails.
[[noreturn]] void property_failed(const char* expression, const char* file, int line,
                                  std::string_view detail);

#define FUZZ_CHECK(condition, detail)                                          \
  do {                                                                         \
    if (!(condition)) {                                                        \
      ::ostrel::fuzz::property_failed(#condition, __FILE__, __LINE__, detail); \
    }                                                                          \
  } while (false)

// Marks the input under test as accepted: the target's reader took it and
// the target went on to its property checks. The replay counts such inputs
// and fails when the kept corpus has none, so that seeds which stopped
// parsing (after a format change) cannot skip every check unnoticed.
void note_accepted();
// Inputs marked so far in this process.
std::size_t accepted_count();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A file of this process in the temporary directory, rewritten for every
// input and removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's content with `bytes` (mode 0600) and returns its path.
  const std::filesystem::path& write(std::string_view bytes);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A directory of this process in the temporary directory, removed at exit.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file of testdata/ (aborts when it cannot be read).
std::string testdata_file(std::string_view relative);

}  // namespace ostrel::fuzz
