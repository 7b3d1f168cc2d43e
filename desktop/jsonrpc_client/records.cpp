/*
 * Converts the backend's JSON into typed records, and records into the JSON and text that commands
 * reply with. A ReadRecord overload describes a struct's fields to Record, ToJson builds an object
 * from such a struct, and ReplyText turns the finished object into a string. The two directions
 * hold separate lists of keys: a new field needs the struct member, the reader with its field
 * count, and ToJson, which otherwise leaves it out of the reply without any error. The functions
 * share no state.
 */
#include "jsonrpc_client/records.hpp"

namespace zarvik {

using json_record::Record;

namespace {

// An unset optional becomes JSON null, so its key still appears in the reply: an unset token is
// written as "token":null.
template <class T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A UserInfo has to go through ToJson to become an object, which the template above does not do.
// For this argument both functions match equally well, and C++ then prefers the non-template one.
Json OrNull(const std::optional<UserInfo>& v) { return v ? ToJson(*v) : Json(nullptr); }

}  // namespace

Result<void> ReadRecord(const Json& v, JsonRpcError& out) {
  return Record(v, "JsonRpcError", 2)
      .Required("code", out.code)
      .Required("message", out.message)
      .Finish();
}

// jsonrpc is read as plain text and not compared with a version here. result and error are both
// chained as Optional, so which of them is present is for the caller to test.
Result<void> ReadRecord(const Json& v, JsonRpcResponse& out) {
  return Record(v, "JsonRpcResponse", 4)
      .Required("jsonrpc", out.jsonrpc)
      .Required("id", out.id)
      .Optional("result", out.result)
      .Optional("error", out.error)
      .Finish();
}

Result<void> ReadRecord(const Json& v, VerificationCodeResponse& out) {
  return Record(v, "VerificationCodeResponse", 3)
      .Required("captcha_id", out.captcha_id)
      .Required("captcha_image", out.captcha_image)
      .Required("expires_in", out.expires_in)
      .Finish();
}

Result<void> ReadRecord(const Json& v, VerificationEmailResponse& out) {
  return Record(v, "VerificationEmailResponse", 3)
      .Required("success", out.success)
      .Required("message", out.message)
      .Required("expires_in", out.expires_in)
      .Finish();
}

Result<void> ReadRecord(const Json& v, UserInfo& out) {
  return Record(v, "UserInfo", 5)
      .Required("id", out.id)
      .Required("email", out.email)
      .Required("balance", out.balance)
      .Required("is_active", out.is_active)
      .Optional("my_invite_code", out.my_invite_code)
      .Finish();
}

Result<void> ReadRecord(const Json& v, LoginResponse& out) {
  return Record(v, "LoginResponse", 4)
      .Required("success", out.success)
      .Optional("token", out.token)
      .Optional("user", out.user)
      .Required("expires_in", out.expires_in)
      .Finish();
}

Result<void> ReadRecord(const Json& v, RegisterResponse& out) {
  return Record(v, "RegisterResponse", 5)
      .Required("success", out.success)
      .Required("message", out.message)
      .Optional("token", out.token)
      .Optional("user", out.user)
      .Required("expires_in", out.expires_in)
      .Finish();
}

// expire_at goes through Defaulted although its member is a std::optional, like the members read
// with Optional elsewhere; keep that difference in mind when copying this reader.
Result<void> ReadRecord(const Json& v, UserBasicInfoResponse& out) {
  return Record(v, "UserBasicInfoResponse", 12)
      .Required("id", out.id)
      .Required("email", out.email)
      .Required("is_active", out.is_active)
      .Required("my_invite_code", out.my_invite_code)
      .Required("balance", out.balance)
      .Required("commission", out.commission)
      .Required("token", out.token)
      .Required("total_traffic", out.total_traffic)
      .Required("used_traffic", out.used_traffic)
      .Required("speed_limit", out.speed_limit)
      .Required("score", out.score)
      .Defaulted("expire_at", out.expire_at)
      .Finish();
}

Result<void> ReadRecord(const Json& v, NodeInfoResponse& out) {
  return Record(v, "NodeInfoResponse", 8)
      .Required("group_id", out.group_id)
      .Required("group_name", out.group_name)
      .Required("domain", out.domain)
      .Required("port", out.port)
      .Required("agent_protocol", out.agent_protocol)
      .Required("area", out.area)
      .Required("score", out.score)
      .Defaulted("tags", out.tags)
      .Finish();
}

Result<void> ReadRecord(const Json& v, CheckVersionResponse& out) {
  return Record(v, "CheckVersionResponse", 10)
      .Required("platform", out.platform)
      .Required("latest_version", out.latest_version)
      .Required("min_version", out.min_version)
      .Required("update_message", out.update_message)
      .Required("download_url", out.download_url)
      .Required("release_notes", out.release_notes)
      .Required("needs_update", out.needs_update)
      .Required("force_update", out.force_update)
      .Required("current_version", out.current_version)
      .Required("enable_purchase", out.enable_purchase)
      .Finish();
}

Result<void> ReadRecord(const Json& v, AppConfig& out) {
  return Record(v, "AppConfig", 5)
      .Required("config_key", out.config_key)
      .Required("config_value", out.config_value)
      .Required("value_type", out.value_type)
      .Required("category", out.category)
      .Required("description", out.description)
      .Finish();
}

Result<void> ReadRecord(const Json& v, AppConfigResponse& out) {
  return Record(v, "AppConfigResponse", 1).Required("configs", out.configs).Finish();
}

Json ToJson(const VerificationCodeResponse& r) {
  // nlohmann takes a braced list as an object when every element is a pair whose first item is a
  // string; one element of another shape would turn the whole list into an array.
  return {{"captcha_id", r.captcha_id},
          {"captcha_image", r.captcha_image},
          {"expires_in", r.expires_in}};
}

Json ToJson(const VerificationEmailResponse& r) {
  return {{"expires_in", r.expires_in}, {"message", r.message}, {"success", r.success}};
}

// Also used for the nested user of LoginResponse and RegisterResponse, by way of OrNull, so a key
// added here shows up in those replies too.
Json ToJson(const UserInfo& r) {
  return {{"balance", r.balance},
          {"email", r.email},
          {"id", r.id},
          {"is_active", r.is_active},
          {"my_invite_code", OrNull(r.my_invite_code)}};
}

Json ToJson(const LoginResponse& r) {
  return {{"expires_in", r.expires_in},
          {"success", r.success},
          {"token", OrNull(r.token)},
          {"user", OrNull(r.user)}};
}

Json ToJson(const RegisterResponse& r) {
  return {{"expires_in", r.expires_in},
          {"message", r.message},
          {"success", r.success},
          {"token", OrNull(r.token)},
          {"user", OrNull(r.user)}};
}

// Does not stop at zero: total 100 and used 130 give -30. At the edge of the range, the smallest
// int64 minus 1 gives the largest.
std::int64_t RemainingTraffic(std::int64_t total, std::int64_t used) {
  // Two's-complement difference; unsigned arithmetic wraps where signed
  // arithmetic would be undefined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) -
                                   static_cast<std::uint64_t>(used));
}

// Each key but remaining_traffic mirrors a member; that one is computed at every call, so it
// always agrees with the two figures it comes from.
Json ToJson(const UserBasicInfoResponse& r) {
  return {{"balance", r.balance},
          {"commission", r.commission},
          {"email", r.email},
          {"expire_at", OrNull(r.expire_at)},
          {"id", r.id},
          {"is_active", r.is_active},
          {"my_invite_code", r.my_invite_code},
          {"remaining_traffic", RemainingTraffic(r.total_traffic, r.used_traffic)},
          {"score", r.score},
          {"speed_limit", r.speed_limit},
          {"token", r.token},
          {"total_traffic", r.total_traffic},
          {"used_traffic", r.used_traffic}};
}

// An empty tags vector comes out as [], not null.
Json ToJson(const NodeInfoResponse& r) {
  return {{"agent_protocol", r.agent_protocol},
          {"area", r.area},
          {"domain", r.domain},
          {"group_id", r.group_id},
          {"group_name", r.group_name},
          {"port", r.port},
          {"score", r.score},
          {"tags", r.tags}};
}

Json ToJson(const CheckVersionResponse& r) {
  return {{"current_version", r.current_version}, {"download_url", r.download_url},
          {"enable_purchase", r.enable_purchase}, {"force_update", r.force_update},
          {"latest_version", r.latest_version},   {"min_version", r.min_version},
          {"needs_update", r.needs_update},       {"platform", r.platform},
          {"release_notes", r.release_notes},     {"update_message", r.update_message}};
}

Json ToJson(const AppConfig& r) {
  return {{"category", r.category},
          {"config_key", r.config_key},
          {"config_value", r.config_value},
          {"description", r.description},
          {"value_type", r.value_type}};
}

Json ToJson(const AppConfigResponse& r) {
  // Starting from array() matters for an empty list: a default-constructed Json is null, and with
  // no element pushed the reply would carry null in place of [].
  Json configs = Json::array();
  for (const auto& c : r.configs) configs.push_back(ToJson(c));
  return {{"configs", std::move(configs)}};
}

std::string ReplyText(const Json& reply) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default strict handler
  // would throw, and no reply text would come back. A NaN or infinite double is written as null.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zarvik
