/*
 * Tests the frame functions against a scripted connection instead of a socket, which makes short
 * reads, end of stream and write failures repeatable. A test fills the chunks to be read, or sets
 * which write fails, runs the coroutine to its result and then inspects the connection's counters
 * and records. Byte counts are checked along with payloads, because taking too much from the
 * stream would damage the next frame.
 */
#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "testing/tcp_harness.hpp"

namespace torva::transport {
namespace {

using torva::testing::RunCoro;

// A scripted in-memory connection: each Read hands out (at most) the front
// chunk; with no chunk left it reports end of stream. Writes are recorded;
// the write numbered `fail_write` (from 1) fails.
class FakeConn final : public Connection {
 public:
  std::deque<std::string> chunks;
  // Total bytes handed out by Read, which shows how far the reader went into the stream.
  std::size_t delivered = 0;
  std::vector<std::string> writes;
  int fail_write = 0;

  Result<void> Close() override { return Ok(); }
  std::string LocalAddr() const override { return "fake-local"; }
  std::string RemoteAddr() const override { return "fake-remote"; }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (chunks.empty()) co_return Error::Eof();
    std::string& front = chunks.front();
    // Chunks are not merged, so a test decides where reads come back short: a 1-byte chunk yields
    // a 1-byte read even when 4 were asked for.
    const std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    // Without this, an emptied chunk would stay in front and yield reads of 0 bytes, and ReadFull
    // would loop on them forever.
    if (front.empty()) chunks.pop_front();
    delivered += n;
    co_return n;
  }
  Result<void> SetDeadline(TimePoint) override { return Ok(); }
  Result<void> SetReadDeadline(TimePoint) override { return Ok(); }
  Result<void> SetWriteDeadline(TimePoint) override { return Ok(); }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    // The number of the write about to happen is one more than those recorded. The default 0
    // matches none, and a failing write is not recorded.
    if (static_cast<int>(writes.size()) + 1 == fail_write) {
      co_return Error("broken pipe", std::make_error_code(std::errc::broken_pipe));
    }
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
};

// Builds the length bytes by hand rather than with the code under test. The braces make a string
// of four chars, zeros included: Header(5) is 0, 0, 0, 5.
std::string Header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

struct ReceiveCase {
  std::string name;
  std::vector<std::string> chunks;
  std::size_t max;
  std::string want;       // the payload, when `error` is empty
  std::string error;      // the expected error text
  std::size_t delivered;  // bytes the reader took off the connection
};

TEST(ReceiveDataWithLength, Table) {
  const std::string big(1048576, 'b');
  const std::string small(65535, 's');
  // delivered counts the header too: "hi" in one piece with "rest" gives 4 + 2 = 6, with "rest"
  // left unread. The refused lengths stop at 4, which proves that no payload byte was taken. Both
  // limits are tried at the exact value and one above it.
  const std::vector<ReceiveCase> cases = {
      {"limit accepted", {Header(1048576) + big}, kMaxFrameSize, big, "", 4 + big.size()},
      {"limit + 1 refused before payload",
       {Header(1048577) + std::string(100, 'x')},
       kMaxFrameSize,
       "",
       "数据包过大: 1048577 字节",
       4},
      {"length 0", {Header(0), "next"}, kMaxFrameSize, "", "", 4},
      {"header split 1+3",
       {Header(5).substr(0, 1), Header(5).substr(1), "hello"},
       kMaxFrameSize,
       "hello",
       "",
       9},
      {"header byte by byte",
       {Header(3).substr(0, 1), Header(3).substr(1, 1), Header(3).substr(2, 1), Header(3).substr(3),
        "abc"},
       kMaxFrameSize,
       "abc",
       "",
       7},
      {"payload in pieces",
       {Header(10), "abc", "defg", "hij"},
       kMaxFrameSize,
       "abcdefghij",
       "",
       14},
      {"header and payload in one piece", {Header(2) + "hi" + "rest"}, kMaxFrameSize, "hi", "", 6},
      {"end of stream mid payload", {Header(10), "abc"}, kMaxFrameSize, "", "EOF", 7},
      {"end of stream mid header", {Header(10).substr(0, 2)}, kMaxFrameSize, "", "EOF", 2},
      {"end of stream before header", {}, kMaxFrameSize, "", "EOF", 0},
      {"udp limit accepted", {Header(65535) + small}, 65535, small, "", 4 + small.size()},
      {"udp limit + 1 refused", {Header(65536) + "x"}, 65535, "", "数据包过大: 65536 字节", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    conn.chunks.assign(c.chunks.begin(), c.chunks.end());
    auto r = RunCoro([&]() { return ReceiveDataWithLength(conn, c.max); });
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Checked for failures as well, where it shows at which byte the reader stopped.
    EXPECT_EQ(conn.delivered, c.delivered);
  }
}

// The header promises 4 bytes and 2 arrive. The error must still answer IsEof(), since callers may
// test the kind rather than the text.
TEST(ReceiveDataWithLength, EndOfStreamKeepsItsCode) {
  FakeConn conn;
  conn.chunks = {Header(4), "ab"};
  auto r = RunCoro([&]() { return ReceiveDataWithLength(conn); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsEof());
}

TEST(ReceiveDataWithLength, IntoReusedBuffer) {
  FakeConn conn;
  // Both frames sit in one chunk of 4 + 3 + 4 + 1 = 12 bytes, so the second is found if the first
  // call took exactly 7.
  conn.chunks = {Header(3) + "abc" + Header(1) + "z"};
  std::vector<std::uint8_t> buf;
  auto first = RunCoro([&]() { return ReceiveDataWithLength(conn, buf, 65535); });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  auto second = RunCoro([&]() { return ReceiveDataWithLength(conn, buf, 65535); });
  ASSERT_TRUE(second.ok());
  // The buffer must shrink from 3 bytes to 1; leftovers of the first frame would show up as "zbc".
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "z");
}

struct SendCase {
  std::string name;
  std::string payload;
  std::vector<std::string> writes;
};

TEST(SendDataWithLength, TwoWrites) {
  // 0x010203 is 66051 bytes, a length whose header bytes all differ, so a wrong byte order cannot
  // pass. Its expected header is built with an explicit size of 4 because it starts with a zero
  // byte, which would otherwise end the string.
  const std::vector<SendCase> cases = {
      {"short", "hello", {Header(5), "hello"}},
      {"empty payload is still a second write", "", {Header(0), ""}},
      {"length big-endian",
       std::string(0x010203, 'q'),
       {std::string("\x00\x01\x02\x03", 4), std::string(0x010203, 'q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    auto r = RunCoro([&]() { return SendDataWithLength(conn, asio::buffer(c.payload)); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(conn.writes, c.writes);
  }
}

// Fails the header write, then the payload write. The record count of fail - 1 shows that the
// payload is not attempted after a failed header, and that nothing is written after the error.
TEST(SendDataWithLength, WriteErrorsComeBackUnchanged) {
  for (int fail : {1, 2}) {
    SCOPED_TRACE(fail);
    FakeConn conn;
    conn.fail_write = fail;
    const std::string payload = "abc";
    auto r = RunCoro([&]() { return SendDataWithLength(conn, asio::buffer(payload)); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "broken pipe");
    EXPECT_EQ(conn.writes.size(), static_cast<std::size_t>(fail - 1));
  }
}

TEST(Frame, RoundTripThroughFake) {
  FakeConn conn;
  const std::string payload = "round trip";
  ASSERT_TRUE(RunCoro([&]() { return SendDataWithLength(conn, asio::buffer(payload)); }).ok());
  FakeConn reader;
  // Each recorded write becomes one chunk, so the reader meets the header and the payload in
  // separate reads.
  for (const auto& w : conn.writes) reader.chunks.push_back(w);
  auto r = RunCoro([&]() { return ReceiveDataWithLength(reader); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->begin(), r->end()), payload);
}

}  // namespace
}  // namespace torva::transport
