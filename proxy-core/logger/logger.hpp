// The proxy core's levelled line logger. Every line carries the same moment
// twice: "2006/01/02 15:04:05 [2006-01-02 15:04:05] [INFO] message".
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace torva::logger {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

std::string_view LevelName(Level level);
// Upper-cases the name and maps it; anything unknown is Info.
Level ParseLevel(std::string_view name);

// Where finished lines go; each line is handed over whole.
using Sink = std::function<void(std::string_view line)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Lines go to standard output, one write(2) each.
  explicit Logger(std::string_view level_name);
  Logger(std::string_view level_name, Sink sink, WallClock clock = {});

  Level level() const { return level_; }

  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) const { Log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) const { Log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) const { Log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) const { Log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void Fatal(fmt::format_string<A...> f, A&&... a) const { Log(Level::Fatal, f, std::forward<A>(a)...); }

  template <class... A>
  void Log(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (level < level_) return;  // below the threshold nothing is formatted
    Write(level, fmt::format(f, std::forward<A>(a)...));
  }

 private:
  void Write(Level level, std::string_view message) const;

  Level level_;
  Sink sink_;
  WallClock clock_;
  mutable std::mutex mu_;
};

// Builds the line for one message at the given local time.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view message);

}  // namespace torva::logger
