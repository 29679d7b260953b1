#pragma once
// The program's own name, version and edition, shared by start-up, the single-instance lock and
// the desktop server. The factory set's name belongs to the set (factory::SetName).
#include <string_view>

namespace util {

// Shown in the self-test line, the announce line, the user agent, the page and the state.
inline constexpr std::string_view Version = "0.4.1";
// The self-test line's "edition".
inline constexpr std::string_view Edition = "desktop";
// The self-test line's "chip".
inline constexpr std::string_view ChipName = "ESP32-C3";
// What users see the program called: the lock message, the announce line, the window.
inline constexpr std::string_view DisplayName = "Ovelio 玩法社区";
// The community site, when the command line names none.
inline constexpr std::string_view DefaultOrigin = "https://ovelio.tallowick.com";

}  // namespace util
