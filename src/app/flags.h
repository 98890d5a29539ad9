#pragma once

// The option table shared by the parser, the usage screen and the command-line masking. Not for
// use outside src/app.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/options.h"

namespace sw::app::detail {

using Target = std::variant<std::string Options::*, Duration Options::*, double Options::*,
                            int Options::*, bool Options::*>;

struct Flag {
  std::string_view name;
  Target target;
  std::string_view help;
};

// Declaration order; the usage screen sorts by name.
const std::vector<Flag>& flags();
const Flag* findFlag(std::string_view name);
bool isBool(const Flag& f);
// "string", "duration", "float", "int"; empty for a boolean.
std::string_view typeName(const Flag& f);
// The value of an option in its text form; zero values are empty (no default shown).
std::string valueText(const Options& o, const Flag& f, bool* zero = nullptr);

}  // namespace sw::app::detail
