// What the backend answers: the JSON-RPC reply envelope and the result
// record of each method, with the JSON the commands reply with.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_record.hpp"
#include "lib/result.hpp"

namespace zarvik {

// code and the other numeric and bool members of these records start at zero or false, so a record
// that no reader has filled yet still has defined values.
struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::string id;
  // Kept as raw JSON, so the envelope can be read before anyone chooses the record type that fits
  // the method's result.
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

struct VerificationCodeResponse {
  std::string captcha_id;
  std::string captcha_image;
  std::int32_t expires_in = 0;
};

struct VerificationEmailResponse {
  bool success = false;
  std::string message;
  std::int32_t expires_in = 0;
};

struct UserInfo {
  std::string id;
  std::string email;
  double balance = 0;
  bool is_active = false;
  // Optional here, while UserBasicInfoResponse has a plain string under the same name; ToJson
  // writes null for an unset one.
  std::optional<std::string> my_invite_code;
};

// Nothing in the type ties token and user to success, so test each optional before dereferencing
// it.
struct LoginResponse {
  bool success = false;
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  std::int32_t expires_in = 0;
};

// Has the members of LoginResponse plus message, but its own ReadRecord and ToJson, so a change to
// one record is not picked up by the other.
struct RegisterResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  std::int32_t expires_in = 0;
};

struct UserBasicInfoResponse {
  std::string id;
  std::string email;
  bool is_active = false;
  std::string my_invite_code;
  double balance = 0;
  double commission = 0;
  std::string token;
  // remaining_traffic has no member: ToJson derives it from these two through RemainingTraffic,
  // which takes the same 64-bit type.
  std::int64_t total_traffic = 0;
  std::int64_t used_traffic = 0;
  std::int32_t speed_limit = 0;
  double score = 0;
  std::optional<std::string> expire_at;
};

struct NodeInfoResponse {
  std::string group_id;
  std::string group_name;
  std::string domain;
  std::int32_t port = 0;
  std::string agent_protocol;
  std::string area;
  double score = 0;
  std::vector<std::string> tags;
};

struct CheckVersionResponse {
  std::string platform;
  std::string latest_version;
  std::string min_version;
  std::string update_message;
  std::string download_url;
  std::string release_notes;
  bool needs_update = false;
  bool force_update = false;
  std::string current_version;
  bool enable_purchase = false;
};

struct AppConfig {
  std::string config_key;
  // Text for every setting; value_type travels beside it as another string, and ToJson passes both
  // on without converting the value.
  std::string config_value;
  std::string value_type;
  std::string category;
  std::string description;
};

struct AppConfigResponse {
  std::vector<AppConfig> configs;
};

using json_record::Json;
// The type of `out` selects the reader. JsonRpcError and JsonRpcResponse have a reader but no
// ToJson below, as the envelope is only taken apart here, not written.
Result<void> ReadRecord(const Json& v, JsonRpcError& out);
Result<void> ReadRecord(const Json& v, JsonRpcResponse& out);
Result<void> ReadRecord(const Json& v, VerificationCodeResponse& out);
Result<void> ReadRecord(const Json& v, VerificationEmailResponse& out);
Result<void> ReadRecord(const Json& v, UserInfo& out);
Result<void> ReadRecord(const Json& v, LoginResponse& out);
Result<void> ReadRecord(const Json& v, RegisterResponse& out);
Result<void> ReadRecord(const Json& v, UserBasicInfoResponse& out);
Result<void> ReadRecord(const Json& v, NodeInfoResponse& out);
Result<void> ReadRecord(const Json& v, CheckVersionResponse& out);
Result<void> ReadRecord(const Json& v, AppConfig& out);
Result<void> ReadRecord(const Json& v, AppConfigResponse& out);

// Reply objects. nlohmann::json keeps object keys sorted, which is the order
// the replies are written in.
Json ToJson(const VerificationCodeResponse& r);
Json ToJson(const VerificationEmailResponse& r);
Json ToJson(const UserInfo& r);
Json ToJson(const LoginResponse& r);
Json ToJson(const RegisterResponse& r);
// With remaining_traffic = total_traffic - used_traffic, wrapping at the
// ends of the 64-bit range rather than overflowing.
Json ToJson(const UserBasicInfoResponse& r);
Json ToJson(const NodeInfoResponse& r);
Json ToJson(const CheckVersionResponse& r);
Json ToJson(const AppConfig& r);
Json ToJson(const AppConfigResponse& r);

std::int64_t RemainingTraffic(std::int64_t total, std::int64_t used);

// Compact JSON text, UTF-8 as it stands, floats with a decimal point.
std::string ReplyText(const Json& reply);

}  // namespace zarvik
