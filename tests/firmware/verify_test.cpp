/*
 * These tests cover firmware::CheckHeader on byte buffers and firmware::Verify on files written
 * into a TempDir. Each case starts from an Image built valid and changes one thing. The expected
 * util::Sentinel is matched with Is, and the message text is compared where a case gives one.
 * Verify's cases also fix the order of its checks: an empty file, a non-regular file and a file
 * over FlashSize come before the header, the expected size and finally the digest. A size or
 * digest of zero, below zero or empty means no expectation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "firmware/firmware.h"
#include "firmware/sha256.h"
#include "image_builder.h"

namespace {

using testimage::Bytes;
using testimage::Image;

struct HeaderCase {
  const char* name;
  Bytes bytes;
  // Null means the header passes.
  const util::Sentinel* want;  // null: passes
  const char* message;
};

TEST(CheckHeader, Table) {
  // This yields 48 bytes: a 24-byte header, an 8-byte record, 4 data bytes, and padding up to 48.
  Bytes good = Image{{4}}.Build();
  auto with = [&](size_t at, unsigned char v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  const HeaderCase cases[] = {
      {"empty", {}, &firmware::ErrEmpty, "firmware file is empty"},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), &firmware::ErrNotImage, "not an ESP firmware image"},
      {"bad magic", with(0, 0xEA), &firmware::ErrNotImage, "not an ESP firmware image"},
      {"chip 2", with(12, 2), &firmware::ErrWrongChip,
       "firmware is not built for ESP32-C3 (Ovelio) (chip id 0x0002)"},
      {"chip high byte", with(13, 0x12), &firmware::ErrWrongChip,
       "firmware is not built for ESP32-C3 (Ovelio) (chip id 0x1205)"},
      {"exactly 16 bytes", Bytes(good.begin(), good.begin() + 16), nullptr, nullptr},
      {"whole image", good, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = firmware::CheckHeader(c.bytes);
    if (!c.want) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(*c.want));
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

class Verify : public ::testing::Test {
 protected:
  std::string file(const Bytes& b, const char* name = "fw.bin") {
    auto p = dir / name;
    // Every case rewrites the same fw.bin, because writeFile truncates the file.
    testimage::writeFile(p, b);
    return p.string();
  }
  testimage::TempDir dir;
};

struct VerifyCase {
  const char* name;
  Bytes bytes;
  int64_t size;
  std::string sha256;
  const util::Sentinel* want;
  const char* message;  // null: the sentinel's own text
};

TEST_F(Verify, Table) {
  // Two segments with chip id 5 and an appended SHA-256.
  Bytes good = Image{{100, 37}, 5, true}.Build();
  std::string digest = firmware::Sha256Hex(good);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  int64_t n = static_cast<int64_t>(good.size());
  Bytes wrongChip = good;
  wrongChip[12] = 2;
  Bytes tenBytes(good.begin(), good.begin() + 10);

  // An upper-case digest passes here, so Verify compares case-insensitively. A size of 0 or -1 and
  // an empty digest each turn their own check off. A size of 7 is reported before the wrong
  // digest. A 63-character digest simply mismatches.
  const VerifyCase cases[] = {
      {"size and digest", good, n, digest, nullptr, nullptr},
      {"digest in upper case", good, n, upper, nullptr, nullptr},
      {"no expectations", good, 0, "", nullptr, nullptr},
      {"negative size means none", good, -1, digest, nullptr, nullptr},
      {"empty digest skips the comparison", good, n, "", nullptr, nullptr},
      {"empty file", {}, 0, "", &firmware::ErrEmpty, nullptr},
      {"size mismatch", good, n + 1, digest, &firmware::ErrSizeMismatch, nullptr},
      {"size reported before digest", good, 7, std::string(64, '0'), &firmware::ErrSizeMismatch,
       nullptr},
      {"digest mismatch", good, n, std::string(64, '0'), &firmware::ErrSHA256Mismatch, nullptr},
      {"truncated digest text", good, n, digest.substr(0, 63), &firmware::ErrSHA256Mismatch, nullptr},
      {"ten bytes", tenBytes, 0, "", &firmware::ErrNotImage, nullptr},
      {"wrong chip", wrongChip, 0, "", &firmware::ErrWrongChip,
       "firmware is not built for ESP32-C3 (Ovelio) (chip id 0x0002)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = firmware::Verify(file(c.bytes), c.size, c.sha256);
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    if (c.message) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
}

TEST_F(Verify, SizeMismatchNamesBothSizes) {
  auto st = firmware::Verify(file(Image{{4}}.Build()), 100, "");
  ASSERT_FALSE(st.has_value());
  // 48 is the built size of Image{{4}}.
  EXPECT_EQ(st.error().Message(), "firmware size mismatch: expected 100 bytes, got 48");
}

TEST_F(Verify, FlashSizeIsTheLimit) {
  // A valid image padded to the flash size passes; one byte more does not.
  Bytes b = Image{{64}}.Build();
  // Padding with 0xFF up to FlashSize passes, so the limit is inclusive. One byte more fails with
  // ErrTooLarge even when no size or digest is expected.
  b.resize(firmware::FlashSize, 0xFF);
  std::string digest = firmware::Sha256Hex(b);
  EXPECT_TRUE(firmware::Verify(file(b), firmware::FlashSize, digest).has_value());
  b.push_back(0xFF);
  auto st = firmware::Verify(file(b), 0, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(firmware::ErrTooLarge));
}

TEST_F(Verify, MissingFileGivesTheFileSystemError) {
  auto path = (dir / "absent.bin").string();
  auto st = firmware::Verify(path, 0, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + path + ": No such file or directory");
  // A missing file yields the operating-system error text and not ErrNotImage.
  EXPECT_FALSE(st.error().Is(firmware::ErrNotImage));
}

TEST_F(Verify, AnythingButARegularFileIsNoImage) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO nobody writes to must not block.
  for (std::string path : {dir.path().string(), std::string("/dev/zero"), (dir / "fifo").string()}) {
    SCOPED_TRACE(path);
    auto st = firmware::Verify(path, 0, "");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(firmware::ErrNotImage)) << st.error().Message();
  }
}

}  // namespace
