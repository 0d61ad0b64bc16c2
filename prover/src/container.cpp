#include "container.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel_prover::detail {

ostrel::Result<std::vector<Section>> read_container(std::span<const std::uint8_t> bytes,
                                                    std::string_view magic, std::uint32_t version,
                                                    std::span<const std::uint32_t> required_ids) {
  if (bytes.size() < 12) {
    return ostrel::fail(
        fmt::format("truncated file: {} bytes, shorter than the 12-byte header", bytes.size()));
  }
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != magic) {
    return ostrel::fail(fmt::format("not a {} file (wrong magic bytes)", magic));
  }
  const std::uint32_t file_version = read_u32(bytes, 4);
  if (file_version != version) {
    return ostrel::fail(
        fmt::format("unsupported {} version {} (expected {})", magic, file_version, version));
  }
  const std::uint32_t count = read_u32(bytes, 8);
  if (count != required_ids.size()) {
    return ostrel::fail(
        fmt::format("{} sections declared, expected {}", count, required_ids.size()));
  }
  std::vector<Section> sections;
  std::uint64_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 12) {
      return ostrel::fail(fmt::format(
          "truncated file: section header {} of {} at offset {} is cut off", i + 1, count, at));
    }
    Section s;
    s.id = read_u32(bytes, at);
    const std::uint64_t length = read_u64(bytes, at + 4);
    at += 12;
    if (length > bytes.size() - at) {
      return ostrel::fail(
          fmt::format("truncated file: section {} declares {} bytes but only {} remain", s.id,
                      length, bytes.size() - at));
    }
    if (std::find(required_ids.begin(), required_ids.end(), s.id) == required_ids.end()) {
      return ostrel::fail(fmt::format("unexpected section id {}", s.id));
    }
    if (std::any_of(sections.begin(), sections.end(),
                    [&](const Section& o) { return o.id == s.id; })) {
      return ostrel::fail(fmt::format("section {} appears twice", s.id));
    }
    s.offset = at;
    s.body = bytes.subspan(at, length);
    sections.push_back(s);
    at += length;
  }
  if (at != bytes.size()) {
    return ostrel::fail(
        fmt::format("{} unexpected bytes after the last section", bytes.size() - at));
  }
  return sections;
}

const Section& find_section(const std::vector<Section>& sections, std::uint32_t id) {
  return *std::find_if(sections.begin(), sections.end(),
                       [&](const Section& s) { return s.id == id; });
}

ostrel::Error section_length_error(const Section& section, std::string_view name,
                                   std::uint64_t expected) {
  return ostrel::Error(fmt::format("section {} ({}) has {} bytes, expected {}", section.id, name,
                                   section.body.size(), expected));
}

}  // namespace ostrel_prover::detail
