#pragma once
// Follows the system's address and route changes (rtnetlink) and refreshes an AddressBook, so a new
// network, a VPN coming up or a cable pulled shows within a moment.

#include <functional>
#include <thread>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "net/address_book.hpp"

namespace qv {

class AddressWatch {
 public:
  // Called on the watcher's thread after a refresh that changed the book.
  using Changed = std::function<void()>;

  AddressWatch(AddressBook& book, Changed changed);
  // Stops and joins the thread.
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Opens the rtnetlink socket and starts watching. Fails with "rtnetlink: <reason>"; the book then
  // stays as it was last read.
  Status start();

 private:
  void run(std::stop_token stop, int fd);

  AddressBook& book_;
  Changed changed_;
  UniqueFd socket_;      // set by start(), before the thread
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace qv
