// Result<T>: a value or a failure text. The desktop side reports every
// failure as one display text (a Chinese phrase naming the step, a colon and
// the cause), so the error is the text itself.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zarvik {

struct Failure {
  std::string text;
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), text_(std::move(f.text)) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(!ok()); return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace zarvik
