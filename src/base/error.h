// Error values and Result<T>: failures travel as values carrying a (Spanish) message and an
// optional wrapped cause; nothing throws across a package boundary.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace sw {

class Error {
 public:
  // A plain error with no cause.
  explicit Error(std::string message);
  // An error whose message already contains the cause's text in place (the "%w" form); the cause
  // stays reachable through Cause() and Is().
  Error(std::string message, Error cause);

  const std::string& Message() const { return rep_->message; }
  const char* what() const { return rep_->message.c_str(); }
  // The wrapped cause, or nullopt.
  std::optional<Error> Cause() const;
  // True when this error or any error in its cause chain is `target` itself (or a copy of it):
  // sentinel errors keep their identity through copies.
  bool Is(const Error& target) const;
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

namespace detail {
template <class T>
constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

inline const Error* lastError() { return nullptr; }
template <class T, class... Rest>
const Error* lastError(const T& first, const Rest&... rest) {
  const Error* later = lastError(rest...);
  if (later) return later;
  if constexpr (kIsError<T>) return &first;
  return nullptr;
}
}  // namespace detail

// Errorf formats a message with {fmt}; an Error argument prints as its message and becomes the
// wrapped cause (the last one when several are given), like "%w".
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  if (const Error* cause = detail::lastError(args...)) return Error(std::move(msg), *cause);
  return Error(std::move(msg));
}

// Result<T> holds a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace sw

template <>
struct fmt::formatter<sw::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const sw::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
