// A backend reply body, read the way a backend command reads it: the
// envelope, then the method's result record, then the reply or failure text
// that goes back over the command channel. Whatever the body, nothing may
// crash and the channel's envelope must be valid JSON with UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "jsonrpc_client/jsonrpc_client.hpp"
#include "jsonrpc_client/records.hpp"
#include "lib/invoke_message.hpp"
#include "lib/utf8.hpp"

namespace {

using zarvik::Result;

void Check(const Result<std::string>& text) {
  // The texts are UTF-8 where they are made, whatever bytes the body held.
  const std::string& t = text ? text.value() : text.error();
  if (zarvik::Utf8Lossy(t) != t) __builtin_trap();
  auto parsed = nlohmann::json::parse(zarvik::ReplyEnvelopeText(text), nullptr, false);
  if (!parsed.is_object()) __builtin_trap();
}

template <class R>
void Reply(const Result<nlohmann::json>& result, std::string_view what) {
  if (!result) {
    Check(zarvik::Fail(fmt::format("失败: {}", result.error())));
    return;
  }
  auto record = zarvik::json_record::Read<R>(*result);
  if (!record) {
    Check(zarvik::Fail(fmt::format("失败: Failed to parse {} response: {}", what, record.error())));
    return;
  }
  Check(zarvik::ReplyText(zarvik::ToJson(*record)));
}

}  // namespace

// The first byte picks the method whose reader gets the body (the rest).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result<nlohmann::json> result = zarvik::ReadReplyBody(body);
  switch (data[0] % 10) {
    case 0: Reply<zarvik::VerificationCodeResponse>(result, "verification code"); break;
    case 1: Reply<zarvik::VerificationEmailResponse>(result, "email verification"); break;
    case 2: Reply<zarvik::LoginResponse>(result, "login"); break;
    case 3: Reply<zarvik::RegisterResponse>(result, "register"); break;
    case 4: Reply<zarvik::NodeInfoResponse>(result, "node info"); break;
    case 5: Reply<zarvik::UserBasicInfoResponse>(result, "user info"); break;
    case 6: Reply<zarvik::CheckVersionResponse>(result, "check version"); break;
    case 7: Reply<zarvik::AppConfigResponse>(result, "app config"); break;
    default: {
      // get_all_nodes_information: a list under "nodes".
      if (!result) {
        Check(zarvik::Fail(result.error()));
      } else if (!result->is_object() || !result->contains("nodes")) {
        Check(zarvik::Fail("Missing 'nodes' field in response"));
      } else if (auto nodes = zarvik::json_record::Read<std::vector<zarvik::NodeInfoResponse>>((*result)["nodes"])) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& n : *nodes) list.push_back(zarvik::ToJson(n));
        Check(zarvik::ReplyText(list));
      } else {
        Check(zarvik::Fail(nodes.error()));
      }
    }
  }
  return 0;
}
