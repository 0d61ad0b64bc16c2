#pragma once
// Helpers shared by the example-circuit and login-circuit tests.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/testing/process.hpp"

namespace ostrel::testkit::circuit {

// A process's exit and both outputs, for failure messages.
inline std::string describe(const ostrel::testkit::ProcessOutput& out) {
  return "exit " + std::to_string(out.exit_code) + ", signal " + std::to_string(out.signal) +
         "\nstdout:\n" + out.out + "\nstderr:\n" + out.err;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// 1-based line of the only line of `file` that contains `snippet`; 0 when
// there is none or more than one.
inline int circuit_line(const std::filesystem::path& file, std::string_view snippet) {
  std::ifstream source(file);
  std::string line;
  int number = 0, found = 0, hits = 0;
  while (std::getline(source, line)) {
    ++number;
    if (line.find(snippet) != std::string::npos) {
      found = number;
      ++hits;
    }
  }
  return hits == 1 ? found : 0;
}

// Members of an input.json object whose values are decimal strings.
inline void set_member(boost::json::object& o, std::string_view key, std::string value) {
  o[key] = value;
}
inline std::size_t number(const boost::json::object& o, std::string_view key) {
  return std::stoul(std::string(o.at(key).as_string()));
}

}  // namespace ostrel::testkit::circuit
