/*
 * Opens a witness file and checks it in full, so that later reads need no error path. The header
 * section must hold 40 bytes: a u32 element size, the 32-byte prime and a u32 count; the second
 * section holds that many 32-byte values. The result keeps the mapping, and value() decodes from
 * it on demand.
 */
#include "ostrel/prover/wtns.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "container.hpp"

namespace ostrel_prover {
namespace {

using namespace ostrel_bn254;

constexpr std::array<std::uint32_t, 2> kSectionIds = {1, 2};

}  // namespace

ostrel::Result<WtnsFile> WtnsFile::open(const std::filesystem::path& path) {
  const std::string context = "invalid witness " + path.string();
  auto fail = [&](std::string message) {
    return std::unexpected(ostrel::Error(std::move(message)).context(context));
  };
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto sections = detail::read_container(file->bytes(), "wtns", 2, kSectionIds);
  if (!sections) return std::unexpected(sections.error().context(context));
  const detail::Section& head = detail::find_section(*sections, 1);
  // read_u32 has no bounds check. The element size is judged before the full length, so a header
  // for 48-byte elements is reported as another field.
  if (head.body.size() < 4) {
    return std::unexpected(detail::section_length_error(head, "header", 40).context(context));
  }
  if (const std::uint32_t n8 = detail::read_u32(head.body, 0); n8 != 32) {
    return fail(fmt::format("field elements of {} bytes; BN254 needs 32", n8));
  }
  if (head.body.size() != 40) {
    return std::unexpected(detail::section_length_error(head, "header", 40).context(context));
  }
  if (detail::read_limbs(head.body, 4) != FrParams::kModulus) {
    return fail("the field prime is not BN254's r");
  }
  const std::uint32_t count = detail::read_u32(head.body, 36);
  const detail::Section& data = detail::find_section(*sections, 2);
  // Multiplied in 64 bits: a count of 2^27 would wrap to 0 in 32.
  if (data.body.size() != std::uint64_t{count} * 32) {
    return std::unexpected(
        detail::section_length_error(data, "values", std::uint64_t{count} * 32).context(context));
  }
  // Must precede the read of value 0 below.
  if (count == 0) return fail("the witness is empty");
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ostrel_bn254::detail::limbs_less(detail::read_limbs(data.body, 32 * std::size_t{i}),
                                          FrParams::kModulus)) {
      return fail(fmt::format("value {} is not below r", i));
    }
  }
  if (detail::read_limbs(data.body, 0) != Limbs{1, 0, 0, 0}) {
    return fail("the first value is not 1");
  }
  WtnsFile w;
  // Points into the mapping, which moves into the same object.
  w.values_ = data.body;
  w.count_ = count;
  w.file_ = std::move(*file);
  return w;
}

// Requires i below the count, which is not checked here. The dereference relies on open having
// found each value below r.
Fr WtnsFile::value(std::uint32_t i) const noexcept {
  return *Fr::from_canonical(detail::read_limbs(values_, 32 * std::size_t{i}));
}

}  // namespace ostrel_prover
