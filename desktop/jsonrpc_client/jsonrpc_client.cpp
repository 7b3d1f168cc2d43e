#include "jsonrpc_client/jsonrpc_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include "lib/utf8.hpp"

namespace zarvik {

namespace {

using Json = nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because `std::tolower` is undefined for negative values,
  // which bytes above 0x7f would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// nlohmann's exception texts carry an "[json.exception.x.y] " tag that says
// nothing to a user.
std::string WithoutTag(std::string_view what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error". Text without a closing
  // "] " is kept whole.
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The unsigned parameter matters: as negative chars, UTF-8 bytes would compare below 0x20 and be
// counted as control characters.
bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Walks the reply once to find keys repeated in the envelope or in its error
// object; the full parse below would silently keep the later one.
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
 public:
  std::string duplicate;  // the repeated key, when one was found

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    // Two places qualify: the outermost object, and an object lying directly in the error slot of
    // the outermost container. In `{"result":{"a":1,"a":2}}` the inner object is not checked, so
    // repeated keys in a method's result pass.
    bool checked = stack_.empty() || (stack_.size() == 1 && IsErrorSlot(stack_.back()));
    stack_.push_back(Frame{true, checked, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.checked && !f.keys.insert(k).second) {
      duplicate = k;
      return false;  // stops the walk
    }
    // Remembered for unchecked objects as well; `IsErrorSlot` consults it when the value after
    // this key opens an object.
    f.last_key = k;
    return true;
  }
  bool end_object() override { return End(); }
  bool start_array(std::size_t) override {
    // An array gets a frame too, so that the stack size stays equal to the nesting depth that
    // `start_object` tests.
    stack_.push_back(Frame{false, false, {}, {}, 0});
    return true;
  }
  bool end_array() override { return End(); }
  // Stops quietly on malformed text; `ParseResponse` parses the body again and takes the message
  // from there.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open container. `keys` fills up only in checked objects, and `elements` counts only in
  // arrays.
  struct Frame {
    bool object;
    bool checked;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t elements;
  };
  // The error object sits under "error", or fourth in the array form.
  static bool IsErrorSlot(const Frame& f) {
    // `elements` counts the values already finished, so 3 means that the fourth is about to start.
    return f.object ? f.last_key == "error" : f.elements == 3;
  }
  bool Value() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().elements;
    return true;
  }
  bool End() {
    // The pop comes first so that the finished container is counted as one element of its parent,
    // not of itself.
    stack_.pop_back();
    return Value();
  }
  std::vector<Frame> stack_;
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl may deliver the body in several pieces, so this appends. Returning anything but the byte
// count received makes libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// One reused libcurl handle: connections to the backend stay pooled and
// alive between calls.
struct JsonRpcClient::Http {
  CURL* handle = nullptr;
  // Set once the response head is complete: a failure before it is a
  // network error, one after it a failure to read the reply.
  bool head_done = false;

  static int OnProgress(void* abandoned, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(abandoned)->load() ? 1 : 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Http*>(user);
    std::string_view line(data, size * count);
    // libcurl passes one header line per call, and the blank line ends a head. After a 100
    // Continue the flag stays false and the final head sets it.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) self->head_done = true;  // not an interim 1xx head
    }
    return size * count;
  }
};

std::string BackendBaseUrl() {
  const char* env = std::getenv(kBackendUrlEnv);
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultBackendUrl);
}

JsonRpcClient::Options JsonRpcClient::OptionsFromEnvironment() {
  Options options;
  if (const char* extra = std::getenv(kBackendExtraCaEnv); extra != nullptr) options.extra_ca_file = extra;
  return options;
}

namespace {

// Runs after libcurl has loaded its trust store into the TLS context: the
// extra file's anchors join it. A file that cannot be read fails the call.
CURLcode AddExtraAnchors(CURL*, void* ssl_ctx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

JsonRpcClient::JsonRpcClient(std::string base_url)
    : JsonRpcClient(std::move(base_url), Options{}) {}

JsonRpcClient::JsonRpcClient(std::string base_url, Options options)
    : url_(std::move(base_url) + "/api/rpc"), options_(std::move(options)), http_(new Http) {
  // A function-local static is initialised once, even with several threads constructing clients,
  // and before the first handle is made.
  static CurlGlobal global;
  // This may yield null; the constructor lets that pass and `call_method` reports it.
  http_->handle = curl_easy_init();
}

// Defined here because `Http` is only declared in the header, and destroying the `unique_ptr`
// needs the complete type.
JsonRpcClient::~JsonRpcClient() {
  if (http_->handle != nullptr) curl_easy_cleanup(http_->handle);
}

void JsonRpcClient::set_jwt(std::optional<std::string> token) {
  std::lock_guard guard(jwt_mutex_);
  jwt_ = std::move(token);
}

std::optional<std::string> JsonRpcClient::jwt() const {
  std::lock_guard guard(jwt_mutex_);
  return jwt_;
}

std::string ErrorText(const JsonRpcError& error) {
  const std::string message = Lower(error.message);
  // Code 401 is enough by itself, and so is either phrase under another code: "Unauthorized:
  // expired" with code 5 gives "UNAUTHORIZED". Other messages keep their original case.
  if (message.find("unauthorized") != std::string::npos ||
      message.find("authorization header required") != std::string::npos || error.code == 401)
    return "UNAUTHORIZED";
  return fmt::format("RPC error: {}", error.message);
}

std::string RequestEnvelope(std::string_view method, const Json& params, std::string_view id) {
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default
  // handler would throw out of `call_method`.
  auto text = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // Assembled by hand because a `nlohmann::json` object sorts its keys and would put "id" first.
  // Doubled braces are fmt's escape for single ones. Method and id pass through `text` to be
  // quoted and escaped.
  return fmt::format(R"({{"jsonrpc":"2.0","method":{},"params":{},"id":{}}})", text(Json(method)),
                     text(params), text(Json(id)));
}

Result<JsonRpcResponse> ParseResponse(std::string_view body) {
  DuplicateKeyCheck check;
  Json::sax_parse(body, &check);
  if (!check.duplicate.empty()) return Fail(fmt::format("duplicate field `{}`", check.duplicate));
  Json value;
  try {
    value = Json::parse(body);
  } catch (const Json::exception& e) {
    // The parser quotes the bytes it last read, which need not be UTF-8.
    return Fail(Utf8Lossy(WithoutTag(e.what())));
  }
  return json_record::Read<JsonRpcResponse>(value);
}

std::string NewRequestId() {
  // One generator per thread, so that threads do not share its state. It can throw when the system
  // gives no randomness, which `call_method` catches.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

Result<Json> JsonRpcClient::call_method(std::string_view method, const Json& params,
                                        bool needs_auth) {
  if (http_->handle == nullptr) return Fail("Network error: the HTTP client could not be created");
  if (abandoned_.load()) return Fail("Network error: the application is closing");
  std::string id;
  try {
    id = NewRequestId();
  } catch (const std::exception& e) {  // no entropy to be had
    return Fail(fmt::format("Network error: {}", e.what()));
  }
  const std::string body = RequestEnvelope(method, params, id);

  // The header list is owned here until the request is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    if (more == nullptr) return false;
    headers.release();
    headers.reset(more);
    return true;
  };
  if (!add_header("Content-Type: application/json"))
    return Fail("Network error: out of memory for the request headers");
  if (needs_auth) {
    std::optional<std::string> token = jwt();
    if (token) {
      // A token with a line break would smuggle headers into the request.
      if (HasControlCharacter(*token))
        return Fail("Network error: the sign-in token holds control characters");
      if (!add_header(fmt::format("Authorization: Bearer {}", *token)))
        return Fail("Network error: out of memory for the request headers");
    }
  }

  CURL* h = http_->handle;
  curl_easy_reset(h);
  std::string reply;
  char detail[CURL_ERROR_SIZE] = {};
  http_->head_done = false;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Http::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, http_.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl asks this at least once a second, also while nothing arrives.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Http::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandoned_);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!options_.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddExtraAnchors);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options_.extra_ca_file);
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    if (detail[0] != '\0') why = fmt::format("{} ({})", why, detail);
    if (http_->head_done) return Fail(fmt::format("Failed to parse response: {}", why));
    return Fail(fmt::format("Network error: {}", why));
  }

  return ReadReplyBody(reply);
}

Result<Json> ReadReplyBody(std::string_view body) {
  auto envelope = ParseResponse(body);
  if (!envelope) return Fail(fmt::format("Failed to parse response: {}", envelope.error()));
  if (envelope->error) return Fail(ErrorText(*envelope->error));
  if (envelope->result) return std::move(*envelope->result);
  return Fail("No result in response");
}

namespace {

// Runs a call and reads its result into R; a mismatch is described behind
// the method's own parse text.
template <class R>
Result<R> ReadResult(Result<Json> result, std::string_view what) {
  // Passed on without a prefix, so that "UNAUTHORIZED" reaches the caller as exactly that text.
  if (!result) return Fail(result.error());
  auto record = json_record::Read<R>(*result);
  if (!record) return Fail(fmt::format("Failed to parse {} response: {}", what, record.error()));
  return record;
}

Json AreaParams(const std::optional<std::string>& area) {
  // Starts as an object because a default `Json` is null, which would send "params":null when no
  // area is given.
  Json params = Json::object();
  if (area) params["area"] = *area;
  return params;
}

}  // namespace

Result<VerificationCodeResponse> JsonRpcClient::verification_code() {
  return ReadResult<VerificationCodeResponse>(
      call_method("molvane.verification_code", Json::object(), false), "verification code");
}

Result<VerificationEmailResponse> JsonRpcClient::verification_email(const EmailVerifyParams& p) {
  Json params = {
      {"captcha_code", p.captcha_code}, {"captcha_id", p.captcha_id}, {"email", p.email}};
  return ReadResult<VerificationEmailResponse>(
      call_method("molvane.verification_email", params, false), "email verification");
}

Result<LoginResponse> JsonRpcClient::login(const LoginParams& p) {
  Json params = {{"captcha_code", p.captcha_code},
                 {"captcha_id", p.captcha_id},
                 {"email", p.email},
                 {"password", p.password}};
  return ReadResult<LoginResponse>(call_method("molvane.login", params, false), "login");
}

Result<RegisterResponse> JsonRpcClient::register_user(const RegisterParams& p) {
  Json params = {{"email", p.email}, {"password", p.password}, {"verify_code", p.verify_code}};
  // Left out entirely when absent, instead of being sent as null.
  if (p.invite_code) params["invite_code"] = *p.invite_code;
  return ReadResult<RegisterResponse>(call_method("molvane.register", params, false), "register");
}

Result<NodeInfoResponse> JsonRpcClient::get_node_info(const std::optional<std::string>& area) {
  return ReadResult<NodeInfoResponse>(call_method("molvane.get_node_info", AreaParams(area), true),
                                      "node info");
}

Result<std::vector<NodeInfoResponse>> JsonRpcClient::get_nodes_info(
    const std::optional<std::string>& area) {
  auto result = call_method("molvane.get_nodes_info", AreaParams(area), true);
  if (!result) return Fail(result.error());
  // The list sits one level down, so `ReadResult` does not fit. The check also keeps `operator[]`
  // below from inserting a null "nodes" into the reply.
  if (!result->is_object() || !result->contains("nodes"))
    return Fail("Missing 'nodes' field in response");
  auto nodes = json_record::Read<std::vector<NodeInfoResponse>>((*result)["nodes"]);
  if (!nodes) return Fail(fmt::format("Failed to parse nodes info response: {}", nodes.error()));
  return nodes;
}

Result<UserBasicInfoResponse> JsonRpcClient::get_user_basic_info() {
  return ReadResult<UserBasicInfoResponse>(
      call_method("molvane.get_user_basic_info", Json::object(), true), "user info");
}

Result<CheckVersionResponse> JsonRpcClient::check_version(const CheckVersionParams& p) {
  Json params = {{"current_version", p.current_version}, {"platform", p.platform}};
  if (p.user_id) params["user_id"] = *p.user_id;
  return ReadResult<CheckVersionResponse>(call_method("molvane.check_version", params, false),
                                          "check version");
}

Result<AppConfigResponse> JsonRpcClient::get_app_config(
    const std::optional<std::string>& category) {
  Json params = Json::object();
  if (category) params["category"] = *category;
  return ReadResult<AppConfigResponse>(call_method("molvane.get_app_config", params, false),
                                       "app config");
}

void FifoMutex::lock() {
  std::unique_lock guard(mutex_);
  // Arrival order is fixed here, under `mutex_`. That mutex is released on return; what holds the
  // lock afterwards is `serving_` being equal to the caller's ticket.
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(guard, [&] { return serving_ == ticket; });
}

std::uint64_t FifoMutex::queued() {
  // With three tickets issued and `serving_` at 0, one caller holds the lock and 3 - 0 - 1 = 2
  // wait. When idle both counters are equal and the result is 0.
  std::lock_guard guard(mutex_);
  // The holder has taken a ticket too.
  return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
}

void FifoMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    // Only the holder may do this, once per `lock`: an extra step would skip a ticket, and its
    // waiter would never wake.
    ++serving_;
  }
  // Every waiter must be woken, because each waits for its own number and a single notification
  // could reach the wrong one.
  cv_.notify_all();
}

GuardedClient& JSONRPC_CLIENT() {
  static GuardedClient client(std::make_shared<JsonRpcClient>(BackendBaseUrl(), JsonRpcClient::OptionsFromEnvironment()));
  return client;
}

}  // namespace zarvik
