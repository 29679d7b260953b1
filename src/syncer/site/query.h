#pragma once
// The query of a listing request: keys with lists of values, form-encoded in key order.
#include <map>
#include <string>
#include <vector>

namespace syncer {

using Query = std::map<std::string, std::vector<std::string>>;

// "k=v&k2=v2" with keys in ascending byte order, the values of one key in their order, and
// every byte but letters, digits and "-_.~" escaped (a blank as "+").
std::string encodeQuery(const Query& q);

}  // namespace syncer
