#include "lookup/lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <thread>
#include <unordered_map>

namespace torva::lookup {

namespace {

using Channel = asio::experimental::concurrent_channel<void(ErrorCode)>;

std::string Key(const Query& q) {
  std::string k;
  k.reserve(q.host.size() + q.service.size() + 3);
  k.append(q.host).push_back('\0');
  k.append(q.service).push_back('\0');
  k.push_back(q.type == SocketType::kStream ? 's' : 'd');
  return k;
}

}  // namespace

Answer SystemLookup(const Query& q) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = q.type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = q.type == SocketType::kStream ? IPPROTO_TCP : IPPROTO_UDP;
  // No AI_ADDRCONFIG: a host with loopback only must still resolve names.
  hints.ai_flags = 0;
  addrinfo* info = nullptr;
  Answer a;
  // Asio's own wrapper, so that errors carry the codes its resolver gave.
  asio::detail::socket_ops::getaddrinfo(q.host.empty() ? nullptr : q.host.c_str(),
                                        q.service.empty() ? nullptr : q.service.c_str(), hints,
                                        &info, a.error);
  for (addrinfo* p = info; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, p->ai_addr, sizeof sa);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa.sin_addr, b.size());
      a.endpoints.push_back({asio::ip::address_v4(b), ntohs(sa.sin_port)});
    } else if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa;
      std::memcpy(&sa, p->ai_addr, sizeof sa);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa.sin6_addr, b.size());
      a.endpoints.push_back({asio::ip::address_v6(b, sa.sin6_scope_id), ntohs(sa.sin6_port)});
    }
  }
  if (info) asio::detail::socket_ops::freeaddrinfo(info);
  return a;
}

std::optional<Answer> LiteralAnswer(const Query& q) {
  ErrorCode ec;
  const auto ip = asio::ip::make_address(q.host, ec);
  if (ec) return std::nullopt;
  unsigned long port = 0;
  for (char c : q.service) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return std::nullopt;  // the system's own answer
  }
  Answer a;
  a.endpoints.push_back({ip, static_cast<std::uint16_t>(port)});
  return a;
}

// One lookup in the queue or in progress, and the callers that wait for it.
struct Job {
  Query query;
  std::string key;
  bool started = false;
  Answer answer;
  std::vector<Channel*> waiters;
};

struct Pool::State {
  BlockingLookup lookup;
  std::size_t max_threads = 1;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs;  // queued or running
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stop = false;

  // Under mu.
  static void Deliver(Job& job) {
    for (Channel* w : job.waiters) w->try_send(ErrorCode{});
    job.waiters.clear();
  }

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      --idle;
      if (stop) return;
      std::shared_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      job->started = true;
      lk.unlock();
      Answer a = lookup(job->query);
      lk.lock();
      job->answer = std::move(a);
      jobs.erase(job->key);
      Deliver(*job);
    }
  }
};

Pool::Pool(std::size_t threads, BlockingLookup lookup) : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->max_threads = std::max<std::size_t>(threads, 1);
}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
    for (auto& job : state_->queue) {
      job->answer.error = asio::error::operation_aborted;
      State::Deliver(*job);
    }
    state_->queue.clear();
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t Pool::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->jobs.size();
}

asio::awaitable<Answer> Pool::Lookup(Query q, TimePoint deadline) {
  if (auto literal = LiteralAnswer(q)) co_return std::move(*literal);
  auto ex = co_await asio::this_coro::executor;
  Channel done(ex, 1);
  std::shared_ptr<Job> job;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stop) co_return Answer{asio::error::operation_aborted, {}};
    std::string key = Key(q);
    auto it = state_->jobs.find(key);
    if (it != state_->jobs.end()) {
      job = it->second;
    } else {
      job = std::make_shared<Job>();
      job->query = std::move(q);
      job->key = std::move(key);
      state_->jobs.emplace(job->key, job);
      state_->queue.push_back(job);
      if (state_->idle == 0 && state_->threads.size() < state_->max_threads) {
        state_->threads.emplace_back([s = state_.get()] { s->Run(); });
      } else {
        state_->cv.notify_one();
      }
    }
    job->waiters.push_back(&done);
  }
  // However this coroutine ends (answer, deadline, cancellation, or its
  // frame destroyed), the job forgets this waiter first; a job nobody waits
  // for leaves the queue, a running one finishes for nobody.
  struct Leave {
    State& s;
    Job& job;
    Channel& done;
    ~Leave() {
      std::lock_guard lk(s.mu);
      std::erase(job.waiters, &done);
      if (!job.started && job.waiters.empty()) {
        std::erase_if(s.queue, [&](const auto& j) { return j.get() == &job; });
        if (auto it = s.jobs.find(job.key); it != s.jobs.end() && it->second.get() == &job) {
          s.jobs.erase(it);
        }
      }
    }
  } leave{*state_, *job, done};

  ErrorCode ec;
  if (deadline == TimePoint{}) {
    std::tie(ec) = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  } else {
    asio::steady_timer timer(ex, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) {
      auto [tec] = std::get<1>(which);
      co_return Answer{tec ? tec : ErrorCode(asio::error::timed_out), {}};
    }
    std::tie(ec) = std::get<0>(which);
  }
  if (ec) co_return Answer{ec, {}};
  Answer answer;
  {
    std::lock_guard lk(state_->mu);
    answer = job->answer;
  }
  co_return answer;
}

Pool& DefaultPool() {
  static Pool* pool = new Pool();
  return *pool;
}

asio::awaitable<Answer> Lookup(Query q, TimePoint deadline) {
  return DefaultPool().Lookup(std::move(q), deadline);
}

}  // namespace torva::lookup
