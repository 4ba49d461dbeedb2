// A value or the reason there is none. Every fallible step of the packer
// returns one of these so errors travel up to the single place that prints
// them, instead of being printed (or thrown) wherever they happen.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace morvex::pack {

// What went wrong and with what. `subject` is usually a path; it is kept
// apart from `reason` so the printed line always names it the same way.
struct Error {
  std::string subject;
  std::string reason;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of a step that yields nothing but may fail.
struct Done {};
using Status = Expected<Done>;

inline Status success() { return Done{}; }

inline Error makeError(std::string subject, std::string reason) {
  return Error{std::move(subject), std::move(reason)};
}

// "<action>: <the system's word for err>", about `subject`.
inline Error systemError(std::string subject, const char* action, int err) {
  return makeError(std::move(subject), std::string(action) + ": " + std::strerror(err));
}

}  // namespace morvex::pack
