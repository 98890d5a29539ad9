/*
 * Makes and checks bcrypt hashes through libxcrypt. HashPassword and CheckPassword both go through
 * runCrypt, which turns a failure into an empty string, so callers must test for that before using
 * a result. The one piece of shared state is an atomic run counter, and the functions take no
 * lock.
 */
#include "auth/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace sw::auth {

namespace {

std::atomic<uint64_t> checks{0};

bool usable(std::string_view password) {
  // crypt_r takes a C string and would stop at a zero byte, ignoring the rest of the password.
  return password.size() <= kBcryptMaxPassword && password.find('\0') == std::string_view::npos;
}

bool isBcrypt(std::string_view hash) {
  return HasPrefix(hash, "$2a$") || HasPrefix(hash, "$2b$") || HasPrefix(hash, "$2y$");
}

// crypt_r of password with setting; empty on failure. crypt_data is large: kept off the stack.
std::string runCrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // libxcrypt may report failure with a string starting with '*', which no valid hash does.
  if (!out || out[0] == '*') return "";
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) {
    return Errorf("bcrypt: la clave supera los {} bytes", kBcryptMaxPassword);
  }
  if (!usable(password)) return Error("bcrypt: la clave no puede contener el byte 0");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt fetches them from the system itself.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) {
    return Errorf("bcrypt: no se pudo generar la sal: {}", std::strerror(errno));
  }
  std::string h = runCrypt(std::string(password), salt);
  if (h.empty()) return Error("bcrypt: no se pudo calcular el hash");
  return h;
}

uint64_t PasswordChecks() { return checks.load(); }

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!isBcrypt(hash)) return false;
  checks.fetch_add(1);
  // An unusable password costs a run too: the answer's time says nothing about it.
  if (!usable(password)) {
    (void)runCrypt("", std::string(hash));
    return false;
  }
  // The stored hash serves as the setting: it carries the variant, cost and salt, so the right
  // password reproduces it whole.
  std::string got = runCrypt(std::string(password), std::string(hash));
  return !got.empty() && got.size() == hash.size() &&
         CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace sw::auth
