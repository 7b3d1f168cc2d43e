/*
 * Imitates the macOS and Windows command-line tools in memory, so proxy code can run without
 * changing the host. Each Run records the command line, then decides whether the tool starts at
 * all, then checks the arguments and reads or changes the stored setting. Fail stands for a tool
 * that did not start, while a non-zero exit status stands for one that ran and refused. Tests
 * prepare or inspect the same state through the lookup and count helpers, which share one
 * recursive mutex with Run because these methods call one another while holding it.
 */
#include "testing/fake_systems.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "proxy_manager/proxy_manager.hpp"

namespace zarvik::testing {
namespace {

CommandOutput Ok(std::string out = {}) { return {0, std::move(out), {}}; }
CommandOutput Exit(int status, std::string err) { return {status, {}, std::move(err)}; }

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The five-digit limit is checked before std::stol, so the conversion cannot overflow. "65535" and
// "0" pass, "65536" and "-1" do not.
bool IsPort(const std::string& p) {
  return !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos &&
         std::stol(p) <= 65535;
}

}  // namespace

// ------------------------------------------------------------------ macOS --

MacService* FakeMac::Find(const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

// A stored server and port do not show while the proxy is off, so two settings that differ only in
// an unused address compare as equal.
std::string FakeMac::Effective(const std::string& service) {
  std::lock_guard lock(mu_);
  MacService* s = Find(service);
  if (!s) return "no such service";
  return s->socks_on ? fmt::format("on {}:{}", s->server, s->port) : "off";
}

// Looks at argv[1], since argv[0] is the tool path. Runs that failed are counted too.
int FakeMac::Count(const std::string& option) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls)
    if (c.size() > 1 && c[1] == option) ++n;
  return n;
}

Result<CommandOutput> FakeMac::Run(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  // Recorded ahead of every check, so a test also sees attempts to start a missing tool.
  calls.push_back(argv);
  if (argv.empty() || missing.count(argv[0])) return Fail(OsErrorText(ENOENT));
  const std::string& tool = argv[0];
  if (tool == kRoutePath) {
    if (argv.size() != 3 || argv[1] != "get" || argv[2] != "default")
      return Exit(64, "usage: route [-dnqtv] command [[modifiers] args]\n");
    if (!default_interface)
      return Exit(1, "route: writing to routing socket: not in table\n");
    return Ok(fmt::format(
        "   route to: default\n"
        "destination: default\n"
        "       mask: default\n"
        "    gateway: 192.168.1.1\n"
        "  interface: {}\n"
        "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
        " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
        "       0         0         0         0         0         0      1500         0 \n",
        *default_interface));
  }
  if (tool != kNetworksetupPath) return Fail(OsErrorText(ENOENT));
  if (argv.size() < 2) return Exit(1, "usage\n");
  const std::string& option = argv[1];
  // A forced failure returns before any argument or service is looked at, so it leaves the setting
  // as it was.
  if (auto f = failing.find(option); f != failing.end())
    return Exit(f->second, "** Error: The operation couldn't be completed.\n");

  if (option == "-listallhardwareports") {
    std::string out = "\n";
    for (const auto& s : services)
      out += fmt::format("Hardware Port: {}\nDevice: {}\nEthernet Address: 3c:22:fb:00:00:01\n\n",
                         s.name, s.device);
    // This closing section has no Device line, so a parser has to cope with text after the last
    // port.
    out += "VLAN Configurations\n===================\n";
    return Ok(out);
  }
  if (option == "-listallnetworkservices") {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    // A disabled "Wi-Fi" is listed as "*Wi-Fi", but Find compares the bare name, so a caller must
    // strip the asterisk before using it.
    for (const auto& s : services) out += (s.enabled ? "" : "*") + s.name + "\n";
    return Ok(out);
  }
  // The two listings above take no service. From here on argv[2] has to name one.
  if (argv.size() < 3) return Exit(1, "** Error: The parameters were not valid.\n");
  MacService* s = Find(argv[2]);
  if (!s) {
    return CommandOutput{4, argv[2] + " is not a recognized network service.\n",
                         "** Error: The parameters were not valid.\n"};
  }
  if (option == "-getsocksfirewallproxy" && argv.size() == 3) {
    return Ok(fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n",
                          s->socks_on ? "Yes" : "No", s->server, s->port));
  }
  if (option == "-setsocksfirewallproxy" && argv.size() == 5) {
    if (argv[3].empty() || !IsPort(argv[4]))
      return Exit(4, "** Error: The parameters were not valid.\n");
    s->server = argv[3];
    s->port = argv[4];
    return Ok();
  }
  // Turning the proxy off keeps server and port, so a later "on" brings the same address back.
  if (option == "-setsocksfirewallproxystate" && argv.size() == 4 &&
      (argv[3] == "on" || argv[3] == "off")) {
    s->socks_on = argv[3] == "on";
    return Ok();
  }
  return Exit(4, "** Error: The parameters were not valid.\n");
}

// ---------------------------------------------------------------- Windows --

void FakeWindows::Set(const std::string& name, const std::string& type, const std::string& data) {
  std::lock_guard lock(mu_);
  values[name] = Value{type, data};
}

// Numbers are stored in decimal but shown in hexadecimal: REG_DWORD data "10" becomes "0xa". Other
// types come back as stored, and an absent value gives nullopt, which differs from an empty
// string.
std::optional<std::string> FakeWindows::Shown(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  if (it->second.type == "REG_DWORD")
    return fmt::format("0x{:x}", std::stoul(it->second.data));
  return it->second.data;
}

// An empty verb counts every run of the program. The program is matched by suffix, so the Windows
// directory in front of it does not matter.
int FakeWindows::Count(const std::string& program_suffix, const std::string& verb) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls)
    if (!c.empty() && EndsWith(c[0], program_suffix) && (verb.empty() || (c.size() > 1 && c[1] == verb)))
      ++n;
  return n;
}

Result<CommandOutput> FakeWindows::Run(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  calls.push_back(argv);
  if (argv.empty() || missing.count(argv[0])) return Fail(OsErrorText(ENOENT));
  const std::string& tool = argv[0];
  static const std::string kNotFound =
      "ERROR: The system was unable to find the specified registry key or value.\r\n";
  static const std::string kSyntax = "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n";
  // These two tools change no stored value. They succeed, and the recorded call is the only trace.
  if (EndsWith(tool, "\\System32\\rundll32.exe")) return Ok();
  if (EndsWith(tool, "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")) return Ok();
  if (!EndsWith(tool, "\\System32\\reg.exe")) return Fail(OsErrorText(ENOENT));
  // All verbs share the shape reg VERB KEY /v NAME, so five arguments are the minimum before
  // argv[4] may be read.
  if (argv.size() < 5 || argv[3] != "/v") return Exit(1, kSyntax);
  const std::string& verb = argv[1];
  const std::string& name = argv[4];
  if (argv[2] != kInternetSettingsKey) return Exit(1, kNotFound);

  if (verb == "query" && argv.size() == 5) {
    auto shown = Shown(name);
    if (!shown) return Exit(1, kNotFound);
    // Shown has already found the name, so the index operator reads an existing entry and does not
    // insert an empty one.
    return Ok(fmt::format("\r\n{}\r\n    {}    {}    {}\r\n\r\n", kInternetSettingsKey, name,
                          values[name].type, *shown));
  }
  if (verb == "add" && argv.size() == 10 && argv[5] == "/t" && argv[7] == "/d" && argv[9] == "/f") {
    const std::string& type = argv[6];
    const std::string& data = argv[8];
    if (type != "REG_SZ" && type != "REG_DWORD") return Exit(1, kSyntax);
    // Only decimal digits are accepted, so "0x1" is refused here and does not reach std::stoul in
    // Shown as text it would misread.
    if (type == "REG_DWORD" && (data.empty() || data.find_first_not_of("0123456789") != std::string::npos))
      return Exit(1, "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\r\n");
    // Checked after the syntax and before Set, so a denied write keeps the old value.
    if (failing_writes.count(name)) return Exit(1, "ERROR: Access is denied.\r\n");
    Set(name, type, data);
    return Ok("The operation completed successfully.\r\n");
  }
  if (verb == "delete" && argv.size() == 6 && argv[5] == "/f") {
    // erase returns the number of entries removed, so deleting an absent value exits 1 like a
    // failed query.
    if (!values.erase(name)) return Exit(1, kNotFound);
    return Ok("The operation completed successfully.\r\n");
  }
  return Exit(1, kSyntax);
}

}  // namespace zarvik::testing
