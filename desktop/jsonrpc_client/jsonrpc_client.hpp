// The client of the service's backend: every backend method is one JSON-RPC
// 2.0 call carried by one HTTPS POST to "<base>/api/rpc".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrpc_client/params.hpp"
#include "jsonrpc_client/records.hpp"
#include "lib/result.hpp"

namespace zarvik {

// The backend this build talks to; ZARVIK_BACKEND_URL replaces it for local
// trials and tests.
inline constexpr std::string_view kDefaultBackendUrl = "https://api.zarvik.com";
inline constexpr const char* kBackendUrlEnv = "ZARVIK_BACKEND_URL";

// The backend base URL: ZARVIK_BACKEND_URL when set and not empty, else the
// built-in one.
std::string BackendBaseUrl();

// A PEM file of one more trust anchor, beside the system store, for a local
// test backend with a throwaway CA; never needed otherwise.
inline constexpr const char* kBackendExtraCaEnv = "ZARVIK_BACKEND_EXTRA_CA";

class JsonRpcClient {
 public:
  struct Options {
    // A PEM file of trust anchors used instead of the system store (tests);
    // empty means the system store. Certificates are always verified.
    std::string ca_file;
    // A PEM file of trust anchors added to the store in use (system or
    // ca_file); empty adds none.
    std::string extra_ca_file;
    // A hung backend would otherwise hold the client, and every backend
    // command behind it, for good.
    long connect_timeout_ms = 10'000;
    long total_timeout_ms = 60'000;
  };

  // The options the application runs with: ZARVIK_BACKEND_EXTRA_CA, if set,
  // as extra_ca_file.
  static Options OptionsFromEnvironment();

  explicit JsonRpcClient(std::string base_url);
  JsonRpcClient(std::string base_url, Options options);
  ~JsonRpcClient();
  JsonRpcClient(const JsonRpcClient&) = delete;
  JsonRpcClient& operator=(const JsonRpcClient&) = delete;

  const std::string& url() const { return url_; }

  // Ends a call in flight within about a second, and every later call at
  // once, with "Network error: ..." (the app is going away). Any thread.
  void Abandon() { abandoned_.store(true); }

  // Replaces the stored sign-in token; none clears it.
  void set_jwt(std::optional<std::string> token);
  std::optional<std::string> jwt() const;

  // One call: the `result` value, or the error text ("Network error: ...",
  // "Failed to parse response: ...", "UNAUTHORIZED", "RPC error: ...",
  // "No result in response"). Not safe to call from two threads at once;
  // callers hold the outer lock of `GuardedClient`.
  Result<nlohmann::json> call_method(std::string_view method, const nlohmann::json& params,
                                     bool needs_auth);

  // One operation per backend method, each reading the method's result.
  Result<VerificationCodeResponse> verification_code();
  Result<VerificationEmailResponse> verification_email(const EmailVerifyParams& params);
  Result<LoginResponse> login(const LoginParams& params);
  Result<RegisterResponse> register_user(const RegisterParams& params);
  Result<NodeInfoResponse> get_node_info(const std::optional<std::string>& area);
  Result<std::vector<NodeInfoResponse>> get_nodes_info(const std::optional<std::string>& area);
  Result<UserBasicInfoResponse> get_user_basic_info();
  Result<CheckVersionResponse> check_version(const CheckVersionParams& params);
  Result<AppConfigResponse> get_app_config(const std::optional<std::string>& category);

 private:
  struct Http;

  std::string url_;
  Options options_;
  std::unique_ptr<Http> http_;
  std::atomic<bool> abandoned_{false};
  mutable std::mutex jwt_mutex_;
  std::optional<std::string> jwt_;
};

// Maps a backend error object to the client's error text.
std::string ErrorText(const JsonRpcError& error);

// The compact request envelope: "jsonrpc", "method", "params", "id", in
// that order.
std::string RequestEnvelope(std::string_view method, const nlohmann::json& params,
                            std::string_view id);

// Reads a reply body as an envelope; duplicate keys in the envelope or its
// error object are refused.
Result<JsonRpcResponse> ParseResponse(std::string_view body);

// A whole reply body as call_method reads it: the `result` value, or the
// error text of a body that is no envelope, an error, or no result.
Result<nlohmann::json> ReadReplyBody(std::string_view body);

// A new random UUID, version 4, hyphenated, lower case.
std::string NewRequestId();

// A lock that lets its waiters in by order of arrival, so backend commands
// run in the order they asked.
class FifoMutex {
 public:
  void lock();
  void unlock();
  // How many are waiting for the lock now.
  std::uint64_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The client behind its outer lock: each backend command holds the lock for
// its whole request, so backend calls run one at a time.
class GuardedClient {
 public:
  explicit GuardedClient(std::shared_ptr<JsonRpcClient> client) : client_(std::move(client)) {}

  template <class F>
  auto With(F&& fn) {
    std::lock_guard guard(lock_);
    return fn(*client_);
  }

  std::uint64_t queued() { return lock_.queued(); }

  // The client without the lock, for reading its state where nothing else
  // can be running.
  JsonRpcClient& unguarded() { return *client_; }

 private:
  FifoMutex lock_;
  std::shared_ptr<JsonRpcClient> client_;
};

// The process's one backend client, created at first use.
GuardedClient& JSONRPC_CLIENT();

}  // namespace zarvik
