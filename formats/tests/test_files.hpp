/*
 * Locates the Groth16 test data, moves whole files in and out of strings, and takes iden3
 * containers apart for editing. A test reads a file, parses it into a Container, changes section
 * bodies and serializes the result; damage to the framing itself is patched into the serialized
 * string at an offset from header_offset. The integer helpers copy in the host's byte order, which
 * matches the format on little-endian machines.
 */
#pragma once
// Helpers for the prover tests: test-data paths, whole-file I/O, and an
// editable form of the iden3 binary container for making damaged files.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/formats/container.hpp"

namespace prover_test {

// testdata/groth16: the example circuit's key, witnesses and snarkjs proofs
// (testdata/README.md).
inline std::filesystem::path groth16_dir() {
  return std::filesystem::path(OSTREL_TESTDATA_DIR) / "groth16";
}
inline std::filesystem::path example_zkey() {
  return groth16_dir() / "circuit.zkey";
}
inline std::filesystem::path example_vkey() {
  return groth16_dir() / "verification_key.json";
}
inline std::filesystem::path example_wtns() {
  return groth16_dir() / "witness1.wtns";
}
inline std::filesystem::path second_wtns() {
  return groth16_dir() / "witness2.wtns";
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Copies instead of casting because `at` need not be aligned. The caller must make sure that 4
// bytes exist there.
inline std::uint32_t get_u32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
// Overwrites in place and never grows the string, so the 4 bytes must already exist.
inline void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  std::memcpy(&s[at], &v, 4);
}
inline void put_u64(std::string& s, std::size_t at, std::uint64_t v) {
  std::memcpy(&s[at], &v, 8);
}
inline std::string u32_bytes(std::uint32_t v) {
  std::string s(4, '\0');
  put_u32(s, 0, v);
  return s;
}

// A container taken apart: magic, version, and the sections in file order.
struct Container {
  std::string magic;
  std::uint32_t version = 0;
  std::vector<std::pair<std::uint32_t, std::string>> sections;

  // `bytes` must be a well-formed container.
  static Container parse(const std::string& bytes) {
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    Container c;
    c.magic = bytes.substr(0, 4);
    c.version = get_u32(bytes, 4);
    // Magic and version come from the file itself, so a container of any format can be parsed,
    // whether key or witness.
    const auto sections = ostrel::formats::walk_container(raw, {c.magic, c.version, {}});
    if (!sections) throw std::runtime_error("not a well-formed container");
    for (const ostrel::formats::Section& s : *sections) {
      c.sections.emplace_back(s.id, bytes.substr(s.offset, s.body.size()));
    }
    return c;
  }

  // Recomputes the section count and each length, so a body that was resized still gives
  // consistent framing.
  [[nodiscard]] std::string serialize() const {
    std::string out =
        magic + u32_bytes(version) + u32_bytes(static_cast<std::uint32_t>(sections.size()));
    for (const auto& [id, body] : sections) {
      std::string head(12, '\0');
      put_u32(head, 0, id);
      put_u64(head, 4, body.size());
      out += head + body;
    }
    return out;
  }

  // With a repeated id the first section wins. The reference allows edits in place, but adding or
  // removing sections can invalidate it.
  std::string& body(std::uint32_t id) {
    for (auto& [i, b] : sections) {
      if (i == id) return b;
    }
    throw std::runtime_error("no section " + std::to_string(id));
  }

  // Offset in the serialized file of section `id`'s 12-byte header.
  [[nodiscard]] std::size_t header_offset(std::uint32_t id) const {
    std::size_t at = 12;
    for (const auto& [i, b] : sections) {
      if (i == id) return at;
      at += 12 + b.size();
    }
    throw std::runtime_error("no section " + std::to_string(id));
  }
};

}  // namespace prover_test
