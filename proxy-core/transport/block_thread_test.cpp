// A socket read or written in blocks on a thread of its own, over loopback
// TCP pairs driven by plain blocking calls on the far side.
#include "transport/block_thread.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "testing/http_file_server.hpp"
#include "testing/tcp_harness.hpp"

namespace torva::transport {
namespace {

using asio::ip::tcp;
using torva::testing::RandomContent;
using torva::testing::RunCoro;
using namespace std::chrono_literals;

TEST(BlockThread, ReadsEveryByteInOrderThenTheEnd) {
  const std::string data = RandomContent(3 * BlockThread::kBlockSize + 17, 3);
  auto got = RunCoro([&]() -> asio::awaitable<std::string> {
    auto [near, far] = testing::TcpSocketPair(co_await asio::this_coro::executor);
    std::thread sender([&, fd = far.native_handle()] {
      (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    auto reader = BlockThread::Start(BlockThread::Kind::kRead, near.native_handle(),
                                     co_await asio::this_coro::executor);
    std::string in;
    std::optional<Error> end;
    while (reader && !end) {
      for (auto& [block, n] : reader->Take(end)) {
        EXPECT_LE(n, BlockThread::kBlockSize);
        in.append(reinterpret_cast<const char*>(block.get()), n);
        reader->Done();
      }
      if (!end) co_await reader->Wait(100ms);
    }
    sender.join();
    EXPECT_TRUE(reader != nullptr);
    EXPECT_TRUE(end && end->IsEof()) << (end ? end->message() : "no end");
    co_return in;
  });
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(BlockThread, WritesEveryByteInOrderAndTellsAClosedPeer) {
  const std::string data = RandomContent(5 * BlockThread::kBlockSize + 3, 4);
  std::string got;
  RunCoro([&]() -> asio::awaitable<void> {
    auto [near, far] = testing::TcpSocketPair(co_await asio::this_coro::executor);
    std::thread receiver([&, fd = far.native_handle()] {
      char buf[65536];
      while (got.size() < data.size()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    auto writer = BlockThread::Start(BlockThread::Kind::kWrite, near.native_handle(),
                                     co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(writer != nullptr);
    for (std::size_t off = 0; off < data.size() && !writer->Failure();) {
      const std::size_t n = std::min(BlockThread::kBlockSize, data.size() - off);
      BlockThread::Block block{std::make_unique<std::uint8_t[]>(n), n};
      std::memcpy(block.first.get(), data.data() + off, n);
      while (!writer->Put(block) && !writer->Failure()) co_await writer->Wait(100ms);
      off += n;
    }
    while (!writer->Drained() && !writer->Failure()) co_await writer->Wait(100ms);
    EXPECT_FALSE(writer->Failure()) << writer->Failure()->message();
    receiver.join();

    // The peer gone, what follows fails instead of waiting.
    ::close(far.release());
    std::optional<Error> failure;
    for (int i = 0; i < 50 && !failure; ++i) {
      BlockThread::Block block{std::make_unique<std::uint8_t[]>(BlockThread::kBlockSize),
                               BlockThread::kBlockSize};
      while (!writer->Put(block) && !(failure = writer->Failure())) co_await writer->Wait(100ms);
      failure = writer->Failure();
    }
    EXPECT_TRUE(failure.has_value());
  });
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

}  // namespace
}  // namespace torva::transport
