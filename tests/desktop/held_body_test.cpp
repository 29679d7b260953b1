// A request body held while it arrives: one buffer, and the bound shared by all connections
// counts the room that buffer takes, however small the pieces it came in, for as long as it
// lives: while it grows, the old buffer and the new one both; once handed over, wherever it goes.
// Beside it, what its connection holds counts for as long as the body is held. A buffer freed
// leaves the process at once.
#include "desktop/http/held_body.h"

#include <gtest/gtest.h>

#include "desktop/http/body.h"
#include "mapped.h"
#include "platform/pages.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using desktop::HeldBody;
using desktop::HeldBytes;

constexpr size_t kSharedBound = 256 << 10;

// A body that counts nothing besides its room.
std::unique_ptr<HeldBody> start(HeldBytes& held, size_t limit, std::optional<uint64_t> length = std::nullopt) {
  auto body = HeldBody::Start(held, limit, length, 0);
  EXPECT_TRUE(body.has_value());
  return body ? std::make_unique<HeldBody>(std::move(*body)) : nullptr;
}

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

// What the bound counted is what the handed-over buffer takes, and it holds every byte kept; the
// count goes with the buffer, and comes back once the buffer is freed.
void expectHandedOver(HeldBody& body, const HeldBytes& held, size_t others) {
  const size_t size = body.Size(), room = body.Room();
  const char* at = nullptr;
  {
    auto bytes = body.Release();
    EXPECT_EQ(bytes.Bytes(), std::string(size, 'b'));
    at = bytes.Bytes().data();
    body.LetGo();
    EXPECT_EQ(held.Held(), others + room);
    EXPECT_TRUE(testsupport::AnyPageMapped(at, room));
  }
  EXPECT_EQ(held.Held(), others);
  EXPECT_FALSE(testsupport::AnyPageMapped(at, room));
}

TEST(HeldBody, ABodyOfOneBytePiecesReachesTheBoundWhenItsRoomDoes) {
  HeldBytes held(kSharedBound);
  auto body = start(held, 1 << 20);
  ASSERT_TRUE(keepBytes(*body, held, 0, 1 << 20));
  EXPECT_LE(body->Room(), kSharedBound);
  expectHandedOver(*body, held, 0);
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
    kept.push_back(start(held, c.limit, c.length));
    ASSERT_FALSE(keepBytes(*kept.back(), held, others, c.size));
    EXPECT_EQ(kept.back()->Size(), c.size);
    // Rooms take whole pages.
    EXPECT_LE(kept.back()->Room(), platform::Pages::SizeFor(c.length && *c.length < c.limit ? *c.length : c.limit));
    others += kept.back()->Room();
  }
  // The next body is refused as soon as its room would take the bound past what is left.
  auto last = start(held, 1 << 20);
  ASSERT_TRUE(keepBytes(*last, held, others, 1 << 20));
  EXPECT_LE(others + last->Room(), kSharedBound);
  // What one lets go, another may take.
  others -= kept.front()->Room();
  kept.front()->LetGo();
  EXPECT_TRUE(last->Keep("b"));
  EXPECT_EQ(held.Held(), others + last->Room());
  expectHandedOver(*last, held, others);
  kept.clear();
  EXPECT_EQ(held.Held(), 0u);
}

// While a body's buffer grows, the old one and the new one both live until the bytes have moved
// over: the bound must have room for both. Room doubles from 4 KiB, so the growth from 16 KiB
// to 32 KiB holds 48 KiB for a moment.
TEST(HeldBody, WhileItsRoomGrowsTheOldRoomAndTheNewAreCountedTogether) {
  constexpr size_t kKiB = 1 << 10;
  struct Case {
    size_t bound;
    size_t room;  // the most room the body reaches
  } cases[] = {
      {48 * kKiB - 1, 16 * kKiB},
      {48 * kKiB, 32 * kKiB},
      {96 * kKiB - 1, 32 * kKiB},
      {96 * kKiB, 64 * kKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("a bound of " + std::to_string(c.bound));
    HeldBytes held(c.bound);
    auto body = start(held, 1 << 20);
    ASSERT_TRUE(keepBytes(*body, held, 0, 1 << 20));
    EXPECT_EQ(body->Room(), c.room);
    EXPECT_EQ(body->Size(), c.room);
  }
  // Another body's room counts the same: what is left must hold both buffers of the one growing.
  HeldBytes held(64 * kKiB - 1);
  auto other = start(held, 16 * kKiB);
  ASSERT_FALSE(keepBytes(*other, held, 0, 16 * kKiB));
  auto body = start(held, 1 << 20);
  ASSERT_TRUE(keepBytes(*body, held, other->Room(), 1 << 20));
  EXPECT_EQ(body->Room(), 16 * kKiB);
}

// A buffer replaced, as the room a body outgrows is by the new one, or freed, as the last is once
// let go, is unmapped at once, and its count given back with it: freed to the allocator, it could
// stay with the process however little the bound counts.
TEST(HeldBody, ARoomOutgrownOrFreedLeavesTheProcess) {
  constexpr size_t kKiB = 1 << 10;
  HeldBytes held(kSharedBound);
  auto room = desktop::CountedBytes::Make(held, 4 * kKiB);
  ASSERT_TRUE(room.has_value());
  ASSERT_TRUE(room->Append(std::string(4 * kKiB, 'b')));
  const char* old = room->Bytes().data();
  auto grown = desktop::CountedBytes::Make(held, 8 * kKiB);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(held.Held(), 12 * kKiB);
  ASSERT_TRUE(grown->Append(room->Bytes()));
  const char* now = grown->Bytes().data();
  *room = std::move(*grown);
  EXPECT_FALSE(testsupport::AnyPageMapped(old, 4 * kKiB));
  EXPECT_EQ(held.Held(), 8 * kKiB);
  EXPECT_EQ(room->Bytes(), std::string(4 * kKiB, 'b'));
  EXPECT_EQ(room->Bytes().data(), now);
  room.reset();
  EXPECT_FALSE(testsupport::AnyPageMapped(now, 8 * kKiB));
  EXPECT_EQ(held.Held(), 0u);
}

// What the body's connection holds besides the body counts from the start until the body is let
// go, also after its bytes are handed over; a body whose connection's share does not fit is
// refused before any of it is kept.
TEST(HeldBody, WhatItsConnectionHoldsCountsWhileTheBodyIsHeld) {
  constexpr size_t kKiB = 1 << 10;
  constexpr size_t kBesides = 128 * kKiB;
  HeldBytes held(2 * kBesides + 12 * kKiB);
  auto first = HeldBody::Start(held, 1 << 20, std::nullopt, kBesides);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(held.Held(), kBesides);
  ASSERT_FALSE(keepBytes(*first, held, kBesides, 8 * kKiB));
  EXPECT_EQ(first->Room(), 8 * kKiB);

  // The second fits beside it only as long as its room does.
  auto second = HeldBody::Start(held, 1 << 20, std::nullopt, kBesides);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(keepBytes(*second, held, 2 * kBesides + 8 * kKiB, 1 << 20));
  EXPECT_EQ(second->Room(), 4 * kKiB);
  EXPECT_FALSE(HeldBody::Start(held, 1 << 20, std::nullopt, kBesides).has_value());
  EXPECT_EQ(held.Held(), 2 * kBesides + 12 * kKiB);

  // Handed over, the bytes keep their own count; the connection's goes once the body is let go.
  {
    desktop::Body request(first->Release());
    EXPECT_EQ(held.Held(), 2 * kBesides + 12 * kKiB);
  }
  EXPECT_EQ(held.Held(), 2 * kBesides + 4 * kKiB);
  first->LetGo();
  EXPECT_EQ(held.Held(), kBesides + 4 * kKiB);
  second.reset();
  EXPECT_EQ(held.Held(), 0u);
  EXPECT_TRUE(HeldBody::Start(held, 1 << 20, std::nullopt, kBesides).has_value());
  EXPECT_EQ(held.Held(), 0u);
}

// The bytes a body hands over stay counted for as long as they live, whoever holds them, and
// however long the body that held them is gone.
TEST(HeldBody, TheCountGoesWithTheBytesHandedOver) {
  HeldBytes held(kSharedBound);
  auto body = start(held, 1 << 20);
  ASSERT_FALSE(keepBytes(*body, held, 0, 10'000));
  const size_t room = body->Room();
  auto bytes = body->Release();
  body->LetGo();
  body.reset();
  EXPECT_EQ(held.Held(), room);

  // A request body made of them holds the count until it is read and dropped.
  desktop::Body request(std::move(bytes));
  EXPECT_EQ(held.Held(), room);
  std::string read(20'000, '\0');
  auto n = request.Read(read);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10'000u);
  EXPECT_EQ(held.Held(), room);
  request = desktop::Body();
  EXPECT_EQ(held.Held(), 0u);
}

}  // namespace
