#include "routing/shared_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tavelo::routing {
namespace {

using namespace std::chrono_literals;

// A thread that read a value and then went idle (a connection's thread between packets, a
// task between its runs) must not keep that value alive once a new one is set: with a huge
// peer list replaced by a small one, the huge one would stay in memory for good.
TEST(SharedSnapshotTest, AnIdleReaderKeepsNoOldValue) {
  auto first = std::make_shared<const std::string>("first");
  std::weak_ptr<const std::string> watch = first;
  sharedSnapshot<std::string> snap(std::move(first));

  std::promise<std::string> seen;
  std::promise<void> go_on;
  std::promise<std::string> seen_again;
  std::jthread reader([&] {
    seen.set_value(*snap.Get());
    go_on.get_future().wait();
    seen_again.set_value(*snap.Get());
  });
  EXPECT_EQ(seen.get_future().get(), "first");
  EXPECT_FALSE(watch.expired());

  snap.Set(std::make_shared<const std::string>("second"));
  EXPECT_TRUE(watch.expired());
  go_on.set_value();
  EXPECT_EQ(seen_again.get_future().get(), "second");
}

// A value being read stays valid until its reader goes: the writer waits for it.
TEST(SharedSnapshotTest, AValueStaysValidWhileItIsRead) {
  auto first = std::make_shared<const std::string>("first");
  std::weak_ptr<const std::string> watch = first;
  sharedSnapshot<std::string> snap(std::move(first));

  std::promise<void> reading;
  std::promise<void> done_reading;
  std::atomic<bool> intact{false};
  std::jthread reader([&] {
    auto value = snap.Get();
    reading.set_value();
    done_reading.get_future().wait();
    intact = *value == "first";
  });
  reading.get_future().wait();
  auto set = std::async(std::launch::async,
                        [&] { snap.Set(std::make_shared<const std::string>("second")); });
  EXPECT_EQ(set.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(watch.expired());
  done_reading.set_value();
  set.get();
  reader.join();
  EXPECT_TRUE(intact);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*snap.Get(), "second");
}

}  // namespace
}  // namespace tavelo::routing
