#include <stdexcept>

#include "factory/carried_facts.h"
#include "factory/factory.h"

namespace factory {

namespace {

// Sizes and digests come from the carried files at build time; offsets and order are fixed.
consteval Segment row(int64_t offset, std::string_view name) {
  for (const auto& f : carriedFacts) {
    if (f.name == name) return Segment{offset, name, f.size, f.sha256};
  }
  throw std::logic_error("no carried file of that name");
}

}  // namespace

constinit const std::array<Segment, 4> Segments = {
    row(0x0, "bootloader.bin"),
    row(0x8000, "partition-table.bin"),
    row(0x10000, "zemk_card.bin"),
    row(0x3FA000, "imgava.bin"),
};

}  // namespace factory
