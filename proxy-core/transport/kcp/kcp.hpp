// The "kcp" transport: KCP over UDP in stream mode with Reed-Solomon FEC
// 10+3, no packet encryption, windows 1024/1024, nodelay, 10 ms interval,
// fast resend 2, no congestion window, MTU 1350.
#pragma once

#include "transport/kcp/session.hpp"
#include "transport/transport.hpp"

namespace torva::transport::kcp {

class KCPTransport final : public Transport {
 public:
  explicit KCPTransport(KCPOptions options = {}) : options_(options) {}

  // Opens the conversation as soon as the address is resolved and a UDP
  // socket is open; nothing goes on the wire before the first write. The
  // context's deadline is not used. Errors come back unwrapped.
  asio::awaitable<Result<ConnectionPtr>> Dial(DialContext ctx, std::string address) override;
  Protocol Name() const override { return "kcp"; }

 private:
  const KCPOptions options_;
};

}  // namespace torva::transport::kcp
