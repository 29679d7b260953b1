// A request body held while it arrives: one buffer, and the bound shared by all connections
// counts the room that buffer takes, however small the pieces it came in.
#include "desktop/http/held_body.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using desktop::HeldBody;
using desktop::HeldBytes;

constexpr size_t kSharedBound = 256 << 10;

// Keeps one-byte pieces until the body is refused or `most` bytes are kept; after each piece
// the bound counts exactly the body's room, which always holds what was kept. Whether the body
// was refused.
bool keepBytes(HeldBody& body, const HeldBytes& held, size_t others, size_t most) {
  while (body.Size() < most) {
    const size_t size = body.Size(), room = body.Room();
    if (!body.Keep("b")) {
      EXPECT_EQ(body.Size(), size);
      EXPECT_EQ(body.Room(), room);
      EXPECT_EQ(held.Held(), others + room);
      // Refused only when its room is full, and the bound cannot grant more.
      EXPECT_GE(size, room);
      return true;
    }
    EXPECT_EQ(held.Held(), others + body.Room());
    EXPECT_GE(body.Room(), body.Size());
    if (::testing::Test::HasFailure()) return false;
  }
  return false;
}

// What the bound counted is what the handed-over buffer takes, and it holds every byte kept.
void expectHandedOver(HeldBody& body, const HeldBytes& held, size_t others) {
  const size_t size = body.Size(), room = body.Room();
  std::string bytes = body.Release();
  EXPECT_EQ(bytes, std::string(size, 'b'));
  EXPECT_EQ(bytes.capacity(), room);
  EXPECT_EQ(held.Held(), others + room);
  body.LetGo();
  EXPECT_EQ(held.Held(), others);
}

TEST(HeldBody, ABodyOfOneBytePiecesReachesTheBoundWhenItsRoomDoes) {
  HeldBytes held(kSharedBound);
  HeldBody body(held, 1 << 20, std::nullopt);
  ASSERT_TRUE(keepBytes(body, held, 0, 1 << 20));
  EXPECT_LE(body.Room(), kSharedBound);
  expectHandedOver(body, held, 0);
}

TEST(HeldBody, BodiesShareTheBoundByTheirRoom) {
  HeldBytes held(kSharedBound);
  // Within its limit, or its declared length: its room never passes either.
  struct Case {
    std::string name;
    size_t limit;
    std::optional<uint64_t> length;
    size_t size;
  } cases[] = {
      {"a limit", 100 << 10, std::nullopt, 100 << 10},
      {"a declared length", 1 << 20, 5000, 5000},
      {"a declared length past the limit", 20 << 10, 1 << 20, 20 << 10},
      {"a tiny body", 1 << 20, std::nullopt, 10},
  };
  size_t others = 0;
  std::vector<std::unique_ptr<HeldBody>> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kept.push_back(std::make_unique<HeldBody>(held, c.limit, c.length));
    ASSERT_FALSE(keepBytes(*kept.back(), held, others, c.size));
    EXPECT_EQ(kept.back()->Size(), c.size);
    EXPECT_LE(kept.back()->Room(), c.length && *c.length < c.limit ? *c.length : c.limit);
    others += kept.back()->Room();
  }
  // The next body is refused as soon as its room would take the bound past what is left.
  HeldBody last(held, 1 << 20, std::nullopt);
  ASSERT_TRUE(keepBytes(last, held, others, 1 << 20));
  EXPECT_LE(others + last.Room(), kSharedBound);
  // What one lets go, another may take.
  others -= kept.front()->Room();
  kept.front()->LetGo();
  EXPECT_TRUE(last.Keep("b"));
  EXPECT_EQ(held.Held(), others + last.Room());
  expectHandedOver(last, held, others);
  kept.clear();
  EXPECT_EQ(held.Held(), 0u);
}

}  // namespace
