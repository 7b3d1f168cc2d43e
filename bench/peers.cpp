/*
 * Starts the proxies that a benchmark row needs and reports where to reach them. StartRow picks a
 * starter by the row's kind; the starter chooses loopback ports, launches the server before the
 * client where there are two, waits for them, and then fills the caller's Running with the SOCKS
 * port and the processes. Until that last step the processes belong to local unique_ptrs, so a
 * failed start stops what was launched, leaves Running as it was and explains itself in `why`.
 */
#include "peers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace bench {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Shared secrets of the local peers; they never leave 127.0.0.1.
const char kToken[] = "bench-token-0123456789abcdef0123";
const char kUuid[] = "4d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09";
const char kSsPassword[] = "bench-password";

// Keeps the end of a log, where the last error stands: of 1000 bytes the final 400 remain,
// starting at offset 600.
std::string Tail(const std::string& s, size_t n = 400) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Both ends of a v2ray row take their streamSettings from here, which keeps them matched. The
// row's `mkcp` becomes v2ray's network name `kcp`; an unknown name yields a JSON null.
json V2rayStream(const std::string& net) {
  if (net == "tcp") return {{"network", "tcp"}};
  if (net == "ws") return {{"network", "ws"}, {"wsSettings", {{"path", "/bench"}}}};
  if (net == "mkcp") {
    // v2ray's defaults, no header disguise.
    return {{"network", "kcp"}, {"kcpSettings", {{"header", {{"type", "none"}}}}}};
  }
  if (net == "quic") {
    return {{"network", "quic"},
            {"quicSettings", {{"security", "none"}, {"key", ""}, {"header", {{"type", "none"}}}}}};
  }
  return {};
}

// The server listens on port 0 and its real address is read from the ready line, so no server port
// has to be picked beforehand. The client's SOCKS port must be known in advance, so it comes from
// FreePort.
bool StartTorva(const RowSpec& row, const Programs& p, const std::string& dir, Running& out,
                std::string& why) {
  std::string server_bin = p.bin_dir + "/tunnel-server", client_bin = p.bin_dir + "/torva-client";
  // Gives each variant its own files, such as `torva-ws` and `torva-ws-enc`, so configs and logs
  // of two rows do not overwrite each other.
  std::string tag = fmt::format("{}/torva-{}{}", dir, row.param, row.encrypt ? "-enc" : "");
  json scfg = {{"listen", "127.0.0.1:0"},
               {"transport", row.param},
               {"tokens", {kToken}},
               {"log_level", "error"}};
  // QUIC needs the certificate the client has built in; the tree keeps it
  // with its key for local servers.
  if (row.param == "quic") {
    scfg["tls_cert"] = p.source_dir + "/proxy-core/certs/testdata/server.crt";
    scfg["tls_key"] = p.source_dir + "/proxy-core/certs/testdata/server.key";
  }
  WriteFile(tag + "-server.json", scfg.dump());
  auto server = std::make_unique<Child>(
      std::vector<std::string>{server_bin, "-config", tag + "-server.json"}, tag + "-server");
  if (!server->WaitForOutput("tunnel-server listening on", 10s)) {
    why = "tunnel-server: " + Tail(server->Err() + server->Out());
    return false;
  }
  std::smatch m;
  // The matches in `m` point into this string, so it has to stay alive and unchanged until m[1] is
  // copied.
  std::string line = server->Out();
  if (!std::regex_search(line, m, std::regex(R"(listening on (\S+) )"))) {
    why = "tunnel-server ready line: " + line;
    return false;
  }
  std::string server_addr = m[1];
  uint16_t socks = FreePort();
  // Everything through the tunnel, loopback destinations included.
  json ccfg = {{"log_level", "error"},
               {"client",
                {{"socks5_port", socks},
                 {"server_addr", server_addr},
                 {"token", kToken},
                 {"encrypt", row.encrypt},
                 {"protocol", row.param},
                 {"enable_udp", false},
                 {"routing", {{"builtin_mode", true}, {"routing_mode", "all_proxy"}}}}}};
  WriteFile(tag + "-client.json", ccfg.dump());
  auto client = std::make_unique<Child>(
      std::vector<std::string>{client_bin, "-config", tag + "-client.json"}, tag + "-client");
  // Proves that the SOCKS listener accepts connections, not that the tunnel behind it works.
  if (!WaitForPort(socks, 10s)) {
    why = "torva-client: " + Tail(client->Out() + client->Err());
    return false;
  }
  out.socks = socks;
  // Ownership passes to the caller only now; on the returns above, the destructors of the locals
  // stop the processes.
  out.procs.push_back(std::move(client));
  out.procs.push_back(std::move(server));
  return true;
}

bool StartV2ray(const RowSpec& row, const Programs& p, const std::string& dir, Running& out,
                std::string& why) {
  if (!Executable(p.v2ray)) {
    why = p.v2ray + " not installed (scripts/setup.sh installs it)";
    return false;
  }
  // mKCP and QUIC run over UDP, so the port must be free for UDP, and a TCP connect cannot tell
  // whether the server is up.
  bool udp = row.param == "mkcp" || row.param == "quic";
  uint16_t server_port = FreePort(udp), socks = FreePort();
  std::string tag = fmt::format("{}/v2ray-{}", dir, row.param);
  // In these initialisers a list of name-value pairs becomes an object, and one more pair of
  // braces around it makes an array with that single object, the form that inbounds, clients,
  // vnext and users need.
  json server = {{"log", {{"loglevel", "none"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", server_port},
                    {"protocol", "vless"},
                    {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
                    {"streamSettings", V2rayStream(row.param)}}}},
                 {"outbounds", {{{"protocol", "freedom"}}}}};
  json client = {{"log", {{"loglevel", "none"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", socks},
                    {"protocol", "socks"},
                    {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
                 {"outbounds",
                  {{{"protocol", "vless"},
                    {"settings",
                     {{"vnext",
                       {{{"address", "127.0.0.1"},
                         {"port", server_port},
                         {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}},
                    {"streamSettings", V2rayStream(row.param)}}}}};
  WriteFile(tag + "-server.json", server.dump(2));
  WriteFile(tag + "-client.json", client.dump(2));
  auto s = std::make_unique<Child>(
      std::vector<std::string>{p.v2ray, "-config", tag + "-server.json"}, tag + "-server");
  if (!udp && !WaitForPort(server_port, 10s)) {
    why = "v2ray server: " + Tail(s->Out() + s->Err());
    return false;
  }
  auto c = std::make_unique<Child>(
      std::vector<std::string>{p.v2ray, "-config", tag + "-client.json"}, tag + "-client");
  if (!WaitForPort(socks, 10s)) {
    why = "v2ray client: " + Tail(c->Out() + c->Err());
    return false;
  }
  if (udp) std::this_thread::sleep_for(300ms);  // the UDP listener cannot be probed
  // Catches a UDP server that quit, for instance because it could not bind, and a TCP one that
  // ended after its probe.
  if (!s->Running()) {
    why = "v2ray server: " + Tail(s->Out() + s->Err());
    return false;
  }
  out.socks = socks;
  out.procs.push_back(std::move(c));
  out.procs.push_back(std::move(s));
  return true;
}

// Needs no config files: address, port, password and cipher go on the command line, and -k and -m
// must be the same on both sides.
bool StartSs(const RowSpec& row, const Programs& p, const std::string& dir, Running& out,
             std::string& why) {
  if (!Executable(p.ss_local) || !Executable(p.ss_server)) {
    why = "shadowsocks-libev not installed (scripts/setup.sh installs it)";
    return false;
  }
  uint16_t server_port = FreePort(), socks = FreePort();
  std::string tag = fmt::format("{}/ss-{}", dir, row.param);
  auto s = std::make_unique<Child>(
      std::vector<std::string>{p.ss_server, "-s", "127.0.0.1", "-p", std::to_string(server_port),
                               "-k", kSsPassword, "-m", row.param, "-t", "60"},
      tag + "-server");
  if (!WaitForPort(server_port, 10s)) {
    why = "ss-server: " + Tail(s->Out() + s->Err());
    return false;
  }
  auto c = std::make_unique<Child>(
      std::vector<std::string>{p.ss_local, "-s", "127.0.0.1", "-p", std::to_string(server_port),
                               "-b", "127.0.0.1", "-l", std::to_string(socks), "-k", kSsPassword,
                               "-m", row.param, "-t", "60"},
      tag + "-client");
  if (!WaitForPort(socks, 10s)) {
    why = "ss-local: " + Tail(c->Out() + c->Err());
    return false;
  }
  out.socks = socks;
  out.procs.push_back(std::move(c));
  out.procs.push_back(std::move(s));
  return true;
}

// A single process that is the SOCKS server itself, so there is no second port and no tunnel to
// set up.
bool StartMicrosocks(const Programs& p, const std::string& dir, Running& out, std::string& why) {
  if (!Executable(p.microsocks)) {
    why = "microsocks not installed (scripts/setup.sh installs it)";
    return false;
  }
  uint16_t socks = FreePort();
  auto c = std::make_unique<Child>(
      std::vector<std::string>{p.microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks)},
      dir + "/microsocks");
  if (!WaitForPort(socks, 10s)) {
    why = "microsocks: " + Tail(c->Out() + c->Err());
    return false;
  }
  out.socks = socks;
  out.procs.push_back(std::move(c));
  return true;
}

}  // namespace

// Follows the order of `procs`, client first, and still lists a process that has ended.
std::vector<pid_t> Running::Pids() const {
  std::vector<pid_t> v;
  for (auto& p : procs) v.push_back(p->pid());
  return v;
}

// Yields eighteen rows: direct, five torva transports plain and encrypted, microsocks, two ss
// ciphers and four v2ray networks. `param` reaches the programs as it stands, except for v2ray,
// where V2rayStream has to know it.
std::vector<RowSpec> AllRows() {
  std::vector<RowSpec> rows = {{"direct", "direct", "", false}};
  for (const char* t : {"tcp", "h2c", "ws", "quic", "kcp"}) {
    rows.push_back({fmt::format("torva {}", t), "torva", t, false});
    rows.push_back({fmt::format("torva {} enc", t), "torva", t, true});
  }
  rows.push_back({"microsocks", "microsocks", "", false});
  rows.push_back({"ss aes-128-gcm", "ss", "aes-128-gcm", false});
  rows.push_back({"ss chacha20", "ss", "chacha20-ietf-poly1305", false});
  for (const char* n : {"tcp", "ws", "mkcp", "quic"}) {
    rows.push_back({fmt::format("v2ray {}", n), "v2ray", n, false});
  }
  return rows;
}

// Runs the client without starting a server: the list is read from its start-up output, and the
// Child stops it on return.
std::vector<std::string> TorvaTransports(const Programs& p, const std::string& dir,
                                         std::string& why) {
  uint16_t socks = FreePort();
  // Logs at info rather than the rows' error level, since the registration line has to appear in
  // the output.
  json cfg = {{"log_level", "info"},
              {"client",
               {{"socks5_port", socks},
                {"server_addr", "127.0.0.1:9"},
                {"token", kToken},
                {"protocol", "tcp"}}}};
  WriteFile(dir + "/probe.json", cfg.dump());
  Child c({p.bin_dir + "/torva-client", "-config", dir + "/probe.json"}, dir + "/probe");
  if (!c.WaitForOutput("已注册传输协议: [", 10s)) {
    why = "torva-client: " + Tail(c.Out() + c.Err());
    return {};
  }
  // The list stands in square brackets, separated by blanks.
  std::string out = c.Out();
  auto at = out.find("已注册传输协议: [");
  // Searching from `at` skips brackets in earlier log text. `[tcp ws quic]` yields the names tcp,
  // ws and quic.
  auto from = out.find('[', at) + 1, to = out.find(']', from);
  std::vector<std::string> names;
  std::istringstream in(out.substr(from, to - from));
  for (std::string n; in >> n;) names.push_back(n);
  return names;
}

bool StartRow(const RowSpec& row, const Programs& p, const std::string& dir, Running& out,
              std::string& why) {
  if (row.kind == "direct") return true;
  if (row.kind == "torva") return StartTorva(row, p, dir, out, why);
  if (row.kind == "v2ray") return StartV2ray(row, p, dir, out, why);
  if (row.kind == "ss") return StartSs(row, p, dir, out, why);
  if (row.kind == "microsocks") return StartMicrosocks(p, dir, out, why);
  why = "unknown kind " + row.kind;
  return false;
}

}  // namespace bench
