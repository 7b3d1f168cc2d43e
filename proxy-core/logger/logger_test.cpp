/*
 * Checks level parsing, threshold filtering and the exact line layout of the logger. Most cases go
 * through Captured, whose sink stores lines in a vector instead of writing them out. The layout is
 * tested once with a fixed time passed to FormatLine and once with the live clock.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace torva::logger {
namespace {

TEST(LoggerTest, LevelNamesMapCaseInsensitivelyAndUnknownIsInfo) {
  struct Case {
    std::string name;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"Info", Level::Info},
      {"warn", Level::Warn},   {"wArN", Level::Warn},   {"error", Level::Error},
      {"FATAL", Level::Fatal}, {"", Level::Info},       {" warn", Level::Info},
      {"warning", Level::Info}, {"verbose", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

// The sink keeps a pointer to this object, so a Captured must stay in place and outlive its
// loggers. Make can return a Logger, which holds a mutex and cannot be moved, because the result
// is built directly in the caller's variable.
struct Captured {
  std::vector<std::string> lines;
  Logger Make(std::string_view level) {
    return Logger(level, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(LoggerTest, ThresholdDropsLowerLevels) {
  Captured info;
  Logger l = info.Make("info");
  l.Debug("hidden {}", 1);
  l.Info("shown {}", 2);
  l.Warn("w");
  l.Error("e");
  ASSERT_EQ(info.lines.size(), 3u);

  Captured debug;
  Logger d = debug.Make("DEBUG");
  d.Debug("a");
  d.Info("b");
  d.Warn("c");
  d.Error("d");
  d.Fatal("e");
  EXPECT_EQ(debug.lines.size(), 5u);

  Captured err;
  Logger e = err.Make("error");
  e.Warn("no");
  e.Error("yes");
  ASSERT_EQ(err.lines.size(), 1u);
  EXPECT_NE(err.lines[0].find("[ERROR] yes"), std::string::npos);
}

TEST(LoggerTest, LineCarriesBothTimestampsOfTheSameMoment) {
  // 2026-03-04 05:06:07 local time.
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatLine(t, Level::Warn, "磁盘 90%"),
            "2026/03/04 05:06:07 [2026-03-04 05:06:07] [WARN] 磁盘 90%\n");
}

TEST(LoggerTest, LiveLinesMatchTheFormat) {
  Captured c;
  c.Make("info").Info("端口 {}", 1080);
  ASSERT_EQ(c.lines.size(), 1u);
  std::regex re(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}:\d{2}:\d{2}) \[(\d{4})-(\d{2})-(\d{2}) (\d{2}:\d{2}:\d{2})\] \[INFO\] 端口 1080\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(c.lines[0], m, re)) << c.lines[0];
  // The live time is unknown, so the test compares the two stamps in the line with each other:
  // date parts 1 to 3 against 5 to 7, and time 4 against 8.
  EXPECT_EQ(m[1], m[5]);
  EXPECT_EQ(m[2], m[6]);
  EXPECT_EQ(m[3], m[7]);
  EXPECT_EQ(m[4], m[8]);
}

}  // namespace
}  // namespace torva::logger
