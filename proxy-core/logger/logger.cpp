/*
 * Turns a level and a message into one finished text line and hands it to the logger's sink.
 * Callers' messages reach Write after the threshold check in the header. Write takes the time from
 * the clock, has FormatLine build the line, and then calls the sink while holding the mutex. The
 * default sink writes to standard output; a caller can supply another sink and a fixed clock
 * instead.
 */
#include "logger/logger.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

namespace torva::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

Level ParseLevel(std::string_view name) {
  std::string upper(name);
  // The cast matters because toupper is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return Level::Debug;
  if (upper == "INFO") return Level::Info;
  if (upper == "WARN") return Level::Warn;
  if (upper == "ERROR") return Level::Error;
  if (upper == "FATAL") return Level::Fatal;
  return Level::Info;
}

static void WriteStdout(std::string_view line) {
  // One write per line so concurrent lines never interleave; a failed write
  // is ignored.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take only part of the line, so the loop continues with what is left.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(std::string_view level_name) : Logger(level_name, WriteStdout) {}

Logger::Logger(std::string_view level_name, Sink sink, WallClock clock)
    : level_(ParseLevel(level_name)), sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format(
      "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} [{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}] [{}] {}\n",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      LevelName(level), message);
}

void Logger::Write(Level level, std::string_view message) const {
  std::string line = FormatLine(clock_(), level, message);
  // Formatting is done before the lock, so only the sink call is serialized. The mutex is not
  // recursive, so a sink must not log through the same Logger.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace torva::logger
