// The line of changes: places are served in the order they were taken, and a
// place given up, before or after its turn came, holds nobody up.
#include "qelt/vexa/service_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using qelt::vexa::ArrivalOrderMutex;
using Place = ArrivalOrderMutex::Place;

namespace {

TEST(ArrivalOrder, PlacesAreServedInOrderAndGivenUpPlacesAreSkipped) {
    ArrivalOrderMutex line;
    std::vector<int> served;
    std::mutex servedLock;
    const auto serve = [&](int who) {
        std::lock_guard<std::mutex> guard(servedLock);
        served.push_back(who);
    };

    auto first = std::make_unique<Place>(line);
    first->Wait();  // nobody ahead: its turn at once
    EXPECT_TRUE(first->Holding());
    auto givenUpEarly = std::make_unique<Place>(line);
    auto third = std::make_unique<Place>(line);
    auto givenUpLate = std::make_unique<Place>(line);
    auto fifth = std::make_unique<Place>(line);

    std::thread waitsLast([&] {
        fifth->Wait();
        serve(5);
        fifth.reset();
    });
    std::thread waitsThird([&] {
        third->Wait();
        serve(3);
        // Its turn passes to the late place, which never waited for it.
        third.reset();
    });
    givenUpEarly.reset();  // before its turn
    serve(1);
    first.reset();
    waitsThird.join();
    givenUpLate.reset();  // after its turn came
    waitsLast.join();
    // The plain lock takes the next place in the line.
    {
        std::unique_lock<ArrivalOrderMutex> plain(line);
        serve(6);
    }
    EXPECT_EQ(served, (std::vector<int>{1, 3, 5, 6}));
}

}  // namespace
