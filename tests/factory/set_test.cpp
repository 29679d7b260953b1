/*
 * These tests cover the factory checks. CheckLayout fits each row into 8 MB of flash outside the
 * cardid identity area, and check validates one row's size before its digest. verifySet runs the
 * layout check before reading any file, then checks each file in row order. Integrity failures
 * carry factory::ErrIntegrity, while layout failures never do. The last tests tie the carried
 * set's fixed table, its partition table and its bootloader and application images back to these
 * bounds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>

#include "device/flash/image.h"
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"

namespace {

using factory::Segment;

struct LayoutCase {
  const char* name;
  std::vector<Segment> segments;
  const char* want;  // null: passes
};

TEST(CheckLayout, Table) {
  constexpr int64_t maxI64 = std::numeric_limits<int64_t>::max();
  // From these cases the identity area spans 0x355000 up to, but not including, 0x35A000. For
  // example, 0x355000 + 0x1000 stops at the start and passes, while + 0x2000 overlaps. 0x7FF000 +
  // 0x2000 = 0x801000 passes 0x800000. maxI64 - 1 + 0x10 overflows int64, and it must be reported
  // as not fitting rather than wrap. Rows are checked in order, so "late" is reported although
  // "later" overlaps.
  const LayoutCase cases[] = {
      {"the carried table", {factory::Segments.begin(), factory::Segments.end()}, nullptr},
      {"ends where the area starts", {{0x355000, "a", 0x1000}}, nullptr},
      {"starts where the area ends", {{0x35A000, "a", 0x4A6000}}, nullptr},
      {"fills the flash above the area", {{0x35A000, "a", 0x800000 - 0x35A000}}, nullptr},
      {"overlaps the area's start", {{0x355000, "a", 0x2000}}, "a overlaps the cardid identity area"},
      {"covers the area", {{0x0, "a", 0x800000}}, "a overlaps the cardid identity area"},
      {"starts inside the area", {{0x357000, "a", 0x1000}}, "a overlaps the cardid identity area"},
      {"past 8 MB", {{0x7FF000, "a", 0x2000}}, "a does not fit in 8 MB flash"},
      {"negative offset", {{-0x1000, "a", 0x100}}, "a does not fit in 8 MB flash"},
      {"negative size", {{0x1000, "a", -1}}, "a does not fit in 8 MB flash"},
      {"end overflows", {{maxI64 - 1, "a", 0x10}}, "a does not fit in 8 MB flash"},
      {"first failure wins",
       {{0x0, "ok", 0x10}, {0x7FF000, "late", 0x2000}, {0x355000, "later", 0x2000}},
       "late does not fit in 8 MB flash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = factory::CheckLayout(c.segments);
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      // Layout failures are kept apart from integrity failures.
      EXPECT_FALSE(st.error().Is(factory::ErrIntegrity));
    }
  }
}

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Check, SizeThenDigest) {
  std::string digest = firmware::Sha256Hex(bytes("abcd"));
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct {
    const char* name;
    Segment row;
    std::string_view data;
    const char* want;
  } cases[] = {
      {"matches", {0, "a.bin", 4, digest}, "abcd", nullptr},
      {"short", {0, "a.bin", 4, digest}, "abc",
       "factory firmware failed its integrity check: a.bin is 3 bytes, want 4"},
      {"long and wrong", {0, "a.bin", 4, digest}, "abcde",
       "factory firmware failed its integrity check: a.bin is 5 bytes, want 4"},
      {"one byte changed", {0, "a.bin", 4, digest}, "abce",
       "factory firmware failed its integrity check: a.bin SHA-256 mismatch"},
      {"table digest in upper case", {0, "a.bin", 4, upper}, "abcd",
       "factory firmware failed its integrity check: a.bin SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = factory::check(c.row, bytes(c.data));
    if (!c.want) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      // Every failure of a single row carries ErrIntegrity.
      EXPECT_TRUE(st.error().Is(factory::ErrIntegrity));
    }
  }
}

TEST(VerifySet, LayoutFirstThenEachFileInOrder) {
  // std::less<> lets find take the string_view directly.
  std::map<std::string, std::string, std::less<>> files = {{"firmware/a.bin", "aaaa"}};
  auto read = [&](std::string_view name) -> util::Result<std::span<const unsigned char>> {
    auto it = files.find(name);
    if (it == files.end()) return util::Fail(util::Errorf("open {}: file does not exist", name));
    return bytes(it->second);
  };
  std::string digestA = firmware::Sha256Hex(bytes("aaaa"));
  std::vector<Segment> rows = {{0x0, "a.bin", 4, digestA}, {0x1000, "b.bin", 4, digestA}};

  auto st = factory::verifySet(rows, read);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(factory::ErrIntegrity));
  // A file the reader cannot supply is reported as "missing", not with the reader's open error.
  EXPECT_EQ(st.error().Message(), "factory firmware failed its integrity check: b.bin missing");

  files["firmware/b.bin"] = "bbbb";
  // b.bin now exists but its row holds the digest of "aaaa".
  st = factory::verifySet(rows, read);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "factory firmware failed its integrity check: b.bin SHA-256 mismatch");

  rows[1].SHA256 = "";
  // 0x355FFE lies inside the identity area. Because the layout is checked first, the empty digest
  // is never compared.
  rows[1].Offset = 0x355FFE;  // a bad layout is reported before any file
  st = factory::verifySet(rows, read);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "b.bin overlaps the cardid identity area");
}

// The carried set: the fixed half of the table, the half generated from the files, and the
// images themselves.
TEST(CarriedSet, TableDescribesTheCarriedFiles) {
  // These offsets and names are the fixed half of the table. Sizes and digests must match the
  // carried bytes.
  const std::pair<int64_t, std::string_view> fixed[] = {
      {0x0, "bootloader.bin"}, {0x8000, "partition-table.bin"}, {0x10000, "zemk_card.bin"}, {0x3FA000, "imgava.bin"}};
  ASSERT_EQ(factory::Segments.size(), std::size(fixed));
  for (size_t i = 0; i < std::size(fixed); ++i) {
    const auto& row = factory::Segments[i];
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Offset, fixed[i].first);
    EXPECT_EQ(row.Name, fixed[i].second);
    auto data = factory::ReadCarried("firmware/" + std::string(row.Name));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(static_cast<int64_t>(data->size()), row.Size);
    EXPECT_EQ(firmware::Sha256Hex(*data), row.SHA256);
  }
  EXPECT_TRUE(factory::Verify().has_value());
  // ReadCarried needs the "firmware/" prefix and rejects names outside the set.
  EXPECT_FALSE(factory::ReadCarried("bootloader.bin").has_value());
  EXPECT_FALSE(factory::ReadCarried("firmware/other.bin").has_value());
}

uint32_t le32(std::span<const unsigned char> b, size_t at) {
  uint32_t v;
  // memcpy reads the four bytes without any alignment requirement on the pointer.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(CarriedSet, PartitionTable) {
  auto t = *factory::ReadCarried("firmware/partition-table.bin");
  // This digest pins the exact carried table bytes.
  EXPECT_EQ(firmware::Sha256Hex(t), "590cd71c08f65e3af9cd7bc74047b6ba3eeda319ca4f1be6ebbf99cb7facea9c");
  // Its identity-area entry agrees with the fixed bounds the set is checked against.
  const unsigned char* cardid = nullptr;
  // The loop walks 32-byte entries while they start with 0xAA 0x50 and stop at the first one that
  // does not. The label starts at byte 12 and is read up to its first NUL.
  for (size_t at = 0; at + 32 <= t.size() && t[at] == 0xAA && t[at + 1] == 0x50; at += 32) {
    if (std::string_view(reinterpret_cast<const char*>(&t[at + 12])) == "cardid") cardid = &t[at];
  }
  ASSERT_NE(cardid, nullptr);
  auto entry = std::span(cardid, 32);
  // The entry holds its offset at byte 4 and its size at byte 8, and offset plus size must equal
  // CardIDEnd.
  EXPECT_EQ(le32(entry, 4), factory::CardIDStart);
  EXPECT_EQ(le32(entry, 4) + le32(entry, 8), factory::CardIDEnd);
}

TEST(CarriedSet, ImagesPassTheImageChecks) {
  for (std::string_view name : {"bootloader.bin", "zemk_card.bin"}) {
    SCOPED_TRACE(name);
    auto b = *factory::ReadCarried("firmware/" + std::string(name));
    // Both images must pass the generic header check and the bootloader check.
    EXPECT_TRUE(firmware::CheckHeader(b).has_value());
    EXPECT_TRUE(device::checkBootloader(b).has_value());
  }
}

}  // namespace
