// Quoting and number formatting used in messages and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

// The "%q" form: double quotes; quotes, backslashes and control characters escaped (\n, \t,
// \x01, \u0085); printable UTF-8 kept as it is; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Text from outside made safe to show on a terminal: the escapes of Quote for control
// characters, invalid bytes and invisible format characters, without the surrounding quotes
// (quotes and backslashes stay as they are). Plain text comes back unchanged.
std::string EscapeControl(std::string_view s);

// Shortest decimal that reads back as the same double, never in exponent form ("0.1", "1500",
// "1e-07" is written "0.0000001").
std::string FormatFloat(double v);

// The general "%v" style: shortest digits, exponent form below 1e-4 and from 1e6 ("1e+06",
// "1.234567e+06", "1e-05", "123456", "0.5", "0"); NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double v);

// Fixed number of decimals, as "%.Nf".
std::string FormatFixed(double v, int decimals);

// A decimal integer with an optional sign making up the whole text; nullopt otherwise ("+-1",
// "", "1x", overflow).
std::optional<int64_t> ParseInt(std::string_view s);

// Case-insensitive ASCII comparison helpers.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);

}  // namespace sw
