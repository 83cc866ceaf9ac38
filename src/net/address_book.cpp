/*
 * Keeps the ranked candidates, the wish and the choice made from them in step under one mutex. A
 * new reading and a new wish both end in update(), which chooses again, so the stored choice fits
 * the stored list and wish. Readers get copies and can use them after the lock is gone.
 */
#include "net/address_book.hpp"

#include <utility>

namespace qv {

AddressBook::AddressBook(std::function<std::vector<AddressCandidate>()> read) : read_(std::move(read)) {
  refresh();
}

bool AddressBook::update(std::vector<AddressCandidate> ranked) {
  AdvertisedChoice next = chooseAdvertised(ranked, wish_, source_);
  // Compared before the moves below overwrite the old values.
  const bool changed = ranked != ranked_ || next.chosen != choice_.chosen || next.why != choice_.why;
  ranked_ = std::move(ranked);
  choice_ = std::move(next);
  return changed;
}

bool AddressBook::refresh() {
  // Read and ranked before locking, so readers don't wait for the system.
  std::vector<AddressCandidate> ranked = rankAddresses(read_());
  std::lock_guard lock(mu_);
  return update(std::move(ranked));
}

bool AddressBook::setWish(std::string wish, std::string source) {
  std::lock_guard lock(mu_);
  wish_ = std::move(wish);
  source_ = std::move(source);
  // Passes a copy, which update() moves back into ranked_.
  return update(ranked_);
}

AdvertisedChoice AddressBook::choice() const {
  std::lock_guard lock(mu_);
  return choice_;
}

std::string AddressBook::wish() const {
  std::lock_guard lock(mu_);
  return wish_;
}

std::vector<AddressCandidate> AddressBook::ranked() const {
  std::lock_guard lock(mu_);
  return ranked_;
}

std::string AddressBook::advertised() const {
  std::lock_guard lock(mu_);
  return choice_.chosen ? choice_.chosen->address : std::string();
}

std::string AddressBook::forArrival(unsigned interfaceIndex, std::string_view peer) const {
  std::lock_guard lock(mu_);
  return addressOnInterface(ranked_, interfaceIndex, peer, choice_.chosen ? choice_.chosen->address : "");
}

std::string AddressBook::forLocal(std::string_view localHost) const {
  std::lock_guard lock(mu_);
  return addressForLocal(localHost, choice_.chosen ? choice_.chosen->address : "");
}

}  // namespace qv
