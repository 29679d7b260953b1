// Opening a play's page on the community site.
#include <fmt/format.h>

#include "desktop/server.h"
#include "syncer/site/client.h"

namespace desktop {

util::Status Server::openWeb(const std::string& slug) {
  if (!OpenURL) return util::Fail(util::Error::New("not available"));
  auto entry = TRY(play(slug));
  return OpenURL(fmt::format("{}/vovud/{}/", Sync.Client->Origin(), entry->ID));
}

}  // namespace desktop
