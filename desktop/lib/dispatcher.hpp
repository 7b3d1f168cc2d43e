// Routes one invoke of the web interface to its command. Plain C++: the
// webview host hands calls in and carries replies back; this side knows
// nothing of windows.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"
#include "lib/result.hpp"

namespace zarvik {

// Where a command's work runs: inside the dispatcher before it returns, or as
// its own task (the reply then comes from that task): on the shared task
// executor, on the backend queue, or on the tunnel queue. Backend calls wait
// for the network and tunnel operations wait for the core, so each has a
// queue of its own and never holds a thread the other commands need.
enum class Runs { kAtOnce, kTask, kBackend, kTunnel };

// The executors tasks run on. The backend and tunnel queues each run one
// task at a time, in the order the calls came.
struct Lanes {
  boost::asio::any_io_executor tasks;
  boost::asio::any_io_executor backend;
  boost::asio::any_io_executor tunnel;
};

// A command is either plain (`fn`) or a coroutine (`async_fn`, which runs
// as a task whatever `runs` says about its lane).
struct CommandEntry {
  Runs runs;
  CommandFn fn;
  AsyncCommandFn async_fn;
};

// Names are matched byte for byte, whole name, case-sensitive.
class CommandTable {
 public:
  // A name added twice is a programming error (asserted).
  void Add(std::string name, Runs runs, CommandFn fn);
  void AddAsync(std::string name, Runs runs, AsyncCommandFn fn);
  const CommandEntry* Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// The reply of one call: the success text or the failure text. Called
// exactly once for every call the dispatcher accepted.
using Reply = std::function<void(Result<std::string>)>;

// The arguments of one call: a JSON value, or nullopt when the call carried
// a raw bytes payload.
using Payload = std::optional<nlohmann::json>;

// The host's answer to a name that no command has.
std::string CommandNotFoundText(std::string_view name);

class Dispatcher {
 public:
  // Every task on one executor.
  Dispatcher(CommandTable table, boost::asio::any_io_executor tasks);
  Dispatcher(CommandTable table, Lanes lanes);

  // False when no command has this name; `reply` is then never called and
  // the host rejects the call with CommandNotFoundText. True otherwise: an
  // at-once command has replied before this returns, any other command
  // replies from its own task on its lane. Reply texts are valid UTF-8
  // (invalid sequences replaced).
  bool Dispatch(const std::string& name, Payload payload, Reply reply) const;

  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
  Lanes lanes_;
};

}  // namespace zarvik
