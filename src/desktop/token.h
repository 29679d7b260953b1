#pragma once
// The per-run API token: drawn from the system's secure random source, compared in constant time.
#include <string>
#include <string_view>

namespace desktop {

// 24 random bytes as 48 lower-case hexadecimal digits. A random source that fails ends the
// process: the API must never run behind a guessable token.
std::string NewToken();

// Whether the offered text is the token, in time that depends on neither the bytes nor where
// they first differ, and not on the token's length either.
bool TokenMatches(std::string_view offered, std::string_view token);

}  // namespace desktop
