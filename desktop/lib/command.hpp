// The command channel between the web interface and the native side: a
// command gets the one JSON object of arguments of an invoke and yields a
// reply text or a failure text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "lib/result.hpp"

namespace zarvik {

// Decodes one JSON value into T with the desktop side's record-reading
// rules. The failure text is the reader's description of the mismatch.
// Each record type's owner specialises it next to the record.
template <class T>
struct Decoder;  // static Result<T> Decode(const nlohmann::json& value);

// The arguments of one invoke. `object` is null when the call carried a raw
// bytes payload instead of a JSON object.
class Args {
 public:
  Args(std::string command, const nlohmann::json* object)
      : command_(std::move(command)), object_(object) {}

  const std::string& command() const { return command_; }

  // A required argument; failures carry the full "invalid args ..." text.
  template <class T>
  Result<T> Required(const std::string& key) const;
  // An optional argument: absent when the key is missing or null.
  template <class T>
  Result<std::optional<T>> Optional(const std::string& key) const;

 private:
  std::string command_;
  const nlohmann::json* object_;
};

// A command as the dispatcher runs it.
using CommandFn = std::function<Result<std::string>(const Args&)>;
// A command whose waits suspend it instead of blocking its thread; `args`
// stays valid until it has finished.
using AsyncCommandFn = std::function<boost::asio::awaitable<Result<std::string>>(const Args&)>;

// Texts: a JSON string.
template <>
struct Decoder<std::string> {
  static Result<std::string> Decode(const nlohmann::json& value);
};

namespace args_text {
// "invalid args `{key}` for command `{name}`: {cause}"
std::string Invalid(const std::string& command, const std::string& key, const std::string& cause);
// "command {name} missing required key {key}"
std::string MissingKey(const std::string& command, const std::string& key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
std::string BytesPayload(const std::string& command, const std::string& key);
}  // namespace args_text

template <class T>
Result<T> Args::Required(const std::string& key) const {
  if (object_ == nullptr)
    return Fail(args_text::Invalid(command_, key, args_text::BytesPayload(command_, key)));
  // Anything but an object has no keys, so every key is missing from it.
  if (!object_->is_object() || !object_->contains(key))
    return Fail(args_text::Invalid(command_, key, args_text::MissingKey(command_, key)));
  Result<T> decoded = Decoder<T>::Decode((*object_)[key]);
  if (!decoded) return Fail(args_text::Invalid(command_, key, decoded.error()));
  return std::move(decoded).value();
}

template <class T>
Result<std::optional<T>> Args::Optional(const std::string& key) const {
  if (object_ == nullptr)
    return Fail(args_text::Invalid(command_, key, args_text::BytesPayload(command_, key)));
  if (!object_->is_object()) return std::optional<T>{};
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return std::optional<T>{};
  Result<T> decoded = Decoder<T>::Decode(*it);
  if (!decoded) return Fail(args_text::Invalid(command_, key, decoded.error()));
  return std::optional<T>{std::move(decoded).value()};
}

}  // namespace zarvik
