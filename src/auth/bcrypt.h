// bcrypt password hashes through libxcrypt ("$2b$", cost 10 by default).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw::auth {

constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password; longer ones are refused rather than
// silently cut, so that two passwords sharing their first 72 bytes never match each other.
constexpr size_t kBcryptMaxPassword = 72;

// A fresh salt from the system's random source and the hash of password.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);
// True when password matches a bcrypt hash ("$2a$", "$2b$" or "$2y$"); any other hash, a
// malformed one or an unusable password never matches. Costs one full bcrypt run.
bool CheckPassword(std::string_view hash, std::string_view password);

// A well-formed hash that no password the login code checks can match: a check against it when
// no account has the name tried costs what a real check costs.
constexpr std::string_view kDummyHash =
    "$2b$10$abcdefghijklmnopqrstuuuhi2JAlNMoWl/o0aciFLdm.8UJp1eay";

// bcrypt runs made by CheckPassword since the start (tests count them instead of timing them).
uint64_t PasswordChecks();

}  // namespace sw::auth
