#pragma once
// The addresses this computer may advertise and the one it does, kept current by a watcher and
// read by the endpoints, discovery and the window without asking the system each time.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/address_choice.hpp"

namespace qv {

class AddressBook {
 public:
  // Reads the system's addresses with `read` (tests give their own) at once and on refresh().
  explicit AddressBook(std::function<std::vector<AddressCandidate>()> read = readAddressCandidates);

  // Reads the addresses again; true when the candidates or the choice changed.
  bool refresh();
  // The wish: an interface name or address ("" = automatic), and where it came from ("advertise",
  // "--address"). True when the choice changed.
  bool setWish(std::string wish, std::string source);

  [[nodiscard]] AdvertisedChoice choice() const;
  [[nodiscard]] std::string wish() const;
  [[nodiscard]] std::vector<AddressCandidate> ranked() const;
  // The advertised address; "" without any candidate.
  [[nodiscard]] std::string advertised() const;
  // What a peer is told (see addressOnInterface and addressForLocal), the advertised address
  // standing in; "" without any.
  [[nodiscard]] std::string forArrival(unsigned interfaceIndex, std::string_view peer) const;
  [[nodiscard]] std::string forLocal(std::string_view localHost) const;

 private:
  bool update(std::vector<AddressCandidate> ranked);  // with mu_ held

  std::function<std::vector<AddressCandidate>()> read_;
  mutable std::mutex mu_;
  std::vector<AddressCandidate> ranked_;  // guarded by mu_
  std::string wish_;                      // guarded by mu_
  std::string source_ = "advertise";      // guarded by mu_
  AdvertisedChoice choice_;               // guarded by mu_
};

}  // namespace qv
