// Replays kept fuzz inputs through a target without libFuzzer: every file
// named on the command line, or found directly in a directory named there,
// is passed once to LLVMFuzzerTestOneInput. A broken property aborts. The
// run fails too when the target accepted none of the inputs (see
// note_accepted in support.hpp): its property checks would all have been
// skipped. The normal build links each target with this entry and runs it as
// a test.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::size_t accepted = 0;  // inputs the target accepted
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that reads past it are caught
    // by the address sanitizer where it is on.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    const std::size_t marked = ostrel::fuzz::accepted_count();
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
    if (ostrel::fuzz::accepted_count() > marked) ++accepted;
  }
  std::printf("replayed %zu inputs, %zu accepted by the target\n", inputs.size(), accepted);
  std::fflush(stdout);
  if (accepted == 0) {
    std::fprintf(stderr, "none of the inputs was accepted: every property check was skipped\n");
    return 1;
  }
  return 0;
}
