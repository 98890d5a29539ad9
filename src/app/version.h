// The build's version text, printed by -version, the usage screen and the /version probe.
#pragma once

#include <string_view>

namespace sw::app {

inline constexpr std::string_view kVersion = "v2026.09.25.e0ed9cad";

}  // namespace sw::app
