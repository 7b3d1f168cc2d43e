#include "transport/kcp/kcp.hpp"

namespace torva::transport::kcp {

namespace {

asio::awaitable<Result<ConnectionPtr>> DialConnection(std::string address, KCPOptions options) {
  auto conn = co_await DialKCP(std::move(address), options);
  if (!conn) co_return conn.error();
  co_return ConnectionPtr(std::move(*conn));
}

}  // namespace

// Not a coroutine itself: the options are copied into the dial's frame.
asio::awaitable<Result<ConnectionPtr>> KCPTransport::Dial(DialContext, std::string address) {
  return DialConnection(std::move(address), options_);
}

}  // namespace torva::transport::kcp
