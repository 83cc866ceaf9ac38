#include "net/address_book.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace qv {
namespace {

// A system whose addresses the test sets.
struct FakeSystem {
  std::mutex mu;
  std::vector<AddressCandidate> now;
  std::function<std::vector<AddressCandidate>()> reader() {
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
};

TEST(AddressBook, FollowsTheSystemAndTheWish) {
  FakeSystem sys;
  sys.now = {{"docker0", LinkKind::virtualNet, "172.17.0.1", 16, false, 3},
             {"eth0", LinkKind::wired, "192.168.1.5", 24, true, 2}};
  AddressBook book(sys.reader());
  EXPECT_EQ(book.advertised(), "192.168.1.5");
  EXPECT_FALSE(book.refresh());  // nothing changed

  EXPECT_TRUE(book.setWish("docker0", "--address"));
  EXPECT_EQ(book.advertised(), "172.17.0.1");
  EXPECT_EQ(book.choice().why, "chosen: --address=docker0");
  EXPECT_EQ(book.wish(), "docker0");

  // The wished-for interface goes away: automatic until it is back.
  sys.now.erase(sys.now.begin());
  EXPECT_TRUE(book.refresh());
  EXPECT_EQ(book.advertised(), "192.168.1.5");
  EXPECT_TRUE(book.choice().automatic);
  sys.now.push_back({"docker0", LinkKind::virtualNet, "172.17.0.1", 16, false, 3});
  EXPECT_TRUE(book.refresh());
  EXPECT_EQ(book.advertised(), "172.17.0.1");

  EXPECT_TRUE(book.setWish("", "advertise"));
  EXPECT_EQ(book.advertised(), "192.168.1.5");
  // A connection to the bridge's address is told that address; loopback the advertised one.
  EXPECT_EQ(book.forLocal("172.17.0.1"), "172.17.0.1");
  EXPECT_EQ(book.forLocal("127.0.0.1"), "192.168.1.5");
  EXPECT_EQ(book.forArrival(3, "172.17.0.2"), "172.17.0.1");
  EXPECT_EQ(book.forArrival(1, "127.0.0.1"), "192.168.1.5");

  sys.now.clear();
  EXPECT_TRUE(book.refresh());
  EXPECT_EQ(book.advertised(), "");
  EXPECT_EQ(book.forLocal("127.0.0.1"), "");
}

}  // namespace
}  // namespace qv
