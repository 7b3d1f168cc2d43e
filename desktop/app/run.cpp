#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/webview_host.hpp"
#include "jsonrpc_client/jsonrpc_client.hpp"
#include "lib/app_runtime.hpp"
#include "lib/app_context.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatcher.hpp"
#include "vpn_manager/platform.hpp"

namespace zarvik {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Written by the builder thread and read after pthread_join, which orders the two, so no lock is
// needed.
struct ContextJob {
  std::optional<AppContext> context;
  bool failed = false;
};

void* BuildContextThread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process through std::terminate.
  try {
    job->context = BuildAppContext();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// The context is built on its own named thread with an 8 MiB stack, while
// this thread waits for it.
AppContext BuildContextOnOwnThread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &BuildContextThread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread functions return the error code instead of setting errno.
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(thread, "zarvik-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "creating the generated application context panicked\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

// Automation hands the whole window to whoever holds the driver's port, so
// the flag alone (which anyone can pass) is not enough.
bool AutomationAllowed(int argc, char** argv) {
  bool asked = false;
  for (int i = 1; i < argc; ++i) asked = asked || std::strcmp(argv[i], "--automation") == 0;
  if (!asked) return false;
  const char* allow = std::getenv("ZARVIK_ALLOW_AUTOMATION");
  if (allow == nullptr || std::strcmp(allow, "1") != 0) {
    std::fprintf(stderr, "--automation ignored: ZARVIK_ALLOW_AUTOMATION=1 is not set\n");
    return false;
  }
  return true;
}

}  // namespace

void Run(int argc, char** argv) {
  // Configuration files that a crashed or killed earlier run left behind
  // still hold the user's token.
  RemoveStaleConfigFiles();
  std::unique_ptr<WebviewHost> host = CreatePlatformHost();
  if (AutomationAllowed(argc, argv)) host->AllowAutomation();

  // Commands other than greet run as tasks on these queues. Once the window
  // has closed (and its cleanup has run) the app ends: backend calls still
  // waiting are abandoned, queued ones never start.
  AppRuntime runtime([] { JSONRPC_CLIENT().unguarded().Abandon(); });
  // One opener for the page's external links and the open_url command.
  UrlOpener opener = [h = host.get()](const std::string& url) { return h->OpenExternal(url); };
  host->SetUrlOpener(opener);
  CommandDeps deps;
  deps.open_url = opener;
  Dispatcher dispatcher(BuildCommandTable(deps), runtime.lanes());
  host->SetInvokeHandler([&dispatcher](InvokeRequest request, InvokeResponder respond) {
    return dispatcher.Dispatch(request.command, std::move(request.args), std::move(respond));
  });
  host->SetWindowEventHandler(BuildWindowEventHandler());

  AppContext context = BuildContextOnOwnThread();
  if (Result<void> ran = host->Run(context); !ran) {
    std::fprintf(stderr, "error while running zarvik application: %s\n", ran.error().c_str());
    std::exit(101);
  }
  runtime.Shutdown();
}

}  // namespace zarvik
