// The argument records of the backend commands, as the web interface sends
// them under "params".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/command.hpp"
#include "lib/json_record.hpp"

namespace zarvik {

struct LoginParams {
  std::string email;
  std::string password;
  std::string captcha_id;
  std::string captcha_code;
};

struct RegisterParams {
  std::string email;
  std::string password;
  std::string verify_code;
  // Unset and empty are different values here: the optional keeps a missing code apart from an
  // empty one.
  std::optional<std::string> invite_code;
};

struct EmailVerifyParams {
  std::string email;
  std::string captcha_id;
  std::string captcha_code;
};

struct CheckVersionParams {
  std::string platform;
  std::string current_version;
  // A 64-bit integer, whereas UserInfo::id in records.hpp is text, so passing one as the other
  // takes a conversion.
  std::optional<std::int64_t> user_id;
};

Result<void> ReadRecord(const json_record::Json& v, LoginParams& out);
Result<void> ReadRecord(const json_record::Json& v, RegisterParams& out);
Result<void> ReadRecord(const json_record::Json& v, EmailVerifyParams& out);
Result<void> ReadRecord(const json_record::Json& v, CheckVersionParams& out);

// Explicit specialisations have to be declared before anything would instantiate Decoder for these
// types, so code that decodes them must include this header.
template <>
struct Decoder<LoginParams> {
  // The field rules stay in the ReadRecord overloads declared above, in the records' own
  // namespace, where argument-dependent lookup can find them.
  static Result<LoginParams> Decode(const nlohmann::json& v) {
    return json_record::Read<LoginParams>(v);
  }
};
template <>
struct Decoder<RegisterParams> {
  static Result<RegisterParams> Decode(const nlohmann::json& v) {
    return json_record::Read<RegisterParams>(v);
  }
};
template <>
struct Decoder<EmailVerifyParams> {
  static Result<EmailVerifyParams> Decode(const nlohmann::json& v) {
    return json_record::Read<EmailVerifyParams>(v);
  }
};
template <>
struct Decoder<CheckVersionParams> {
  static Result<CheckVersionParams> Decode(const nlohmann::json& v) {
    return json_record::Read<CheckVersionParams>(v);
  }
};

}  // namespace zarvik
