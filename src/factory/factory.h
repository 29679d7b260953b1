#pragma once
// The factory firmware set carried in the program: where each file goes on the gadget, what it
// must hash to, and how it is checked and unpacked. The identity area is never part of it.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace factory {

inline constexpr util::Sentinel ErrIntegrity{"factory firmware failed its integrity check"};

// The gadget's flash layout that the set must respect (the flash itself is firmware::FlashSize).
inline constexpr int64_t CardIDStart = 0x356000;
inline constexpr int64_t CardIDEnd = 0x35A000;

// The folder the set is unpacked into, inside the folder handed to Extract.
inline constexpr std::string_view SetName = "Ovelio-Factory-Default-v1.1.2";

// One file of the set.
struct Segment {
  int64_t Offset = 0;       // flash offset it is written to
  std::string_view Name;    // file name, in the program and on disk
  int64_t Size = 0;         // exact length in bytes
  std::string_view SHA256;  // 64 lower-case hexadecimal digits
  int64_t End() const { return Offset + Size; }
};

// The factory table in write order, which is also the order of checking and unpacking.
extern const std::array<Segment, 4> Segments;

// A file carried in the program, by its name ("firmware/" + a Segment's Name).
util::Result<std::span<const unsigned char>> ReadCarried(std::string_view name);

// Every file stays within the flash and clear of the identity area.
util::Status CheckLayout(std::span<const Segment> segments);
// Size and digest of one file's bytes; errors wrap ErrIntegrity.
util::Status check(const Segment& segment, std::span<const unsigned char> data);
// The layout and every carried file.
util::Status Verify();
// Unpacks the set into dir (files that already match stay untouched) and returns its folder.
util::Result<std::string> Extract(const std::string& dir);

// Verify and Extract over any table and file source, so a damaged set can be tried.
using Source = std::function<util::Result<std::span<const unsigned char>>(std::string_view name)>;
util::Status verifySet(std::span<const Segment> segments, const Source& read);
util::Result<std::string> extractSet(const std::string& dir, std::span<const Segment> segments,
                                     const Source& read);

}  // namespace factory
