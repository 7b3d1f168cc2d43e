#include "lib/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cassert>
#include <memory>

#include "lib/utf8.hpp"

namespace zarvik {

void CommandTable::Add(std::string name, Runs runs, CommandFn fn) {
  [[maybe_unused]] bool added = entries_.emplace(std::move(name), CommandEntry{runs, std::move(fn), {}}).second;
  assert(added && "command added twice");
}

void CommandTable::AddAsync(std::string name, Runs runs, AsyncCommandFn fn) {
  assert(runs != Runs::kAtOnce && "a coroutine command runs as a task");
  [[maybe_unused]] bool added = entries_.emplace(std::move(name), CommandEntry{runs, {}, std::move(fn)}).second;
  assert(added && "command added twice");
}

const CommandEntry* CommandTable::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

std::string CommandNotFoundText(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(CommandTable table, boost::asio::any_io_executor tasks)
    : Dispatcher(std::move(table), Lanes{tasks, tasks, tasks}) {}

Dispatcher::Dispatcher(CommandTable table, Lanes lanes) : table_(std::move(table)), lanes_(std::move(lanes)) {}

namespace {

// Every text that crosses the channel is UTF-8, whatever a cause quoted.
Result<std::string> Mended(const Result<std::string>& result) {
  if (result) return Utf8Lossy(result.value());
  return Fail(Utf8Lossy(result.error()));
}

Result<std::string> RunCommand(const std::string& name, const CommandFn& fn, const Payload& payload) {
  Args args(name, payload ? &*payload : nullptr);
  // A command reports failures as texts; should one throw all the same, the
  // call still gets its answer and the worker thread lives on.
  try {
    return Mended(fn(args));
  } catch (const std::exception& e) {
    return Fail(Utf8Lossy(e.what()));
  }
}

// The coroutine owns the call: name, arguments and reply live in its frame.
boost::asio::awaitable<void> RunAsyncCommand(std::string name, AsyncCommandFn fn, Payload payload, Reply reply) {
  Args args(name, payload ? &*payload : nullptr);
  std::optional<Result<std::string>> result;
  try {
    result.emplace(co_await fn(args));
  } catch (const std::exception& e) {
    result.emplace(Fail(e.what()));
  }
  reply(Mended(*result));
}

}  // namespace

bool Dispatcher::Dispatch(const std::string& name, Payload payload, Reply reply) const {
  const CommandEntry* entry = table_.Find(name);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::kAtOnce) {
    reply(RunCommand(name, entry->fn, payload));
    return true;
  }
  const boost::asio::any_io_executor& lane = entry->runs == Runs::kBackend  ? lanes_.backend
                                             : entry->runs == Runs::kTunnel ? lanes_.tunnel
                                                                            : lanes_.tasks;
  if (entry->async_fn) {
    boost::asio::co_spawn(lane, RunAsyncCommand(name, entry->async_fn, std::move(payload), std::move(reply)),
                          boost::asio::detached);
    return true;
  }
  // The task owns everything it reads: the call may outlive the invoke that
  // started it, and several calls of one command may be in flight at once.
  boost::asio::post(lane, [name, fn = entry->fn, payload = std::move(payload), reply = std::move(reply)] {
    reply(RunCommand(name, fn, payload));
  });
  return true;
}

}  // namespace zarvik
