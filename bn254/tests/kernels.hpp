#pragma once
// Tests that run once per arithmetic kernel: the portable 64-bit code, and the
// 8-lane AVX-512 IFMA code. On a processor without IFMA the IFMA instances are
// reported as skipped, with the reason, instead of running the portable code a
// second time and passing.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "ostrel/bn254/msm.hpp"
#include "ostrel/bn254/ntt.hpp"

namespace bn254_test {

enum class Kernel { kPortable, kIfma };

inline const char* kernel_text(Kernel k) {
  return k == Kernel::kIfma ? "Ifma" : "Portable";
}
// How GoogleTest shows the parameter in test names and reports.
inline void PrintTo(Kernel k, std::ostream* os) {
  *os << kernel_text(k);
}

class ByKernel : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (GetParam() == Kernel::kIfma && !ostrel::bn254::msm_uses_ifma()) {
      GTEST_SKIP() << "this processor has no AVX-512 IFMA, so the 8-lane kernel cannot run here";
    }
  }
  // kAuto is the 8-lane kernel once SetUp has let an IFMA instance through.
  static ostrel::bn254::MsmKernel msm_kernel() {
    return GetParam() == Kernel::kIfma ? ostrel::bn254::MsmKernel::kAuto
                                       : ostrel::bn254::MsmKernel::kPortable;
  }
  static ostrel::bn254::NttKernel ntt_kernel() {
    return GetParam() == Kernel::kIfma ? ostrel::bn254::NttKernel::kAuto
                                       : ostrel::bn254::NttKernel::kPortable;
  }
};

inline std::string kernel_name(const ::testing::TestParamInfo<Kernel>& info) {
  return kernel_text(info.param);
}

// The processor's feature flags as the operating system reports them (the
// "flags" line of /proc/cpuinfo), independent of the library's own detection.
// Empty when there is no such line.
inline std::set<std::string> cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("flags")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

}  // namespace bn254_test
