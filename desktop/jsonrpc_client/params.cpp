/*
 * Fills the command argument structs from JSON: each ReadRecord overload names its fields on a
 * Record, which is given the members of `out`, and returns what Finish reports, so callers check
 * that Result first.
 */
#include "jsonrpc_client/params.hpp"

namespace zarvik {

using json_record::Json;
using json_record::Record;

Result<void> ReadRecord(const Json& v, LoginParams& out) {
  // The number passed to Record equals the count of fields chained below it, here and in the other
  // readers, so a new field changes both.
  return Record(v, "LoginParams", 4)
      .Required("email", out.email)
      .Required("password", out.password)
      .Required("captcha_id", out.captcha_id)
      .Required("captcha_code", out.captcha_code)
      .Finish();
}

Result<void> ReadRecord(const Json& v, RegisterParams& out) {
  return Record(v, "RegisterParams", 4)
      .Required("email", out.email)
      .Required("password", out.password)
      .Required("verify_code", out.verify_code)
      .Optional("invite_code", out.invite_code)
      .Finish();
}

Result<void> ReadRecord(const Json& v, EmailVerifyParams& out) {
  return Record(v, "EmailVerifyParams", 3)
      .Required("email", out.email)
      .Required("captcha_id", out.captcha_id)
      .Required("captcha_code", out.captcha_code)
      .Finish();
}

Result<void> ReadRecord(const Json& v, CheckVersionParams& out) {
  return Record(v, "CheckVersionParams", 3)
      .Required("platform", out.platform)
      .Required("current_version", out.current_version)
      .Optional("user_id", out.user_id)
      .Finish();
}

}  // namespace zarvik
