// Stand-ins for the macOS and Windows tools: they keep the setting the real
// tools would change and answer command lines in the real tools' output
// shapes, so a test can compare the setting before and after.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proxy_manager/command_runner.hpp"

namespace zarvik::testing {

// One macOS network service and its SOCKS proxy setting.
struct MacService {
  MacService() = default;
  MacService(std::string n, std::string d) : name(std::move(n)), device(std::move(d)) {}

  std::string name;    // as -listallnetworkservices lists it
  std::string device;  // en0, ...
  bool enabled = true;
  bool socks_on = false;
  std::string server;       // empty when never set
  std::string port = "0";
};

// networksetup and route.
class FakeMac : public CommandRunner {
 public:
  Result<CommandOutput> Run(const std::vector<std::string>& argv) override;

  MacService* Find(const std::string& name);
  // What the SOCKS setting amounts to: off, or on with server:port.
  std::string Effective(const std::string& service);
  // The commands run so far with this first argument.
  int Count(const std::string& option) const;

  std::vector<MacService> services;
  std::optional<std::string> default_interface;  // none: no default route
  std::set<std::string> missing;                 // tool paths that cannot be started
  std::map<std::string, int> failing;            // networksetup option -> exit status
  std::vector<std::vector<std::string>> calls;

 private:
  // The watcher of a connection may run commands while a test looks on.
  mutable std::recursive_mutex mu_;
};

// reg, rundll32 and powershell, over the one Internet Settings key.
class FakeWindows : public CommandRunner {
 public:
  struct Value {
    std::string type;  // REG_SZ, REG_DWORD
    std::string data;  // REG_DWORD: decimal text as given to /d
  };

  Result<CommandOutput> Run(const std::vector<std::string>& argv) override;

  // Sets a value as reg add would (REG_DWORD data in decimal).
  void Set(const std::string& name, const std::string& type, const std::string& data);
  std::optional<std::string> Shown(const std::string& name) const;  // as reg query prints it
  int Count(const std::string& program_suffix, const std::string& verb = "") const;

  std::map<std::string, Value> values;
  std::set<std::string> missing;         // tool paths that cannot be started
  std::set<std::string> failing_writes;  // value names whose reg add exits 1
  std::vector<std::vector<std::string>> calls;

 private:
  mutable std::recursive_mutex mu_;
};

}  // namespace zarvik::testing
