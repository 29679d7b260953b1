#pragma once
// The names under which a play's pictures are kept in its folder, and what a picture URL says
// about its file: the decoded path, its extension, its last element.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "syncer/site/listing.h"

namespace syncer {

// The extension of the URL's path in lower case when it is one of ".gif", ".jpg", ".png",
// ".jpeg" or ".webp"; ".webp" for anything else, for no extension and for a URL that does not
// parse. Query and fragment play no part.
std::string extOf(std::string_view url);

// Gallery pictures kept per play: two rows of the play view's five thumbnail columns. With the
// cover and the thumbnail a play keeps at most 12 pictures (240 MiB at the picture limit).
inline constexpr size_t kMaxGalleryPictures = 10;

// asset name -> picture URL: "cover" and "thumb" with their extensions, and "gallery/<i>" for
// the first kMaxGalleryPictures non-empty entries of "images", i counting empty entries too.
std::map<std::string, std::string> wantedAssets(const remotePlay& play);

// Whether a name has one of the three forms that wantedAssets gives. Only such names are ever
// deleted from a play's folder, whatever a metadata file records.
bool isAssetName(std::string_view name);

// The percent-decoded path of a URL or reference ("" when it has none, as "mailto:x"); nothing
// when the text does not parse as a URL.
std::optional<std::string> urlPath(std::string_view url);

// The last element of a slash-separated path: trailing slashes are ignored, an empty path
// gives "." and one made only of slashes gives "/".
std::string baseName(std::string_view path);

}  // namespace syncer
