#include "syncer/sync_plan.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <utility>

#include "syncer/fetcher.h"
#include "syncer/firmware_rules.h"
#include "syncer/meta.h"
#include "util/format.h"
#include "util/log.h"

namespace syncer {

namespace {

// Plays left out for a slug listed before that are named in the log one by one; a hostile
// listing may hold thousands.
constexpr int64_t kDuplicatesLogged = 20;

// The play as the firmware phase reads it: without its own text, which only the catalog step
// stores, and without the long texts only the index shows, so that a padded catalog is not held
// twice over.
remotePlay firmwareEntry(const remotePlay& p) {
  remotePlay entry;
  entry.ID = p.ID;
  entry.Slug = p.Slug;
  entry.RevisionID = p.RevisionID;
  entry.Title = p.Title;
  entry.Downloads = p.Downloads;
  entry.Firmware = p.Firmware;
  return entry;
}

}  // namespace

uint64_t addSaturating(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t mulSaturating(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

syncPlan planSync(const library::Library& lib, std::vector<remotePlay> listed) {
  syncPlan plan;
  plan.plays.reserve(listed.size());
  // A slug names one folder: two plays in it would overwrite each other's firmware and
  // pictures. The first play listed with a slug keeps it.
  std::map<std::string, int64_t> owners;  // slug -> id of the play that keeps it
  int64_t dropped = 0;
  for (auto& p : listed) {
    if (!library::ValidSlug(p.Slug)) continue;
    auto [owner, first] = owners.try_emplace(p.Slug, p.ID);
    if (!first) {
      if (++dropped <= kDuplicatesLogged) {
        util::Logf("sync: play {} left out: its slug {} is play {}'s", p.ID, util::Quote(p.Slug), owner->second);
      }
      continue;
    }
    plan.plays.push_back(std::move(p));
  }
  if (dropped > kDuplicatesLogged) {
    util::Logf("sync: {} more plays left out for a slug listed before", dropped - kDuplicatesLogged);
  }
  plan.skipped = static_cast<int64_t>(listed.size() - plan.plays.size());
  listed.clear();
  for (const auto& p : plan.plays) {
    std::optional<metaFile> record = readMeta(lib, p.Slug);
    // Only a firmware the queue can fetch and check is planned; a listing without a usable
    // digest or size offers none.
    if (fetchableFirmware(p) && !firmwareCurrent(lib, p, record)) {
      plan.firmware.push_back(firmwareEntry(p));
    }
    if (record) {
      record->Remote.reset();  // the plays' texts are in the listing already; the phases read the local part
      plan.meta.emplace(p.Slug, std::move(*record));
    }
  }
  plan.need = firmwareNeed(plan.firmware);
  return plan;
}

uint64_t firmwareNeed(std::span<const remotePlay> firmware) {
  uint64_t need = 0;
  for (const auto& p : firmware) {
    // One listed beyond the download limit fails without a byte downloaded: it needs no room.
    if (p.Firmware && p.Firmware->Size <= kFirmwareLimit) {
      need = addSaturating(need, static_cast<uint64_t>(p.Firmware->Size));
    }
  }
  return need;
}

std::optional<std::string> shortOfSpace(std::optional<uint64_t> free, uint64_t need, uint64_t plays) {
  if (!free || need == 0) return std::nullopt;
  const uint64_t wanted = addSaturating(need, mulSaturating(plays, kPictureAllowance));
  if (*free >= addSaturating(wanted, kSpaceReserve)) return std::nullopt;
  return fmt::format("need about {} MB, {} MB free", addSaturating(wanted / kMessageMB, 200), *free / kMessageMB);
}

}  // namespace syncer
