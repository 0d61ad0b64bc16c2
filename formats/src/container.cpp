/*
 * Reads and writes a sectioned binary container: a 12-byte header with magic, version and section
 * count, then sections that carry an id and a length before their body. walk_container checks the
 * framing in one pass and returns either the sections or a structured fault, which read_container
 * turns into a message. ContainerWriter goes the other way: it declares the section count up
 * front, tracks how many bytes the current section still owes, and keeps the first mismatch until
 * finish reports it.
 */
#include "ostrel/formats/container.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::formats {

std::expected<std::vector<Section>, ContainerFault> walk_container(
    std::span<const std::uint8_t> bytes, const ContainerRules& rules) {
  using Kind = ContainerFault::Kind;
  const std::uint64_t size = bytes.size();
  if (size < kFileHeaderSize) return std::unexpected(ContainerFault{Kind::kShortFile, size});
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != rules.magic) {
    return std::unexpected(ContainerFault{Kind::kWrongMagic, size});
  }
  // One fault object is filled as the fields are read, so a later failure also carries the
  // version, count and section id seen so far.
  ContainerFault fault{Kind::kWrongVersion, size};
  fault.version = load_u32(bytes, 4);
  if (fault.version != rules.version) return std::unexpected(fault);
  fault.count = load_u32(bytes, 8);
  // An empty exact_ids accepts any count and any ids. Otherwise this check, the membership test
  // and the duplicate test together make sure that each id of a list without repeats occurs
  // exactly once, in any order.
  if (!rules.exact_ids.empty() && fault.count != rules.exact_ids.size()) {
    fault.kind = Kind::kWrongCount;
    fault.expected = static_cast<std::uint32_t>(rules.exact_ids.size());
    return std::unexpected(fault);
  }
  std::vector<Section> sections;
  std::uint64_t at = kFileHeaderSize;
  for (std::uint32_t i = 0; i < fault.count; ++i) {
    // The subtraction cannot wrap: at starts at the header size and grows only by amounts already
    // checked to fit, so it never exceeds size.
    if (size - at < kSectionHeaderSize) {
      fault.kind = Kind::kCutSectionHeader;
      fault.index = i + 1;
      fault.offset = at;
      return std::unexpected(fault);
    }
    Section s;
    s.id = load_u32(bytes, at);
    const std::uint64_t length = load_u64(bytes, at + 4);
    at += kSectionHeaderSize;
    fault.id = s.id;
    // Comparing with what is left, rather than adding length to at, avoids overflow for a huge
    // length. In an 80-byte file the first body starts at 24, so 56 bytes remain and a length of
    // 100 is refused.
    if (length > size - at) {
      fault.kind = Kind::kSectionOverrun;
      fault.length = length;
      fault.offset = at;
      fault.remaining = size - at;
      return std::unexpected(fault);
    }
    if (!rules.exact_ids.empty() &&
        std::find(rules.exact_ids.begin(), rules.exact_ids.end(), s.id) == rules.exact_ids.end()) {
      fault.kind = Kind::kUnexpectedSection;
      return std::unexpected(fault);
    }
    if (find_optional_section(sections, s.id) != nullptr) {
      fault.kind = Kind::kDuplicateSection;
      return std::unexpected(fault);
    }
    s.offset = at;
    // The body is a view, so the caller's bytes must outlive the returned sections.
    s.body = bytes.subspan(at, length);
    sections.push_back(s);
    at += length;
  }
  if (at != size) {
    fault.kind = Kind::kTrailingBytes;
    fault.remaining = size - at;
    return std::unexpected(fault);
  }
  return sections;
}

ostrel::Result<std::vector<Section>> read_container(std::span<const std::uint8_t> bytes,
                                                    std::string_view magic, std::uint32_t version,
                                                    std::span<const std::uint32_t> required_ids) {
  auto sections = walk_container(bytes, {magic, version, required_ids});
  if (sections) return std::move(*sections);
  const ContainerFault& f = sections.error();
  using Kind = ContainerFault::Kind;
  switch (f.kind) {
    case Kind::kShortFile:
      return ostrel::fail(
          fmt::format("truncated file: {} bytes, shorter than the 12-byte header", f.size));
    case Kind::kWrongMagic:
      return ostrel::fail(fmt::format("not a {} file (wrong magic bytes)", magic));
    case Kind::kWrongVersion:
      return ostrel::fail(
          fmt::format("unsupported {} version {} (expected {})", magic, f.version, version));
    case Kind::kWrongCount:
      return ostrel::fail(fmt::format("{} sections declared, expected {}", f.count, f.expected));
    case Kind::kCutSectionHeader:
      return ostrel::fail(
          fmt::format("truncated file: section header {} of {} at offset {} is cut off", f.index,
                      f.count, f.offset));
    case Kind::kSectionOverrun:
      return ostrel::fail(
          fmt::format("truncated file: section {} declares {} bytes but only {} remain", f.id,
                      f.length, f.remaining));
    case Kind::kUnexpectedSection:
      return ostrel::fail(fmt::format("unexpected section id {}", f.id));
    case Kind::kDuplicateSection:
      return ostrel::fail(fmt::format("section {} appears twice", f.id));
    case Kind::kTrailingBytes:
      break;
  }
  return ostrel::fail(fmt::format("{} unexpected bytes after the last section", f.remaining));
}

const Section& find_section(std::span<const Section> sections, std::uint32_t id) {
  // The id must be present, because the result of the search is dereferenced unchecked. Ids
  // demanded through exact_ids meet this after a successful walk.
  return *find_optional_section(sections, id);
}

const Section* find_optional_section(std::span<const Section> sections, std::uint32_t id) {
  const auto it =
      std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.id == id; });
  return it == sections.end() ? nullptr : &*it;
}

ostrel::Error section_length_error(const Section& section, std::string_view name,
                                   std::uint64_t expected) {
  return ostrel::Error(fmt::format("section {} ({}) has {} bytes, expected {}", section.id, name,
                                   section.body.size(), expected));
}

ContainerWriter::ContainerWriter(ByteSink& sink, std::string_view magic, std::uint32_t version,
                                 std::uint32_t sections)
    : sink_(sink), magic_(magic), declared_sections_(sections) {
  // The header goes out before any section, so the count is a promise that finish checks. A magic
  // shorter than four bytes is padded with zeros.
  std::uint8_t head[kFileHeaderSize] = {};
  std::memcpy(head, magic.data(), std::min<std::size_t>(magic.size(), 4));
  store_u32(head + 4, version);
  store_u32(head + 8, sections);
  emit(head);
}

void ContainerWriter::close_section() {
  // Before the first section there is nothing to close. An earlier fault is kept, since later ones
  // may only follow from it.
  if (sections_ > 0 && current_left_ != 0 && !fault_) {
    fault_ = fmt::format("section {} of the {} file is {} bytes short of its declared length",
                         current_id_, magic_, current_left_);
  }
}

void ContainerWriter::begin_section(std::uint32_t id, std::uint64_t length) {
  close_section();
  ++sections_;
  current_id_ = id;
  current_left_ = length;
  std::uint8_t head[kSectionHeaderSize];
  store_u32(head, id);
  std::memcpy(head + 4, &length, 8);
  emit(head);
}

void ContainerWriter::write(std::span<const std::uint8_t> bytes) {
  if (sections_ > 0) {
    if (bytes.size() > current_left_ && !fault_) {
      fault_ = fmt::format("section {} of the {} file is longer than its declared length",
                           current_id_, magic_);
    }
    // The counter is unsigned, so it is clamped at zero: with 2 bytes left, a 5-byte write records
    // the fault and leaves 0. The bytes are still emitted.
    current_left_ -= std::min<std::uint64_t>(current_left_, bytes.size());
  }
  emit(bytes);
}

// Bypasses the section accounting, so that file and section headers count towards written_ but not
// towards a section's declared length.
void ContainerWriter::emit(std::span<const std::uint8_t> bytes) {
  sink_.write(bytes);
  written_ += bytes.size();
}

void ContainerWriter::write_u32(std::uint32_t v) {
  std::uint8_t b[4];
  store_u32(b, v);
  write(b);
}

ostrel::Status ContainerWriter::finish() {
  // No begin_section follows the last section, so its length is checked here.
  close_section();
  if (!fault_ && sections_ != declared_sections_) {
    fault_ = fmt::format("{} sections written to the {} file, {} declared", sections_, magic_,
                         declared_sections_);
  }
  if (fault_) return ostrel::fail(*fault_);
  return {};
}

}  // namespace ostrel::formats
