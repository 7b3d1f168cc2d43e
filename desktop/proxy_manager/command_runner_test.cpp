/*
 * Runs real system programs through SystemCommandRunner and feeds byte strings to Utf8Lossy,
 * checking outputs, status, start failure, the time limit and replacement.
 */
#include <gtest/gtest.h>

#include "proxy_manager/command_runner.hpp"

namespace zarvik {
namespace {

using namespace std::chrono_literals;

TEST(SystemCommandRunnerTest, CollectsBothOutputsAndTheStatus) {
  SystemCommandRunner runner;
  // printf emits byte 0xFF for the octal 377, which no UTF-8 text contains, so one U+FFFD is
  // expected.
  auto r = runner.Run({"/bin/sh", "-c", "printf 'out \\377'; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "out \xEF\xBF\xBD");
  EXPECT_EQ(r->err, "err");
}

TEST(SystemCommandRunnerTest, ArgumentsAreNotInterpreted) {
  SystemCommandRunner runner;
  // A shell would split at the semicolon and run id; echo prints both arguments as given, joined
  // by a space.
  auto r = runner.Run({"/bin/echo", "Wi-Fi; touch /tmp/x", "$(id)"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "Wi-Fi; touch /tmp/x $(id)\n");
}

TEST(SystemCommandRunnerTest, MissingProgramCannotBeStarted) {
  SystemCommandRunner runner;
  auto r = runner.Run({"/nonexistent/networksetup", "-listallnetworkservices"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(SystemCommandRunnerTest, HangingToolIsKilledAtTheLimit) {
  SystemCommandRunner runner(200ms);
  auto r = runner.Run({"/bin/sleep", "30"});
  // The program did start, so the timeout is a result, not a failure.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, -1);
}

TEST(Utf8LossyTest, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                        // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Lossy(c.in), c.out);
}

}  // namespace
}  // namespace zarvik
