// Test helpers for routing: a logger whose lines are kept for inspection,
// and a host lookup answered from a table that counts its calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "logger/logger.hpp"

namespace torva::testing {

// A logger at DEBUG (or the given level) that keeps every message as
// "[LEVEL] message", without the timestamps.
class RouteLogCapture {
 public:
  explicit RouteLogCapture(const char* level = "debug")
      : logger_(level, [this](std::string_view line) { Add(line); }) {}

  const logger::Logger& logger() const { return logger_; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  bool Has(const std::string& line) const {
    auto all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The lines that contain `text`.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  void Add(std::string_view line) {
    // "date time [date time] [LEVEL] message\n": keep from the level on.
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    auto close = s.find("] [");
    if (close != std::string::npos) s = s.substr(close + 2);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logger::Logger logger_;
};

// Answers lookups from a table; a name not in it fails like an unknown host.
class RouteFakeResolver {
 public:
  void Set(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(state_->mu);
    state_->table[host] = std::move(addresses);
  }
  int Calls() const { return state_->calls.load(); }

  auto Lookup() const {
    auto state = state_;
    return [state](std::string host)
               -> boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> {
      state->calls++;
      std::vector<boost::asio::ip::address> out;
      {
        std::lock_guard lock(state->mu);
        auto it = state->table.find(host);
        if (it == state->table.end()) co_return Error::Format("lookup {}: no such host", host);
        for (auto& a : it->second) out.push_back(boost::asio::ip::make_address(a));
      }
      co_return out;
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> table;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace torva::testing
