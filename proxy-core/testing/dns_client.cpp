/*
 * Sends DNS queries to a loopback port along two paths. Dig and DigReverse hand their arguments to
 * RunDig, which runs the dig program and passes its text output to ParseDig. DnsQuery instead
 * assembles the query bytes itself, and DnsExchange sends such bytes over UDP and returns the raw
 * reply undecoded. The functions share no state, so they can be called in any order.
 */
#include "testing/dns_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "testing/process.hpp"

namespace torva::testing {

namespace {

DigAnswer ParseDig(const std::string& out) {
  DigAnswer a;
  a.output = out;
  std::istringstream in(out);
  std::string line;
  bool inAnswer = false;
  while (std::getline(in, line)) {
    // In ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4660" the cut starts 8 characters
    // after p, past "status: ", and stops at the comma, giving NOERROR. Output without such a line
    // leaves answered false.
    if (auto p = line.find("status: "); p != std::string::npos && line.find("->>HEADER<<-") != std::string::npos) {
      a.answered = true;
      auto e = line.find(',', p);
      a.status = line.substr(p + 8, e - (p + 8));
      continue;
    }
    if (line.rfind(";; flags:", 0) == 0) {
      // The prefix ";; flags:" is 9 characters long, so in ";; flags: qr rd; QUERY: 1, ANSWER: 1"
      // the search finds the semicolon after rd, and the words between become the flags. stoi then
      // reads the 1 after "QUERY: " and stops at the comma.
      auto semi = line.find(';', 9);
      std::istringstream fl(line.substr(9, semi - 9));
      std::string f;
      while (fl >> f) a.flags.push_back(f);
      if (auto q = line.find("QUERY: "); q != std::string::npos) a.questions = std::stoi(line.substr(q + 7));
      continue;
    }
    if (line.rfind(";; ANSWER SECTION:", 0) == 0) {
      inAnswer = true;
      continue;
    }
    if (inAnswer) {
      if (line.empty() || line[0] == ';') {
        inAnswer = false;
        continue;
      }
      std::istringstream rr(line);
      DigRecord r;
      std::string cls;
      rr >> r.name >> r.ttl >> cls >> r.type;
      // The rest of the line is taken whole because record data may contain spaces, as in the MX
      // data "10 mail.example.".
      std::getline(rr, r.data);
      r.data.erase(0, r.data.find_first_not_of(" \t"));
      a.answers.push_back(r);
    }
  }
  return a;
}

DigAnswer RunDig(int port, std::vector<std::string> query) {
  // A single try keeps dig from hiding a lost reply behind a retry, and its 2-second wait ends
  // well within the 10 seconds given to Run.
  std::vector<std::string> args = {"@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=2"};
  args.insert(args.end(), query.begin(), query.end());
  auto r = Run(DigPath(), args, {}, "", std::chrono::seconds(10));
  return ParseDig(r.out);
}

void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

bool DigAnswer::HasFlag(const std::string& f) const {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

std::string DigPath() {
  for (const char* p : {"/usr/bin/dig", "/bin/dig", "/usr/local/bin/dig"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

DigAnswer Dig(int port, const std::string& name, const std::string& type) {
  return RunDig(port, {name, type});
}

DigAnswer DigReverse(int port, const std::string& address) {
  return RunDig(port, {"-x", address});
}

std::optional<std::vector<std::uint8_t>> DnsExchange(int port, const std::vector<std::uint8_t>& datagram,
                                                     std::chrono::milliseconds limit) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::vector<std::uint8_t>> out;
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      std::vector<std::uint8_t> buf(65535);
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      // A zero-length datagram is still a reply: it yields an empty vector, not nullopt.
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        out = std::move(buf);
      }
    }
  }
  close(fd);
  return out;
}

std::vector<std::uint8_t> DnsQuery(const std::string& name, std::uint16_t type, std::uint16_t id) {
  std::vector<std::uint8_t> b;
  Put16(b, id);
  Put16(b, 0x0100);  // RD
  Put16(b, 1);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 0);
  std::istringstream in(name);
  std::string label;
  while (std::getline(in, label, '.')) {
    // Skipping empty labels makes "a.bc" and "a.bc." encode alike, as 01 61 02 62 63 00; an empty
    // name or "." leaves just the final zero, the root.
    if (label.empty()) continue;
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.push_back(0);
  Put16(b, type);
  Put16(b, 1);
  return b;
}

}  // namespace torva::testing
