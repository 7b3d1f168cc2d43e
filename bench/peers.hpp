// The rows of the table: what runs between the generator and the
// destination, started with generated configurations on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace bench {

struct Programs {
  std::string bin_dir;                         // torva-client and tunnel-server
  std::string source_dir = ZARVIK_SOURCE_DIR;  // the QUIC test certificate
  std::string v2ray = "/usr/bin/v2ray";
  std::string ss_local = "/usr/bin/ss-local";
  std::string ss_server = "/usr/bin/ss-server";
  std::string microsocks = "/usr/bin/microsocks";
};

struct RowSpec {
  std::string name;   // e.g. "torva tcp", "v2ray ws"
  std::string kind;   // "direct", "torva", "v2ray", "ss", "microsocks"
  std::string param;  // transport, cipher or stream network
  bool encrypt = false;
};

// A started row: the SOCKS port the generator uses (0 for direct) and the
// processes whose CPU and memory count as the proxy's.
struct Running {
  uint16_t socks = 0;
  std::vector<std::unique_ptr<Child>> procs;
  std::vector<pid_t> Pids() const;
};

// Every row the harness knows, in table order.
std::vector<RowSpec> AllRows();

// The transports torva-client registers, from its start-up line; empty
// (with `why`) when it would not start.
std::vector<std::string> TorvaTransports(const Programs& p, const std::string& dir,
                                         std::string& why);

// Starts a row; false with `why` when it cannot run here.
bool StartRow(const RowSpec& row, const Programs& p, const std::string& dir, Running& out,
              std::string& why);

}  // namespace bench
