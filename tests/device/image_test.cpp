/*
 * Checks device::checkBootloader and device::validateImage against tables of images built by
 * testimage::Image, cut short or with single bytes changed. Each bootloader row pairs bytes with
 * the expected error message, or none for success. Each validation row also expects a
 * util::CodedError code. The ValidateImage fixture writes the bytes to a temporary file and opens
 * it as a request carries it, so validation reads through the open descriptor. Separate tests
 * cover the 8 MB flash limit, a request that carries only a path, and opened paths that hold no
 * image.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "device/flash/image.h"
#include "firmware/sha256.h"
#include "image_builder.h"
#include "opened_image.h"
#include "util/coded_error.h"

namespace {

using testimage::Bytes;
using testimage::Image;

// One row of the bootloader table: want is the exact message checkBootloader must fail with.
struct BootCase {
  const char* name;
  Bytes bytes;
  const char* want;  // null: passes
};

TEST(CheckBootloader, Table) {
  // Takes b by value, so each row gets its own changed copy and the base images stay intact for
  // the rows after it.
  auto set = [](Bytes b, size_t at, unsigned char v) {
    b[at] = v;
    return b;
  };
  // Writes a little-endian 32-bit segment length at the given offset, through putLE32.
  auto setLen = [](Bytes b, size_t at, uint32_t v) {
    testimage::putLE32(b, at, v);
    return b;
  };
  // No segments: the checksum 0xEF sits at byte 31.
  Bytes empty(32, 0);
  empty[0] = 0xE9;
  empty[31] = 0xEF;
  // Three segments of 5, 16 and 3 bytes, going by the offsets the rows below use.
  Bytes three = Image{{5, 16, 3}}.Build();
  // The walk ends at 32, on a block boundary: the checksum is byte 47, after 15 bytes of padding.
  Bytes aligned = Image{{0}}.Build();
  // One 8-byte segment: 24 header bytes, an 8-byte segment header and 8 data bytes end at 40, so
  // cutting at 40 keeps the whole segment and drops only the checksum block.
  Bytes eight = Image{{8}}.Build();
  // Offsets assume a 24-byte image header, then for each segment an 8-byte header with its length
  // at +4, then its data. So 24+8 is segment 0's first data byte, and 24+8+5+4 is segment 1's
  // length field. Byte 1 holds the segment count, so 4 or 255 runs out at segment 3.
  const BootCase cases[] = {
      {"valid, three segments", three, nullptr},
      {"valid, walk ends on a block boundary", aligned, nullptr},
      {"valid with digest appended", Image{{40, 9}, 5, true}.Build(), nullptr},
      {"no segments", empty, nullptr},
      {"no segments, 31 bytes", Bytes(empty.begin(), empty.begin() + 31), "bootloader checksum is missing"},
      {"23 bytes", Bytes(23, 0xE9), "bootloader image is truncated"},
      {"checksum flipped", set(three, three.size() - 1, three.back() ^ 1), "bootloader checksum mismatch"},
      {"data flipped", set(three, 24 + 8, three[24 + 8] ^ 0x80), "bootloader checksum mismatch"},
      {"checksum block cut", Bytes(three.begin(), three.end() - 1), "bootloader checksum is missing"},
      {"one segment more than present", set(three, 1, 4), "bootloader segment 3 is truncated"},
      {"segment count 255", set(three, 1, 255), "bootloader segment 3 is truncated"},
      {"length past the end", setLen(three, 24 + 8 + 5 + 4, 1000), "bootloader segment 1 is truncated"},
      {"length 0xFFFFFFFF", setLen(three, 24 + 4, 0xFFFFFFFF), "bootloader segment 0 is truncated"},
      {"segment header cut", Bytes(three.begin(), three.begin() + 24 + 7), "bootloader segment 0 is truncated"},
      // A length may use every byte after its header, but not one more.
      {"length up to the end", Bytes(eight.begin(), eight.begin() + 40), "bootloader checksum is missing"},
      {"length one past the end", setLen(Bytes(eight.begin(), eight.begin() + 40), 24 + 4, 9),
       "bootloader segment 0 is truncated"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the row's name, since all rows share one test.
    SCOPED_TRACE(c.name);
    auto st = device::checkBootloader(c.bytes);
    if (!c.want) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // from a result that holds an error.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // ASSERT ends the whole test rather than the row, so error() is never read from a successful
      // result.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

class ValidateImage : public ::testing::Test {
 protected:
  // A request for a file holding b, opened as the job manager opens it.
  device::Request file(const Bytes& b, std::string sha256 = "", int64_t size = 0) {
    // Every call writes the same fw.bin, replacing the previous row's contents.
    auto p = dir / "fw.bin";
    testimage::writeFile(p, b);
    return opened(p.string(), std::move(sha256), size);
  }
  static device::Request opened(const std::string& path, std::string sha256 = "", int64_t size = 0) {
    // Size 0 and an empty digest are the defaults; the table shows that size 0 skips the size
    // comparison and that an empty digest fails it.
    return {.Image = path, .ImageFile = devicetest::OpenedImage(path), .SHA256 = std::move(sha256), .Size = size};
  }
  // The code and message of a failure, or "ok".
  static std::pair<std::string, std::string> outcome(const util::Result<Bytes>& r) {
    // Maps a result to a comparable pair: ("ok", "") on success, ("uncoded", message) for a plain
    // error, otherwise the code's name and message.
    if (r) return {"ok", ""};
    const auto* c = r.error().As<util::CodedError>();
    if (!c) return {"uncoded", r.error().Message()};
    // The outer message must equal the coded one, so no wrapping may add text around the coded
    // error.
    EXPECT_EQ(c->Message, r.error().Message());
    return {std::string(util::Name(c->Code)), c->Message};
  }
  testimage::TempDir dir;
};

struct ValidateCase {
  const char* name;
  Bytes bytes;
  int64_t size;
  std::string sha256;  // "own": the bytes' digest
  const char* code;
  const char* message;
};

TEST_F(ValidateImage, Table) {
  Bytes good = Image{{300, 20}, 5, true}.Build();
  int64_t n = static_cast<int64_t>(good.size());
  auto mutate = [&](size_t at, unsigned char v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // With its own digest it passes the checksum step and fails only as "Not an ESP firmware image",
  // so the digest is checked before the format.
  Bytes tenBytes(good.begin(), good.begin() + 10);
  // A segment that runs past the bootloader region even though the file goes on.
  Bytes longSegment = Image{{0x8000}}.Build();
  // Row order shows the check order: "size before digest" fails on size although its digest is
  // also wrong. With a 32-byte SHA-256 digest appended, good.size()-33 is the last byte before the
  // digest.
  const ValidateCase cases[] = {
      {"valid", good, n, "own", "ok", ""},
      {"digest in upper case", good, n, "OWN", "ok", ""},
      {"size 0 is not compared", good, 0, "own", "ok", ""},
      {"empty", {}, 0, "own", "image", "Firmware file is empty"},
      {"size mismatch", good, n - 1, "own", "checksum", "Firmware size does not match the catalog"},
      {"negative size", good, -1, "own", "checksum", "Firmware size does not match the catalog"},
      {"size before digest", good, 3, std::string(64, 'a'), "checksum", "Firmware size does not match the catalog"},
      {"digest mismatch", good, n, std::string(64, 'a'), "checksum", "Firmware SHA-256 mismatch"},
      {"empty digest never matches", good, n, "", "checksum", "Firmware SHA-256 mismatch"},
      {"ten bytes, other digest", tenBytes, 0, std::string(64, 'a'), "checksum", "Firmware SHA-256 mismatch"},
      {"ten bytes, own digest", tenBytes, 0, "own", "image", "Not an ESP firmware image"},
      {"bad magic", mutate(0, 0xE8), n, "own", "image", "Not an ESP firmware image"},
      {"chip 2", mutate(12, 2), n, "own", "image_chip", "Firmware is not built for ESP32-C3 (chip id 0x0002)"},
      {"bootloader checksum", mutate(good.size() - 33, good[good.size() - 33] ^ 1), n, "own", "image",
       "bootloader checksum mismatch"},
      {"segment past the bootloader region", longSegment, 0, "own", "image", "bootloader segment 0 is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sha = c.sha256;
    // "own" becomes the bytes' hex digest; "OWN" is upper-cased after that, to show the comparison
    // accepts either case.
    if (sha == "own" || sha == "OWN") {
      sha = firmware::Sha256Hex(c.bytes);
      if (c.sha256 == "OWN") std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
    }
    auto r = device::validateImage(file(c.bytes, sha, c.size));
    EXPECT_EQ(outcome(r), std::make_pair(std::string(c.code), std::string(c.message)));
    if (r) {
      // On success the returned bytes are exactly the file's contents.
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

// 0x800000 bytes (8 MiB) are accepted. One more byte is refused even with size 0, so the limit
// holds without a catalog size.
TEST_F(ValidateImage, FlashSizeIsTheLimit) {
  Bytes b = Image{{64}}.Build();
  b.resize(0x800000, 0xFF);
  auto r = device::validateImage(file(b, firmware::Sha256Hex(b), 0x800000));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->size(), 0x800000u);
  b.push_back(0xFF);
  EXPECT_EQ(outcome(device::validateImage(file(b, firmware::Sha256Hex(b)))),
            std::make_pair(std::string("image"), std::string("Firmware is larger than the 8 MB Ovelio flash")));
}

TEST_F(ValidateImage, UnreadableFiles) {
  // A FIFO with no writer; OpenedImage opens it with O_NONBLOCK, so opening does not wait for one.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The job reads only what it was handed open; a path alone is never opened.
  testimage::writeFile(dir / "fw.bin", Image{{64}}.Build());
  // The request holds a valid image's path but no ImageFile.
  EXPECT_EQ(outcome(device::validateImage({.Image = (dir / "fw.bin").string()})),
            std::make_pair(std::string("image"), std::string("No firmware file was opened")));
  // A directory, /dev/zero and the FIFO all open but give no valid image, and each ends in the
  // same "image" error, not in another code.
  for (std::string path : {dir.path().string(), std::string("/dev/zero"), (dir / "fifo").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(device::validateImage(opened(path))),
              std::make_pair(std::string("image"), std::string("Not an ESP firmware image")));
  }
}

}  // namespace
