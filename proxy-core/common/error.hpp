// Errors as values: a message, an optional cause (the wrapped error) and an
// optional system error code, so callers can test for timeouts or end of
// stream without parsing text.
#pragma once

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace torva {

// Asio's error codes; std::error_code values convert into it.
using ErrorCode = boost::system::error_code;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorCode code)
      : message_(std::move(message)), code_(code) {}

  // A system error; the message is the system's text.
  static Error FromCode(ErrorCode code) { return Error(code.message(), code); }
  // End of stream, as a read reports it.
  static Error Eof();
  // An operation that was still blocked at its deadline.
  static Error Timeout();

  // Formats the message; no cause is attached ("%v" of an error).
  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Formats the message and attaches the first Error argument as the cause
  // ("%w"): the cause's message is inserted where its placeholder stands.
  template <class... Args>
  static Error Wrap(fmt::format_string<Args...> f, Args&&... args) {
    Error e(fmt::format(f, std::forward<Args>(args)...));
    (e.AttachFirst(args), ...);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The code of this error or, failing that, of the nearest cause with one.
  ErrorCode code() const;

  bool IsTimeout() const;
  bool IsEof() const;

 private:
  template <class T>
  void AttachFirst(const T& arg) {
    if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
      if (!cause_) cause_ = std::make_shared<const Error>(arg);
    }
  }

  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace torva

template <>
struct fmt::formatter<torva::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const torva::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
