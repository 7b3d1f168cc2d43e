// Tunnelled relays whose application side has ended while the far side
// still runs. The tunnel is never half-closed, so the far side does not
// learn of that end and such a relay waits out an idle limit; applications
// that close many connections in a row (a browser with kept-alive
// connections) would pile them up. At most `max` wait at once: a newcomer
// beyond that cuts the one that has waited longest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace torva::socks5 {

// Made with std::make_shared: a ticket keeps it alive.
class EndedClients : public std::enable_shared_from_this<EndedClients> {
  struct Entry {
    boost::asio::any_io_executor ex;
    // Read and cleared only on `ex` (the relay's strand).
    std::function<void()> cut;
    bool listed = false;  // under mu_
  };
  using List = std::list<std::shared_ptr<Entry>>;

 public:
  // Unregisters when destroyed; destroy it on the relay's strand.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<EndedClients> owner, std::shared_ptr<Entry> entry, List::iterator at)
        : owner_(std::move(owner)), entry_(std::move(entry)), at_(at) {}
    Ticket(Ticket&& o) noexcept
        : owner_(std::move(o.owner_)), entry_(std::move(o.entry_)), at_(o.at_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (!owner_) return;
      entry_->cut = nullptr;  // a cut already posted finds nothing to do
      std::lock_guard lock(owner_->mu_);
      if (entry_->listed) owner_->waiting_.erase(at_);
    }

   private:
    std::shared_ptr<EndedClients> owner_;
    std::shared_ptr<Entry> entry_;
    List::iterator at_;
  };

  // Registers a relay; `cut` runs on `ex` if a later one pushes it out.
  // `max` 0 means no bound.
  Ticket Add(std::size_t max, boost::asio::any_io_executor ex, std::function<void()> cut) {
    auto entry = std::make_shared<Entry>(Entry{ex, std::move(cut), true});
    std::shared_ptr<Entry> out;
    List::iterator at;
    {
      std::lock_guard lock(mu_);
      if (max > 0 && waiting_.size() >= max) {
        out = std::move(waiting_.front());
        out->listed = false;
        waiting_.pop_front();
      }
      at = waiting_.insert(waiting_.end(), entry);
    }
    if (out) {
      boost::asio::post(out->ex, [out] {
        if (auto f = std::move(out->cut)) {
          out->cut = nullptr;
          f();
        }
      });
    }
    return Ticket(shared_from_this(), std::move(entry), at);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  mutable std::mutex mu_;
  List waiting_;
};

}  // namespace torva::socks5
