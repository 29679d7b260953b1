#include "index_shapes.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "library/library.h"
#include "util/format.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t kZerosBytes = 128 * MiB;
constexpr size_t kNestingBytes = 64 * MiB;
constexpr size_t kValidBytes = 220 * MiB;
// The whole listing a sync takes: every play of the valid index is one it could have listed.
constexpr size_t kValidPlays = 10'000;

// Writes text made of a head, count repeats of unit, and a tail, a mebibyte at a time, so that the
// writer never holds the file.
bool writeRepeated(const fs::path& path, const std::string& head, const std::string& unit, size_t count,
                   const std::string& tail) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  const size_t perChunk = MiB / unit.size();
  std::string chunk;
  for (size_t k = 0; k < perChunk; k++) chunk += unit;
  for (size_t left = count; left > 0;) {
    const size_t n = std::min(left, perChunk);
    out.write(chunk.data(), static_cast<std::streamsize>(n * unit.size()));
    left -= n;
  }
  out << tail;
  return out.good();
}

// 128 MiB of zeros in a member nobody reads.
bool writeZeros(const fs::path& path) {
  const std::string head = R"({"version":1,"zeros":[)";
  const std::string tail = R"(0],"vovud":[]})";
  return writeRepeated(path, head, "0,", (kZerosBytes - head.size() - tail.size()) / 2, tail);
}

// 64 MiB of nested arrays in a member nobody reads.
bool writeNesting(const fs::path& path) {
  const std::string head = R"({"version":1,"deep":)";
  const size_t depth = (kNestingBytes - head.size() - 1) / 2;
  std::ofstream out(path, std::ios::binary);
  out << head;
  const std::string opens(MiB, '['), closes(MiB, ']');
  for (const std::string* run : {&opens, &closes}) {
    for (size_t left = depth; left > 0;) {
      const size_t n = std::min(left, MiB);
      out.write(run->data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  out << "}";
  return out.good();
}

// One play as a sync writes it, its texts padded with pad bytes of Chinese and of English text.
library::Play validPlay(size_t n, size_t pad) {
  const std::string slug = fmt::format("play-{}", n);
  std::string zh;
  while (zh.size() + 3 <= pad / 2) zh += "玩";
  library::Play p{
      .ID = static_cast<int64_t>(n + 1),
      .Slug = slug,
      .Source = "community",
      .RevisionID = 700 + static_cast<int64_t>(n),
      .Title = {"霓虹方块", fmt::format("Neon blocks {}", n)},
      .Description = {zh, std::string(pad - pad / 2, 'd')},
      .Instructions = {"按 A 开始", "Press A to start"},
      .Changelog = {"修复", "Fixes"},
      .Category = "games",
      .Tags = {"puzzle", "classic", "must-play", "arcade", "neon"},
      .MustPlay = n % 7 == 0,
      .Author = {.Name = "Tallowick", .Avatar = "avatars/tallowick.png"},
      .PublishedAt = "2026-01-02T03:04:05Z",
      .UpdatedAt = "2026-11-30T10:00:00Z",
      .Downloads = 1000 + static_cast<int64_t>(n),
      .Hearts = 12,
      .Favorites = 3,
      .Comments = 4,
      .Views = 50'000,
      .Cover = library::PlayRef(slug, "cover.webp"),
      .Thumb = library::PlayRef(slug, "thumb.webp"),
      .Firmware = {.Size = 2'621'440,
                   .SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                   .Format = "esp-merged-0x0"},
      .Downloadable = true,
  };
  for (int g = 0; g < 10; g++) p.Gallery.push_back(library::PlayRef(slug, fmt::format("gallery/{}.webp", g)));
  return p;
}

// 10,000 plays written by the program's own writer, their texts padded to about 220 MiB in all.
bool writeValid(const fs::path& folder) {
  library::Index index{.Origin = "https://community.example", .Complete = true};
  const size_t head = library::EncodeIndex(index, 2).size();
  index.Vezed.push_back(validPlay(kValidPlays - 1, 0));  // the longest numbers
  const size_t bare = library::EncodeIndex(index, 2).size() - head;
  const size_t pad = (kValidBytes - head) / kValidPlays - bare;
  index.Vezed.clear();
  for (size_t n = 0; n < kValidPlays; n++) index.Vezed.push_back(validPlay(n, pad));
  auto saved = library::Library{folder.string()}.SaveIndex(index);
  if (!saved) std::fprintf(stderr, "sync_bench: the valid index: %s\n", saved.error().Message().c_str());
  return saved.has_value();
}

}  // namespace

bool WriteIndexShape(const std::string& shape, const std::string& folder) {
  const fs::path lib = fs::path(folder) / shape;
  std::error_code ec;
  fs::create_directories(lib, ec);
  if (ec) {
    std::fprintf(stderr, "sync_bench: %s: %s\n", lib.c_str(), ec.message().c_str());
    return false;
  }
  const fs::path index = lib / library::kIndexFile;
  if (shape == "zeros") return writeZeros(index);
  if (shape == "nesting") return writeNesting(index);
  if (shape == "valid") return writeValid(lib);
  std::fprintf(stderr, "sync_bench: no index shape %s\n", shape.c_str());
  return false;
}

int ReadIndexShape(const std::string& shape, const std::string& folder, const std::string& out) {
  const library::Library lib{(fs::path(folder) / shape).string()};
  std::error_code ec;
  const double fileMiB = static_cast<double>(fs::file_size(lib.IndexPath(), ec)) / static_cast<double>(MiB);
  if (ec) return 1;
  const bool reset = ResetPeak();
  const double before = ResidentMiB();
  const auto start = std::chrono::steady_clock::now();
  auto index = lib.LoadIndex();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = PeakMiB();
  std::printf(
      "index %s: %.1f MiB read in %.2f s: %s; resident %.1f MiB before, peak %.1f MiB%s, resident %.1f MiB after\n",
      shape.c_str(), fileMiB, seconds,
              index ? fmt::format("{} plays", index->Vezed.size()).c_str()
                    : ("refused: " + std::string(util::CutUTF8(index.error().Message(), 200))).c_str(),
              before, peak, reset ? "" : " (since the process began: could not reset)", ResidentMiB());
  std::fflush(stdout);
  FILE* f = std::fopen(out.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%.1f\n%.1f\n", peak, fileMiB);
  std::fclose(f);
  return 0;
}

}  // namespace bench
