/*
 * Reads a witness file into a checked, memory-mapped WtnsFile, and encodes field values in the
 * same format. open validates the header, the section lengths and all values once, after which
 * value can decode an element straight from the mapping without an error path. encode_wtns
 * declares the section lengths up front and then writes exactly that many bytes into an in-memory
 * sink.
 */
#include "ostrel/formats/wtns.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "ostrel/formats/container.hpp"

namespace ostrel::formats {
namespace {

using namespace ostrel::bn254;

constexpr std::uint32_t id_of(WtnsSection s) {
  return static_cast<std::uint32_t>(s);
}

constexpr std::array<std::uint32_t, 2> kSectionIds = {id_of(WtnsSection::kHeader),
                                                      id_of(WtnsSection::kValues)};

}  // namespace

ostrel::Result<WtnsFile> WtnsFile::open(const std::filesystem::path& path) {
  const std::string context = "invalid witness " + path.string();
  auto fail = [&](std::string message) {
    return std::unexpected(ostrel::Error(std::move(message)).context(context));
  };
  OSTREL_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(path));
  OSTREL_ASSIGN_OR_RETURN(const std::vector<Section> sections,
                          read_container(file.bytes(), kWtnsMagic, kWtnsVersion, kSectionIds),
                          context);
  const Section& head = find_section(sections, id_of(WtnsSection::kHeader));
  if (head.body.size() < 4) {
    return std::unexpected(section_length_error(head, "header", kWtnsHeaderSize).context(context));
  }
  if (const std::uint32_t n8 = load_u32(head.body, 0); n8 != 32) {
    return fail(fmt::format("field elements of {} bytes; BN254 needs 32", n8));
  }
  if (head.body.size() != kWtnsHeaderSize) {
    return std::unexpected(section_length_error(head, "header", kWtnsHeaderSize).context(context));
  }
  if (load_limbs(head.body, 4) != FrParams::kModulus) {
    return fail("the field prime is not BN254's r");
  }
  const std::uint32_t count = load_u32(head.body, 36);
  const Section& data = find_section(sections, id_of(WtnsSection::kValues));
  // The count is widened before the multiplication: in 32 bits, 2^27 values times 32 would wrap to
  // 0 and match an empty section.
  if (data.body.size() != std::uint64_t{count} * 32) {
    return std::unexpected(
        section_length_error(data, "values", std::uint64_t{count} * 32).context(context));
  }
  if (count == 0) return fail("the witness is empty");
  // value dereferences its decoded result unchecked, so an element that is not below r has to be
  // refused here.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ostrel::bn254::detail::limbs_less(load_limbs(data.body, 32 * std::size_t{i}),
                                           FrParams::kModulus)) {
      return fail(fmt::format("value {} is not below r", i));
    }
  }
  // Wire 0 of a circuit carries the constant 1.
  if (load_limbs(data.body, 0) != Limbs{1, 0, 0, 0}) {
    return fail("the first value is not 1");
  }
  WtnsFile w;
  // The span points into the mapping. Moving the file afterwards hands over the same address, so
  // the span stays valid for as long as the WtnsFile holds the mapping.
  w.values_ = data.body;
  w.count_ = count;
  w.file_ = std::move(file);
  return w;
}

std::vector<std::uint8_t> encode_wtns(std::span<const Fr> values) {
  struct VectorSink final : ByteSink {
    std::vector<std::uint8_t> bytes;
    void write(std::span<const std::uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
  } sink;
  ContainerWriter out(sink, kWtnsMagic, kWtnsVersion, 2);
  // The header body is 4 bytes of element size, 32 of prime and 4 of count, 40 in all.
  out.begin_section(id_of(WtnsSection::kHeader), kWtnsHeaderSize);
  out.write_u32(32);
  std::uint8_t limbs[32];
  store_limbs(limbs, FrParams::kModulus);
  out.write(limbs);
  out.write_u32(static_cast<std::uint32_t>(values.size()));
  out.begin_section(id_of(WtnsSection::kValues), std::uint64_t{32} * values.size());
  for (const Fr& v : values) {
    store_limbs(limbs, v.to_limbs());
    out.write(limbs);
  }
  (void)out.finish();  // the lengths above are those declared
  return std::move(sink.bytes);
}

// i is not checked here and must be below the count.
Fr WtnsFile::value(std::uint32_t i) const noexcept {
  return *Fr::from_canonical(load_limbs(values_, 32 * std::size_t{i}));
}

}  // namespace ostrel::formats
