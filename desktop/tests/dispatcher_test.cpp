/*
 * Runs commands by name through the dispatcher and checks what is replied, how often and when. The
 * fixture joins the real command table to an event loop that moves only when a test runs it, which
 * makes it visible whether a reply came inside Dispatch or from a queued task. The last test
 * builds its own table and uses a real thread pool, since overlap cannot be shown on a single
 * thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "lib/command_table.hpp"
#include "lib/dispatcher.hpp"

namespace zarvik {
namespace {

using nlohmann::json;

// The real table, with an opener that records instead of opening anything.
struct Fixture {
  // The opener callback reads and writes these two members through this, so a test can change
  // opener_result after the dispatcher has been built. As first constructed it means success.
  std::vector<std::string> opened;
  Result<void> opener_result;
  // Has to be declared before dispatcher: members are initialised in that order, and the
  // dispatcher takes its executor from here.
  boost::asio::io_context tasks;
  Dispatcher dispatcher{BuildCommandTable(CommandDeps{
                            .open_url =
                                [this](const std::string& url) {
                                  opened.push_back(url);
                                  return opener_result;
                                },
                            .support = {"help@example.com", "https://help.example.com/"},
                        }),
                        tasks.get_executor()};

  // Dispatches and runs the tasks it started; the reply, or nullopt when
  // the name was not handled.
  std::optional<Result<std::string>> Call(const std::string& name, Payload payload) {
    std::optional<Result<std::string>> reply;
    int replies = 0;
    bool handled = dispatcher.Dispatch(name, std::move(payload), [&](Result<std::string> r) {
      ++replies;
      reply.emplace(std::move(r));
    });
    // run returns once no work is left and leaves the context stopped. Without the restart, tasks
    // from the next Call would never run.
    tasks.run();
    tasks.restart();
    // Counted after the queue is empty, so a second reply sent late is caught too. An unhandled
    // name must not reply at all.
    EXPECT_EQ(replies, handled ? 1 : 0) << name;
    if (!handled) return std::nullopt;
    return reply;
  }
};

struct CallCase {
  const char* label;
  std::string command;
  Payload payload;
  bool ok;
  std::string text;
};

class DispatchTable : public ::testing::TestWithParam<CallCase> {};

TEST_P(DispatchTable, RepliesWithTextOrFailure) {
  const CallCase& c = GetParam();
  Fixture f;
  // The payload is copied, since the parameter is const and Call moves from its own argument.
  auto reply = f.Call(c.command, c.payload);
  ASSERT_TRUE(reply.has_value()) << c.command << " was not handled";
  ASSERT_EQ(reply->ok(), c.ok) << (reply->ok() ? reply->value() : reply->error());
  EXPECT_EQ(reply->ok() ? reply->value() : reply->error(), c.text);
}

// A payload of std::nullopt stands for raw bytes. That fails "greet", which needs a name, but not
// "get_app_info", which reads no argument. The wording for bad arguments passes through the
// dispatcher unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTable,
    ::testing::Values(
        CallCase{"greet", "greet", json{{"name", "Ada"}}, true, "Hello, Ada! You've been greeted from the native side!"},
        CallCase{"greet_empty_name", "greet", json{{"name", ""}}, true,
                 "Hello, ! You've been greeted from the native side!"},
        CallCase{"greet_number", "greet", json{{"name", 5}}, false,
                 "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
        CallCase{"greet_bytes", "greet", std::nullopt, false,
                 "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC "
                 "call used a bytes payload"},
        CallCase{"open_url_missing", "open_url", json::object(), false,
                 "invalid args `url` for command `open_url`: command open_url missing required key url"},
        CallCase{"open_url_https", "open_url", json{{"url", "https://example.com/a?token=t"}}, true, "URL opened"},
        CallCase{"open_url_mailto", "open_url", json{{"url", "mailto:help@example.com"}}, true, "URL opened"},
        CallCase{"open_url_file", "open_url", json{{"url", "file:///etc/passwd"}}, false,
                 "Failed to open URL: scheme `file` is not allowed"},
        CallCase{"app_info_ignores_args", "get_app_info", json{{"x", 1}}, true,
                 "{\"app_name\":\"Zarvik加速器\",\"app_version\":\"0.0.1\",\"customer_service_email\":"
                 "\"help@example.com\",\"customer_service_url\":\"https://help.example.com/\"}"},
        CallCase{"app_info_bytes", "get_app_info", std::nullopt, true,
                 "{\"app_name\":\"Zarvik加速器\",\"app_version\":\"0.0.1\",\"customer_service_email\":"
                 "\"help@example.com\",\"customer_service_url\":\"https://help.example.com/\"}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Dispatcher, NamesOutsideTheTableAreNotHandled) {
  Fixture f;
  // Near misses in case, spaces and a trailing newline show that names are compared exactly,
  // without trimming.
  for (std::string name : {"Greet", "greet ", " greet", "", "get_app_info\n", "nope"}) {
    EXPECT_FALSE(f.Call(name, json::object()).has_value()) << '"' << name << '"';
    EXPECT_EQ(CommandNotFoundText(name), "Command " + name + " not found");
  }
}

TEST(Dispatcher, GreetRepliesBeforeDispatchReturns) {
  Fixture f;
  bool replied = false;
  // The event loop is not run in this test, so the reply can only have come from within Dispatch
  // itself.
  ASSERT_TRUE(f.dispatcher.Dispatch("greet", json{{"name", "x"}}, [&](Result<std::string>) { replied = true; }));
  EXPECT_TRUE(replied);
}

TEST(Dispatcher, OtherCommandsReplyFromTheirTask) {
  Fixture f;
  bool replied = false;
  ASSERT_TRUE(f.dispatcher.Dispatch("open_url", json{{"url", "https://example.com/"}},
                                    [&](Result<std::string>) { replied = true; }));
  // Dispatch has accepted the command, yet neither the reply nor the opener has happened, because
  // the work waits in the queue until run.
  EXPECT_FALSE(replied);
  EXPECT_TRUE(f.opened.empty());
  f.tasks.run();
  EXPECT_TRUE(replied);
}

TEST(Dispatcher, OpenUrlPassesTheAddressUnchangedAndWrapsOpenerFailures) {
  Fixture f;
  auto ok = f.Call("open_url", json{{"url", "https://example.com/p?token=a%20b#x"}});
  // Two layers are tested in order: the optional says whether the name was handled, the Result
  // inside whether the command succeeded.
  ASSERT_TRUE(ok && ok->ok());
  // The query, the %20 escape and the fragment must all arrive as given, with nothing decoded or
  // normalised.
  ASSERT_EQ(f.opened, std::vector<std::string>{"https://example.com/p?token=a%20b#x"});

  f.opener_result = Fail("no handler for https");
  auto failed = f.Call("open_url", json{{"url", "tel:+861234"}});
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error(), "Failed to open URL: no handler for https");

  // Both earlier calls reached the opener and left their addresses here, so the list is emptied
  // before checking that the next call adds none.
  f.opened.clear();
  auto missing = f.Call("open_url", json::object());
  ASSERT_TRUE(missing && !missing->ok());
  EXPECT_TRUE(f.opened.empty()) << "nothing may be opened on an argument failure";
}

TEST(Dispatcher, TasksOfOneCommandRunConcurrently) {
  // Two calls of a command that waits for the other prove both are in
  // flight at once; a bounded wait keeps a regression from hanging.
  std::promise<void> first_started, second_started;
  // Shared futures can be copied, so each call takes its own copy of the one it waits on.
  auto first_seen = first_started.get_future().share();
  auto second_seen = second_started.get_future().share();
  std::atomic<int> calls{0};
  CommandTable table;
  table.Add("wait", Runs::kTask, [&](const Args&) -> Result<std::string> {
    // The atomic counter gives the two calls different numbers even when they start together. Call
    // 0 announces itself and waits for call 1, and call 1 does the reverse.
    int n = calls++;
    (n == 0 ? first_started : second_started).set_value();
    auto other = n == 0 ? second_seen : first_seen;
    if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Fail("alone");
    return std::string("together");
  });
  // Two threads are the least that can work: with one, the first call would hold it for the full
  // five seconds and answer "alone".
  boost::asio::thread_pool pool(2);
  Dispatcher dispatcher(std::move(table), pool.get_executor());
  std::promise<std::string> a, b;
  dispatcher.Dispatch("wait", json::object(), [&](Result<std::string> r) { a.set_value(r ? *r : r.error()); });
  dispatcher.Dispatch("wait", json::object(), [&](Result<std::string> r) { b.set_value(r ? *r : r.error()); });
  auto fa = a.get_future(), fb = b.get_future();
  // Ten seconds is longer than the five inside the command, so calls that fail to overlap show up
  // as "alone" and not as a timeout here.
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fa.get(), "together");
  EXPECT_EQ(fb.get(), "together");
  // Waits for the pool's threads to finish before the promises and counters they refer to go out
  // of scope.
  pool.join();
}

}  // namespace
}  // namespace zarvik
