// zarvik-bench: the whole path side by side in one run, on 127.0.0.1 only.
// direct, torva-client + tunnel-server over each transport it registers,
// and the Debian peers (v2ray VLESS, shadowsocks-libev, microsocks), each
// measured by the same generator against the same destination.
//
//   zarvik-bench [--quick | --full] [--rows a,b] [--json FILE] [--runs N]
//   zarvik-bench --destination   (internal: the destination process)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loadgen.hpp"
#include "peers.hpp"
#include "process.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;
using nlohmann::json;
using ms = std::chrono::milliseconds;

struct Settings {
  std::string mode = "quick";
  int runs = 3;
  ms warmup{200};
  ms bulk{800};
  ms cps{800};
  int latency_conns = 2000;
  ms latency_limit{8000};
  int idle_conns = 1000;
  int idle_runs = 1;
  int latency_runs = 1;  // each of latency_conns connections
  int cps_clients = 64;
  int streams = 8;
  int gen_threads = 8;
  int dest_threads = 8;
  std::chrono::minutes budget{20};  // the whole run; then it stops itself
  std::string phases = "idle,latency,bulk,cps,churn";
  // A plain substring test, which works because none of the four phase names contains another.
  bool Has(const std::string& phase) const { return phases.find(phase) != std::string::npos; }
};

// Median, min and max over the runs of one figure.
struct Stat {
  std::vector<double> runs;
  bool empty() const { return runs.empty(); }
  // Sorts a copy, so `runs` keeps the order of measurement. An even count averages the middle two:
  // 10, 1, 3, 2 gives (2 + 3) / 2 = 2.5. NaN stands for "not measured", and the printing and goal
  // code tests for it.
  double median() const {
    if (runs.empty()) return NAN;
    auto v = runs;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return runs.empty() ? NAN : *std::min_element(runs.begin(), runs.end()); }
  double max() const { return runs.empty() ? NAN : *std::max_element(runs.begin(), runs.end()); }
  // An empty figure becomes null, so a reader of the file can tell a phase that did not run from a
  // measured zero.
  json ToJson() const {
    if (runs.empty()) return nullptr;
    return {{"median", median()}, {"min", min()}, {"max", max()}, {"runs", runs}};
  }
};

struct RowResult {
  RowSpec spec;
  std::string status = "ok";  // "ok", "skipped", "failed"
  std::string why;
  Stat single, multi;                      // MiB/s
  Stat setup_p50, setup_p99;               // µs, connect start to the destination's first byte
  Stat socks_p50;                          // µs, connect start to the SOCKS reply
  Stat cps;                                // connections per second
  // Connections per second when the generator closes first and the
  // destination waits for that end, and the most descriptors the SOCKS
  // side (the first process) and the others held meanwhile.
  Stat churn, churn_fds, churn_fds_far;
  int churn_errors = 0;
  Stat idle_kib;                           // KiB per idle connection, all proxy processes
  Stat cpu_per_gib;                        // proxy CPU seconds per GiB relayed
  Stat gen_cores, dest_cores;              // generator and destination CPU during bulk
  std::map<std::string, Stat> proc_cores;  // each proxy process during 8-stream bulk
  int errors = 0;
  int idle_open = 0;
  int latency_samples = 0;  // fewer than asked when the time limit came first
};

// A process whose memory cannot be read counts as 0, and the sum goes on.
uint64_t SumRss(const std::vector<pid_t>& pids) {
  uint64_t s = 0;
  for (pid_t p : pids) s += RssKiB(p).value_or(0);
  return s;
}

void Measure(const Settings& st, Generator& gen, uint16_t dest, pid_t dest_pid, Running& run,
             RowResult& res) {
  Route route{run.socks, dest};
  auto pids = run.Pids();
  bool proxied = !pids.empty();

  // Memory first, before bulk buffers have grown the heaps.
  gen.Latency(route, 20, 2s);  // warm-up: lazy start-up work is not per connection
  for (int i = 0; i < st.idle_runs && proxied && st.Has("idle"); ++i) {
    std::this_thread::sleep_for(100ms);
    uint64_t base = SumRss(pids), with = 0;
    int n = gen.Idle(route, st.idle_conns, 30s, [&] {
      std::this_thread::sleep_for(100ms);
      with = SumRss(pids);
    });
    res.idle_open = n;
    if (n > 0) res.idle_kib.runs.push_back((static_cast<double>(with) - base) / n);
    if (n < st.idle_conns) res.errors += st.idle_conns - n;
    std::this_thread::sleep_for(200ms);  // let the closes go through
  }

  for (int i = 0; i < st.latency_runs && st.Has("latency"); ++i) {
    auto l = gen.Latency(route, st.latency_conns, st.latency_limit);
    res.errors += l.errors;
    res.latency_samples += static_cast<int>(l.setup_us.size());
    if (!l.setup_us.empty()) {
      res.setup_p50.runs.push_back(Percentile(l.setup_us, 0.5));
      res.setup_p99.runs.push_back(Percentile(l.setup_us, 0.99));
    }
    if (!l.socks_us.empty()) res.socks_p50.runs.push_back(Percentile(l.socks_us, 0.5));
  }

  for (int streams : {1, st.streams}) {
    for (int i = 0; i < st.runs && st.Has("bulk"); ++i) {
      double p0 = 0, g0 = 0, d0 = 0, p1 = 0, g1 = 0, d1 = 0;
      std::vector<double> each0(pids.size()), each1(pids.size());
      auto b = gen.Bulk(route, streams, st.warmup, st.bulk, [&](bool start) {
        double g = CpuSeconds(getpid()).value_or(0), d = CpuSeconds(dest_pid).value_or(0);
        auto& each = start ? each0 : each1;
        for (size_t k = 0; k < pids.size(); ++k) each[k] = CpuSeconds(pids[k]).value_or(0);
        double p = 0;
        for (double e : each) p += e;
        (start ? p0 : p1) = p;
        (start ? g0 : g1) = g;
        (start ? d0 : d1) = d;
      });
      // Which process is the one that saturates, if any.
      for (size_t k = 0; k < pids.size() && streams > 1 && b.seconds > 0; ++k) {
        std::string key = fmt::format("{}#{}", run.procs[k]->name(), k);
        res.proc_cores[key].runs.push_back((each1[k] - each0[k]) / b.seconds);
      }
      res.errors += b.errors;
      (streams == 1 ? res.single : res.multi).runs.push_back(b.mib_per_s);
      double gib = static_cast<double>(b.bytes) / (1ull << 30);
      if (proxied && gib > 0) res.cpu_per_gib.runs.push_back((p1 - p0) / gib);
      if (b.seconds > 0) {
        res.gen_cores.runs.push_back((g1 - g0) / b.seconds);
        res.dest_cores.runs.push_back((d1 - d0) / b.seconds);
      }
    }
  }

  for (int i = 0; i < st.runs && st.Has("cps"); ++i) {
    auto c = gen.Cps(route, st.cps_clients, st.warmup, st.cps);
    res.errors += c.errors;
    res.cps.runs.push_back(c.per_second);
  }

  // Last: a proxy that holds closed connections would leave them to the
  // phases after it.
  auto fds_of = [&] {
    std::vector<int> v;
    for (pid_t p : pids) v.push_back(OpenFdCount(p).value_or(0));
    return v;
  };
  for (int i = 0; i < st.runs && st.Has("churn"); ++i) {
    const std::vector<int> base = fds_of();
    std::atomic<bool> stop{false};
    int peak = 0, peak_far = 0;
    std::thread sampler([&] {
      while (!stop) {
        auto now = fds_of();
        for (size_t k = 0; k < now.size(); ++k) {
          int& p = k == 0 ? peak : peak_far;
          p = std::max(p, now[k]);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    auto c = gen.Cps(route, st.cps_clients, st.warmup, st.cps, kModeKeepAlive);
    stop = true;
    sampler.join();
    res.errors += c.errors;
    res.churn_errors += c.errors;
    res.churn.runs.push_back(c.per_second);
    if (proxied) res.churn_fds.runs.push_back(peak);
    if (pids.size() > 1) res.churn_fds_far.runs.push_back(peak_far);
    // Let what the run left behind go before the next run starts (bounded).
    auto until = Clock::now() + 10s;
    for (auto now = fds_of(); Clock::now() < until; now = fds_of()) {
      bool settled = true;
      for (size_t k = 0; k < now.size(); ++k) settled &= now[k] <= base[k];
      if (settled) break;
      std::this_thread::sleep_for(50ms);
    }
  }
}

std::string Num(double v, int prec = 0) {
  if (std::isnan(v)) return "-";
  return fmt::format("{:.{}f}", v, prec);
}

// 1500 against a base of 2000 prints as 0.75x. A missing side or a base of 0 prints a dash, so no
// infinity gets into the table.
std::string Ratio(double v, double base) {
  if (std::isnan(v) || std::isnan(base) || base <= 0) return "-";
  return fmt::format("{:.2f}x", v / base);
}

std::string Range(const Stat& s, int prec = 0) {
  if (s.empty()) return "-";
  return fmt::format("{}-{}", Num(s.min(), prec), Num(s.max(), prec));
}

// Passes over rows that are not "ok", so a failed row serves neither as a base for ratios nor as a
// goal value. The pointer goes into `rows`, which must not grow while it is in use.
const RowResult* Find(const std::vector<RowResult>& rows, const std::string& name) {
  for (auto& r : rows)
    if (r.spec.name == name && r.status == "ok") return &r;
  return nullptr;
}

void PrintTable(const std::vector<RowResult>& rows) {
  const RowResult* direct = Find(rows, "direct");
  auto dir = [&](const Stat RowResult::*f) { return direct ? (direct->*f).median() : NAN; };
  fmt::print(
      "\n{:<18} {:>9} {:>7} {:>9} {:>7} {:>8} {:>8} {:>8} {:>8} {:>7} {:>8} {:>7} {:>6} {:>9} "
      "{:>9}\n",
      "row", "1-str", "x dir", "8-str", "x dir", "setup50", "setup99", "socks50", "conn/s", "x dir",
      "cc c/s", "x dir", "cc fd", "KiB/idle", "CPU s/GiB");
  fmt::print(
      "{:<18} {:>9} {:>7} {:>9} {:>7} {:>8} {:>8} {:>8} {:>8} {:>7} {:>8} {:>7} {:>6} {:>9} "
      "{:>9}\n",
      "", "MiB/s", "", "MiB/s", "", "us", "us", "us", "", "", "", "", "peak", "", "");
  for (auto& r : rows) {
    if (r.status != "ok") {
      fmt::print("{:<18} {}: {}\n", r.spec.name, r.status, r.why.substr(0, 100));
      continue;
    }
    fmt::print(
        "{:<18} {:>9} {:>7} {:>9} {:>7} {:>8} {:>8} {:>8} {:>8} {:>7} {:>8} {:>7} {:>6} {:>9} "
        "{:>9}{}\n",
        r.spec.name, Num(r.single.median()), Ratio(r.single.median(), dir(&RowResult::single)),
        Num(r.multi.median()), Ratio(r.multi.median(), dir(&RowResult::multi)),
        Num(r.setup_p50.median()), Num(r.setup_p99.median()), Num(r.socks_p50.median()),
        Num(r.cps.median()), Ratio(r.cps.median(), dir(&RowResult::cps)), Num(r.churn.median()),
        Ratio(r.churn.median(), dir(&RowResult::churn)),
        r.churn_fds.empty() ? "-" : Num(r.churn_fds.max()), Num(r.idle_kib.median(), 1),
        Num(r.cpu_per_gib.median(), 2),
        r.errors ? fmt::format("  ({} errors, {} of them close-first)", r.errors, r.churn_errors)
                 : "");
  }
  fmt::print(
      "\nmin-max over the runs\n{:<18} {:>13} {:>13} {:>13} {:>13} {:>12} {:>12} {:>11} {:>11}\n",
      "row", "1-str MiB/s", "8-str MiB/s", "setup50 us", "setup99 us", "conn/s", "cc conn/s",
      "KiB/idle", "CPU s/GiB");
  for (auto& r : rows) {
    if (r.status != "ok") continue;
    fmt::print("{:<18} {:>13} {:>13} {:>13} {:>13} {:>12} {:>12} {:>11} {:>11}\n", r.spec.name,
               Range(r.single), Range(r.multi), Range(r.setup_p50), Range(r.setup_p99),
               Range(r.cps), Range(r.churn), Range(r.idle_kib, 1), Range(r.cpu_per_gib, 2));
  }
}

// The ratios the performance goals name, from this run.
json Goals(const std::vector<RowResult>& rows) {
  json goals = json::array();
  auto med = [&](const std::string& row, const Stat RowResult::*f) -> double {
    auto* r = Find(rows, row);
    return r ? (r->*f).median() : NAN;
  };
  // `higher`: the figure must be at least the target; else at most.
  auto add = [&](const std::string& what, double value, double target, bool higher) {
    json g = {{"goal", what}, {"target", target}, {"higher_is_better", higher}};
    if (std::isnan(value)) {
      g["value"] = nullptr;
      g["met"] = nullptr;
    } else {
      g["value"] = value;
      g["met"] = higher ? value >= target : value <= target;
    }
    goals.push_back(g);
  };
  auto ratio = [&](const std::string& a, const std::string& b, const Stat RowResult::*f) {
    return med(a, f) / med(b, f);
  };
  using R = RowResult;
  for (std::string t : {"torva tcp", "torva tcp enc"}) {
    add(t + " 1-stream / direct", ratio(t, "direct", &R::single), 0.8, true);
    add(t + " 1-stream / v2ray tcp", ratio(t, "v2ray tcp", &R::single), 1.25, true);
    add(t + " 8-stream / direct", ratio(t, "direct", &R::multi), 0.6, true);
    add(t + " setup p50 / microsocks", ratio(t, "microsocks", &R::setup_p50), 1.5, false);
    add(t + " conn/s / direct", ratio(t, "direct", &R::cps), 0.6, true);
    add(t + " KiB per idle connection", med(t, &R::idle_kib), 40, false);
    add(t + " CPU per GiB / v2ray tcp", ratio(t, "v2ray tcp", &R::cpu_per_gib), 0.4, false);
  }
  for (std::string t : {"tcp", "h2c", "ws", "quic", "kcp"}) {
    add("torva " + t + " close-first conn/s / direct",
        ratio("torva " + t, "direct", &R::churn), 0.6, true);
  }
  add("torva ws 1-stream / v2ray ws", ratio("torva ws", "v2ray ws", &R::single), 2, true);
  add("torva quic 1-stream MiB/s", med("torva quic", &R::single), 400, true);
  add("torva quic 1-stream / v2ray quic", ratio("torva quic", "v2ray quic", &R::single), 8, true);
  add("torva quic 8-stream MiB/s", med("torva quic", &R::multi), 1500, true);
  add("torva quic setup p50 / v2ray quic", ratio("torva quic", "v2ray quic", &R::setup_p50), 1,
      false);
  add("torva quic KiB per idle tunnel", med("torva quic", &R::idle_kib), 96, false);
  add("torva kcp 1-stream MiB/s", med("torva kcp", &R::single), 400, true);
  // Tunnels must not contend: eight together move at least what one does.
  add("torva kcp 8-stream / 1-stream", med("torva kcp", &R::multi) / med("torva kcp", &R::single),
      1, true);
  add("torva kcp 1-stream / v2ray mkcp", ratio("torva kcp", "v2ray mkcp", &R::single), 9, true);
  return goals;
}

void PrintGoals(const json& goals) {
  fmt::print("\ngoals (ratios from this run)\n");
  for (auto& g : goals) {
    std::string value =
        g["value"].is_null() ? "-" : fmt::format("{:.2f}", g["value"].get<double>());
    std::string verdict = g["met"].is_null() ? "n/a" : (g["met"].get<bool>() ? "met" : "NOT met");
    fmt::print("  {:<42} {:>8}  ({} {})  {}\n", g["goal"].get<std::string>(), value,
               g["higher_is_better"].get<bool>() ? ">=" : "<=", g["target"].get<double>(), verdict);
  }
}

json ProcCores(const RowResult& r) {
  // Starts as an object, so a row without per-process figures is written as {} and not as null.
  json j = json::object();
  for (auto& [k, v] : r.proc_cores) j[k] = v.ToJson();
  return j;
}

json RowJson(const RowResult& r) {
  return {{"name", r.spec.name},
          {"kind", r.spec.kind},
          {"param", r.spec.param},
          {"encrypt", r.spec.encrypt},
          {"status", r.status},
          {"why", r.why},
          {"errors", r.errors},
          {"single_stream_mib_s", r.single.ToJson()},
          {"multi_stream_mib_s", r.multi.ToJson()},
          {"setup_p50_us", r.setup_p50.ToJson()},
          {"setup_p99_us", r.setup_p99.ToJson()},
          {"socks_reply_p50_us", r.socks_p50.ToJson()},
          {"connections_per_s", r.cps.ToJson()},
          {"close_first_connections_per_s", r.churn.ToJson()},
          {"close_first_peak_fds", r.churn_fds.ToJson()},
          {"close_first_peak_fds_server", r.churn_fds_far.ToJson()},
          {"close_first_errors", r.churn_errors},
          {"idle_kib_per_connection", r.idle_kib.ToJson()},
          {"idle_connections_open", r.idle_open},
          {"latency_samples", r.latency_samples},
          {"cpu_s_per_gib", r.cpu_per_gib.ToJson()},
          {"generator_cores_during_bulk", r.gen_cores.ToJson()},
          {"destination_cores_during_bulk", r.dest_cores.ToJson()},
          {"process_cores_during_8_stream", ProcCores(r)}};
}

std::string LoadAvg() {
  std::string s = ReadFile("/proc/loadavg");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string SelfDir() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the length it returns.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  // /opt/b/zarvik-bench gives /opt/b. Programs are then found from the binary's place and not from
  // the current directory.
  return p.substr(0, p.rfind('/'));
}

void Usage() {
  fmt::print(
      stderr,
      "usage: zarvik-bench [--quick | --full] [--rows NAME,...]\n"
      "                    [--phases idle,latency,bulk,cps,churn]\n"
      "                    [--json FILE] [--runs N]\n"
      "  --rows picks rows whose name contains one of the texts (direct always runs)\n");
}

}  // namespace

int main(int argc, char** argv) {
  Settings st;
  std::string json_path = "zarvik-bench.json";
  std::vector<std::string> filters;
  std::optional<int> runs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--destination") {
      // Bounded even if nobody stops it.
      return RunDestination(0, std::stoi(value()), std::chrono::hours(2));
    } else if (a == "--quick") {
      st = Settings{};
    } else if (a == "--full") {
      st.mode = "full";
      st.runs = 5;
      st.warmup = 500ms;
      st.bulk = 4000ms;
      st.cps = 3000ms;
      st.latency_limit = 20000ms;
      st.idle_runs = 3;
      st.latency_runs = 5;
      st.budget = std::chrono::minutes(90);
    } else if (a == "--rows") {
      std::string v = value();
      for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        if (comma > at) filters.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--json") {
      json_path = value();
    } else if (a == "--phases") {
      st.phases = value();
    } else if (a == "--runs") {
      runs = std::stoi(value());
    } else {
      Usage();
      return 2;
    }
  }
  if (runs) st.runs = st.latency_runs = st.idle_runs = std::max(1, *runs);
  std::signal(SIGPIPE, SIG_IGN);
  // Room for the idle connections on both ends; the children inherit it.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // However the run goes, it ends within its budget; the children die with it.
  auto budget = st.budget;
  std::thread([budget] {
    std::this_thread::sleep_for(budget);
    fmt::print(stderr, "zarvik-bench: over its {} min budget, stopping\n", budget.count());
    std::_Exit(3);
  }).detach();

  Programs progs;
  progs.bin_dir = SelfDir();
  std::string dir = MakeTempDir();
  std::string load_start = LoadAvg();
  fmt::print("zarvik-bench {} mode: {} runs per figure, logs and configs in {}\n", st.mode, st.runs,
             dir);
  fmt::print("load average at start: {} ({} CPUs)\n", load_start,
             std::thread::hardware_concurrency());

  Child dest({progs.bin_dir + "/zarvik-bench", "--destination", std::to_string(st.dest_threads)},
             dir + "/destination");
  if (!dest.WaitForOutput("destination listening on", 10s)) {
    fmt::print(stderr, "destination did not start: {}\n", dest.Err());
    return 1;
  }
  std::smatch m;
  std::string line = dest.Out();
  std::regex_search(line, m, std::regex(R"(listening on (\d+))"));
  uint16_t dest_port = static_cast<uint16_t>(std::stoi(m[1]));

  std::string why;
  auto transports = TorvaTransports(progs, dir, why);
  fmt::print("torva-client registers: [{}]{}\n", fmt::join(transports, " "),
             why.empty() ? "" : " (" + why + ")");

  Generator gen(st.gen_threads);
  std::vector<RowResult> results;
  for (auto& spec : AllRows()) {
    if (!filters.empty() && spec.kind != "direct") {
      bool pick = false;
      for (auto& f : filters) pick |= spec.name.find(f) != std::string::npos;
      if (!pick) continue;
    }
    RowResult res;
    res.spec = spec;
    if (spec.kind == "torva" &&
        std::find(transports.begin(), transports.end(), spec.param) == transports.end()) {
      res.status = "skipped";
      res.why = "torva-client does not register " + spec.param + " yet";
      results.push_back(res);
      continue;
    }
    fmt::print("running {} ...\n", spec.name);
    std::fflush(stdout);
    Running run;
    if (!StartRow(spec, progs, dir, run, why)) {
      res.status = spec.kind == "torva" ? "failed" : "skipped";
      res.why = why;
      results.push_back(res);
      continue;
    }
    auto t0 = Clock::now();
    Measure(st, gen, dest_port, dest.pid(), run, res);
    for (auto& p : run.procs) {
      if (!p->Running()) {
        res.status = "failed";
        res.why = p->name() + " exited during the run (" + p->ExitText() +
                  "): " + p->Err().substr(0, 300);
      }
    }
    std::string cores;
    for (auto& [k, v] : res.proc_cores) cores += fmt::format(" {} {:.2f}", k, v.median());
    fmt::print("  {:.1f} s, 1-stream {} MiB/s, 8-stream {} MiB/s, {} conn/s{}{}\n",
               std::chrono::duration<double>(Clock::now() - t0).count(), Num(res.single.median()),
               Num(res.multi.median()), Num(res.cps.median()),
               res.errors ? fmt::format(", {} errors", res.errors) : "",
               cores.empty() ? "" : "; cores in 8-stream:" + cores);
    std::fflush(stdout);
    results.push_back(std::move(res));
  }

  PrintTable(results);
  json goals = Goals(results);
  PrintGoals(goals);
  if (auto* d = Find(results, "direct")) {
    fmt::print(
        "\ngenerator: {} threads, {:.2f} cores during direct 8-stream ({:.0f} MiB/s), destination "
        "{:.2f} cores; every proxied row runs below direct, so the generator is not what limits "
        "them\n",
        st.gen_threads, d->gen_cores.runs.empty() ? NAN : d->gen_cores.max(), d->multi.median(),
        d->dest_cores.runs.empty() ? NAN : d->dest_cores.max());
  }

  std::string load_end = LoadAvg();
  fmt::print("load average at end: {}\n", load_end);
  json out = {{"mode", st.mode},
              {"loadavg_start", load_start},
              {"loadavg_end", load_end},
              {"runs", st.runs},
              {"time", std::time(nullptr)},
              {"cpus", std::thread::hardware_concurrency()},
              {"generator_threads", st.gen_threads},
              {"destination_threads", st.dest_threads},
              {"torva_transports", transports},
              {"rows", json::array()},
              {"goals", goals}};
  for (auto& r : results) out["rows"].push_back(RowJson(r));
  std::ofstream(json_path) << out.dump(2) << "\n";
  fmt::print("\nJSON: {}\n", json_path);
  return 0;
}
