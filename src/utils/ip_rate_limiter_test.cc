/*
 * Checks the limiter from simple to adversarial use: one check after a run of events, scripted
 * sequences of operations, random traffic compared with a table that never sweeps, and threads
 * racing for slots. The sequential tests pass in a clock that reads a local `now`, so time moves
 * only when the test moves it and a boundary can be hit to the nanosecond. The threaded tests run
 * on the default clock and count on finishing within the one-minute cool-down. The key function is
 * tested on its own at the end.
 */
#include "utils/ip_rate_limiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <latch>
#include <numeric>
#include <optional>
#include <ostream>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace stashly {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::string_view kIp = "203.0.113.7";

struct CheckCase {
  const char* name;
  int64_t limit;
  int64_t minutes;
  int counted;       // events counted before the check
  Duration spacing;  // between two counted events
  Duration since_last;
  bool allowed;
};

// GoogleTest finds this overload by the parameter's type and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class IpRateLimiterCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(IpRateLimiterCheckTest, CheckIp) {
  const CheckCase& c = GetParam();
  TimePoint now{};
  // The limiter reads `now` through a reference, so `now` is declared first and outlives it.
  IpRateLimiter limiter(c.limit, c.minutes, [&now] { return now; });
  for (int i = 0; i < c.counted; ++i) {
    // The spacing lies only between events, not before the first or after the last, so
    // `since_last` is exactly the age of the last counted event when the check runs.
    if (i > 0) now += c.spacing;
    limiter.AddIp(kIp);
  }
  now += c.since_last;
  EXPECT_EQ(limiter.CheckIp(kIp), c.allowed);
}

// The refusal period is half open: with a 60 s cool-down, an age of 60 s less 1 ns refuses and 60
// s allows. With a cool-down of zero the age 0 is not less than 0, so even an address at its limit
// is allowed at once. Below the limit age plays no part, whether nine events are spread over 32
// days or lie 10000 hours back.
INSTANTIATE_TEST_SUITE_P(
    Cooldown, IpRateLimiterCheckTest,
    testing::Values(CheckCase{"NewLimiterAllows", 10, 1, 0, 0s, 0s, true},
                    CheckCase{"NineEventsOverAMonth", 10, 1, 9, 96h, 0s, true},
                    CheckCase{"NineEventsLongAgo", 10, 1, 9, 0s, 10000h, true},
                    CheckCase{"TenthEventRefuses", 10, 1, 10, 96h, 0s, false},
                    CheckCase{"JustBeforeTheCooldownEnds", 10, 1, 10, 1s, 60s - 1ns, false},
                    CheckCase{"ExactlyOneMinuteLater", 10, 1, 10, 1s, 60s, true},
                    CheckCase{"LimitOneRefusesAfterOneEvent", 1, 1, 1, 0s, 59s, false},
                    CheckCase{"LimitOneAllowsAfterAMinute", 1, 1, 1, 0s, 60s, true},
                    CheckCase{"LongerCooldownStillRunning", 3, 5, 3, 0s, 300s - 1ns, false},
                    CheckCase{"LongerCooldownOver", 3, 5, 3, 0s, 300s, true},
                    CheckCase{"BeyondTheLimitStillRefuses", 10, 1, 12, 0s, 59s, false},
                    CheckCase{"BeyondTheLimitAllowsAfterCooldown", 10, 1, 12, 0s, 60s, true},
                    CheckCase{"NoCooldown", 1, 0, 1, 0s, 0s, true}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Op { kCheck, kAdd, kSweep, kReserve, kCommit, kRelease };

// kReserve holds the reservation it gets; kCommit and kRelease end the oldest one held.
struct Step {
  Duration advance;  // before the operation
  Op op;
  std::string_view ip;
  int64_t expected;  // kCheck, kReserve: 1 allowed, 0 refused; kAdd: the new count; kSweep: the
                     // table size; kCommit, kRelease: unused
};

// The steps of a script share one limiter, one clock and one queue of reservations, so each
// expected value depends on all the steps before it. Inserting or moving a step can change the
// later ones.
struct Script {
  const char* name;
  int64_t limit;
  int64_t minutes;
  std::vector<Step> steps;
};

void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

class IpRateLimiterScriptTest : public testing::TestWithParam<Script> {};

TEST_P(IpRateLimiterScriptTest, Runs) {
  const Script& script = GetParam();
  TimePoint now{};
  IpRateLimiter limiter(script.limit, script.minutes, [&now] { return now; });
  // Declared after the limiter so that it is destroyed first: a reservation still held at the end,
  // as in "CountedWhileHeldBlocksTheOthers", gives its slot back to a limiter that still exists.
  std::deque<IpRateLimiter::Reservation> held;
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    now += step.advance;
    switch (step.op) {
      case Op::kCheck:
        EXPECT_EQ(limiter.CheckIp(step.ip), step.expected == 1);
        break;
      case Op::kAdd:
        EXPECT_EQ(limiter.AddIp(step.ip), step.expected);
        break;
      case Op::kSweep:
        limiter.RemoveExpiredIp();
        EXPECT_EQ(limiter.size(), static_cast<size_t>(step.expected));
        break;
      case Op::kReserve: {
        std::optional<IpRateLimiter::Reservation> reservation = limiter.Reserve(step.ip);
        EXPECT_EQ(reservation.has_value(), step.expected == 1);
        // Moving the reservation into the queue keeps the slot taken; left in the local optional,
        // it would be given back at the end of this block.
        if (reservation) held.push_back(std::move(*reservation));
        break;
      }
      case Op::kCommit:
        // A script with more endings than reservations stops here, since front() on an empty deque
        // is undefined.
        ASSERT_FALSE(held.empty());
        // The reservation is destroyed right after its Commit, and that must not end a second
        // slot. "SlotsInFlightFillTheLimit" would notice: its first commit would also release the
        // other slot of "a", and the reservation expected to fail would succeed.
        held.front().Commit();
        held.pop_front();
        break;
      case Op::kRelease:
        ASSERT_FALSE(held.empty());
        // Giving back has no call of its own: destroying a reservation that was not committed does
        // it.
        held.pop_front();
        break;
    }
  }
}

constexpr Op kCheck = Op::kCheck;
constexpr Op kAdd = Op::kAdd;
constexpr Op kSweep = Op::kSweep;
constexpr Op kReserve = Op::kReserve;
constexpr Op kCommit = Op::kCommit;
constexpr Op kRelease = Op::kRelease;
constexpr auto kGrace = IpRateLimiter::kSweepGrace;

// Endings follow the order of granting. In "SlotsInFlightFillTheLimit" the queue after the release
// is a, b, a, so the first two commits count one event for each address and leave "a" with one
// counted plus one held, which reaches the limit of 2. In
// "UncheckedCooldownKeepsCountingAndRestarts" the add after five minutes still answers 11, because
// AddIp never resets a count, and it restarts the 60 s that the next checks measure.
INSTANTIATE_TEST_SUITE_P(
    StateMachine, IpRateLimiterScriptTest,
    testing::Values(
        Script{"AddIpCountsFromOne",
               10,
               1,
               {{0s, kAdd, "a", 1}, {0s, kAdd, "a", 2}, {0s, kAdd, "b", 1}, {1h, kAdd, "a", 3}}},
        Script{"RefusalsDoNotExtendTheCooldown",
               1,
               1,
               {{0s, kAdd, "a", 1},
                {30s, kCheck, "a", 0},
                {29s, kCheck, "a", 0},
                {1s - 1ns, kCheck, "a", 0},
                {1ns, kCheck, "a", 1}}},
        Script{"CheckAfterTheCooldownStartsAfresh",
               2,
               1,
               {{0s, kAdd, "a", 1},
                {0s, kAdd, "a", 2},
                {60s, kCheck, "a", 1},
                {0s, kAdd, "a", 1},
                {0s, kCheck, "a", 1},
                {0s, kAdd, "a", 2},
                {0s, kCheck, "a", 0}}},
        Script{"UncheckedCooldownKeepsCountingAndRestarts",
               10,
               1,
               {{0s, kAdd, "a", 1},
                {0s, kAdd, "a", 2},
                {0s, kAdd, "a", 3},
                {0s, kAdd, "a", 4},
                {0s, kAdd, "a", 5},
                {0s, kAdd, "a", 6},
                {0s, kAdd, "a", 7},
                {0s, kAdd, "a", 8},
                {0s, kAdd, "a", 9},
                {0s, kAdd, "a", 10},
                {5min, kAdd, "a", 11},
                {60s - 1ns, kCheck, "a", 0},
                {1ns, kCheck, "a", 1},
                {0s, kAdd, "a", 1}}},
        Script{"BelowTheLimitIsNeverForgotten",
               2,
               1,
               {{0s, kAdd, "a", 1},
                {100000h, kCheck, "a", 1},
                {0s, kSweep, "", 1},
                {0s, kAdd, "a", 2},
                {0s, kCheck, "a", 0}}},
        Script{"AddressesAreComparedByteForByte",
               1,
               1,
               {{0s, kAdd, kIp, 1},
                {0s, kCheck, "203.0.113.7 ", 1},
                {0s, kCheck, "203.0.113.70", 1},
                {0s, kCheck, "::ffff:203.0.113.7", 1},
                {0s, kCheck, "", 1},
                {0s, kCheck, kIp, 0}}},
        Script{"SweepKeepsWhatStillMatters",
               2,
               1,
               {{0s, kAdd, "below", 1},
                {1000h, kAdd, "old", 1},
                {0s, kAdd, "old", 2},
                {1min, kAdd, "cooled", 1},
                {0s, kAdd, "cooled", 2},
                {kGrace - 1ns, kAdd, "fresh", 1},
                {0s, kAdd, "fresh", 2},
                {1ns, kSweep, "", 3},  // only "old" is past cool-down plus grace
                {0s, kCheck, "fresh", 0},
                {0s, kAdd, "cooled", 3},  // still counting upward
                {0s, kCheck, "cooled", 0},
                {0s, kCheck, "below", 1},
                {0s, kCheck, "old", 1},
                {0s, kAdd, "old", 1}}},
        Script{"SweepBoundaryIsCooldownPlusGrace",
               1,
               1,
               {{0s, kAdd, "a", 1},
                {1min + kGrace - 1ns, kSweep, "", 1},
                {1ns, kSweep, "", 0},
                {0s, kAdd, "a", 1}}},
        Script{"ReserveThenCommitAnswersAsCheckThenAdd",
               1,
               1,
               {{0s, kReserve, "a", 1},
                {0s, kCommit, "", 0},
                {59s, kReserve, "a", 0},
                {0s, kCheck, "a", 0},
                {1s, kReserve, "a", 1},
                {0s, kCommit, "", 0},
                {0s, kCheck, "a", 0},
                {0s, kAdd, "a", 2}}},
        Script{"SlotsInFlightFillTheLimit",
               2,
               1,
               {{0s, kReserve, "a", 1},
                {0s, kReserve, "a", 1},
                {0s, kReserve, "a", 0},
                {0s, kReserve, "b", 1},
                {0s, kRelease, "", 0},  // the first "a" gives its slot back
                {0s, kReserve, "a", 1},
                {0s, kCommit, "", 0},
                {0s, kCommit, "", 0},
                {0s, kReserve, "a", 0},  // one counted, one still held
                {0s, kCommit, "", 0},
                {0s, kCheck, "a", 0},
                {0s, kCheck, "b", 1}}},
        Script{"ReleasedSlotsLeaveNothingBehind",
               1,
               1,
               {{0s, kReserve, "a", 1},
                {0s, kRelease, "", 0},
                {0s, kReserve, "a", 1},
                {0s, kSweep, "", 1},
                {0s, kRelease, "", 0},
                {0s, kSweep, "", 0},
                {0s, kCheck, "a", 1}}},
        Script{"CountedWhileHeldBlocksTheOthers",
               2,
               1,
               {{0s, kReserve, "a", 1},
                {0s, kAdd, "a", 1},
                {0s, kReserve, "a", 0},
                {0s, kRelease, "", 0},
                {0s, kReserve, "a", 1},
                {0s, kCommit, "", 0},
                {59s, kReserve, "a", 0},
                {1s, kReserve, "a", 1}}},
        Script{"SweepKeepsEntriesWithSlotsHeld",
               2,
               1,
               {{0s, kReserve, "a", 1},
                {0s, kAdd, "a", 1},
                {0s, kAdd, "a", 2},
                {0s, kAdd, "b", 1},
                {0s, kAdd, "b", 2},
                {1h, kSweep, "", 1},  // "b" goes, "a" stays while its slot is held
                {0s, kCommit, "", 0},
                {0s, kCheck, "a", 0}}},
        Script{"AnIpv6NetworkIsOneAddress",
               1,
               1,
               {{0s, kAdd, "2001:db8:1:2::1", 1},
                {0s, kCheck, "2001:db8:1:2:ffff:ffff:ffff:fffe", 0},
                {0s, kReserve, "2001:DB8:1:2:0::7", 0},
                {0s, kCheck, "2001:db8:1:3::1", 1},
                {0s, kAdd, "203.0.113.7", 1},
                {0s, kCheck, "203.0.113.8", 1},
                {0s, kCheck, "::ffff:203.0.113.8", 1},
                {0s, kCheck, "::ffff:203.0.113.7", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpRateLimiterSweepTest, FloodOfDistinctAddressesAtTheLimitStaysBounded) {
  TimePoint now{};
  IpRateLimiter limiter(1, 1, [&now] { return now; });
  constexpr Duration kStep = 100ms;
  // Entries younger than the cool-down plus the grace cannot be swept.
  const size_t unsweepable = (1min + IpRateLimiter::kSweepGrace) / kStep + 1;
  size_t largest = 0;
  // Index 12345 becomes "2001:db8:1:2345::1". The decimal digits are read as hexadecimal, which
  // still keeps the networks distinct, and four digits are the most that one group can hold.
  for (int i = 0; i < 100000; ++i) {
    // Each in its own /64: one network is one address to the limiter.
    const std::string ip =
        "2001:db8:" + std::to_string(i / 10000) + ":" + std::to_string(i % 10000) + "::1";
    ASSERT_TRUE(limiter.CheckIp(ip));
    ASSERT_EQ(limiter.AddIp(ip), 1);
    largest = std::max(largest, limiter.size());
    now += kStep;
  }
  // A sweep leaves at most 6601 entries and sets the next threshold to twice what is left, so the
  // table peaks at no more than 13202, where an unswept one would reach 100000.
  EXPECT_LE(largest, 2 * unsweepable);
}

TEST(IpRateLimiterSweepTest, FloodBelowTheLimitKeepsEveryCount) {
  TimePoint now{};
  IpRateLimiter limiter(2, 1, [&now] { return now; });
  constexpr int kAddresses = 5000;  // enough to set off several sweeps
  for (int i = 0; i < kAddresses; ++i) {
    // Most of these texts, such as "198.51.100.4999", are not valid addresses; LimiterKey passes
    // them through unchanged, so each is still a key of its own.
    limiter.AddIp("198.51.100." + std::to_string(i));
    // An hour per address makes nearly all entries old enough to sweep, so only their count of 1,
    // below the limit of 2, protects them when the table reaches 1024, 2048 and 4096 entries.
    now += 1h;
  }
  EXPECT_EQ(limiter.size(), static_cast<size_t>(kAddresses));
  for (int i = 0; i < kAddresses; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(limiter.CheckIp(ip)) << ip;
    // The answer 2 proves that the first event was remembered; a swept entry would start again at
    // 1.
    ASSERT_EQ(limiter.AddIp(ip), 2) << ip;
  }
}

// The limiter as it would be without sweeping: the plain table, written as simply as possible.
class UnsweptLimiter {
 public:
  UnsweptLimiter(int64_t limit, Duration cooldown) : limit_(limit), cooldown_(cooldown) {}

  // Must follow the limiter's CheckIp for an address without reservations, including the removal
  // of a cooled entry. Otherwise the tables would differ in size for reasons other than sweeping,
  // and the size comparison in compareWithUnswept would mean nothing.
  bool CheckIp(const std::string& ip, TimePoint now) {
    const auto it = ips_.find(ip);
    if (it == ips_.end() || it->second.count < limit_) return true;
    if (now - it->second.time < cooldown_) return false;
    ips_.erase(it);
    return true;
  }
  int64_t AddIp(const std::string& ip, TimePoint now) {
    // An unknown address gets an entry with count 0 here, so its first event answers 1.
    Entry& entry = ips_[ip];
    entry.time = now;
    return ++entry.count;
  }
  size_t size() const { return ips_.size(); }

 private:
  struct Entry {
    int64_t count = 0;
    TimePoint time;
  };
  int64_t limit_;
  Duration cooldown_;
  std::unordered_map<std::string, Entry> ips_;
};

struct DifferentialCase {
  const char* name;
  int64_t limit;
  int64_t minutes;
  // Fixed per case, so that a failing step comes up again when the test is rerun.
  uint32_t seed;
};

// Requests from a hot set and a large pool of addresses overlap in time: each checks, works for a
// while (up to just under the cool-down plus the grace) and then, if it counts, calls AddIp.
// Every answer must match the table that is never swept.
void compareWithUnswept(const DifferentialCase& c) {
  const Duration cooldown = std::chrono::minutes(c.minutes);
  // The sweep is promised to be invisible only to requests that count less than the cool-down plus
  // the grace after their check. For a one-minute cool-down the longest work is therefore 11
  // minutes less 1 ns; anything longer could rightly give different counts.
  const Duration longest_work = cooldown + IpRateLimiter::kSweepGrace - 1ns;
  TimePoint now{};
  IpRateLimiter limiter(c.limit, c.minutes, [&now] { return now; });
  UnsweptLimiter reference(c.limit, cooldown);
  std::mt19937 random(c.seed);
  const auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
  const auto pick = [&random](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };

  struct Pending {
    TimePoint due;
    std::string ip;
    bool operator>(const Pending& other) const { return due > other.due; }
  };
  // std::greater turns the queue into a min-heap, so top() is the request due first.
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  bool swept = false;
  for (int step = 0; step < 40000; ++step) {
    Duration advance = std::chrono::milliseconds(pick(0, 400));
    // Ordinary steps average 200 ms, too little to age many entries. About one step in 500 leaps
    // by exactly the age at which a sweep may remove an entry, and about as many leap by an hour.
    if (chance(0.002)) advance = cooldown + IpRateLimiter::kSweepGrace;
    if (chance(0.002)) advance = 1h;
    const TimePoint target = now + advance;
    // Requests that fall due on the way are counted at their own due times, in order, before the
    // clock reaches the target. Jumping first would stamp them all with the target time and hide
    // differences in the cool-down. What stays queued is due after the target, so the clock never
    // runs backwards.
    while (!pending.empty() && pending.top().due <= target) {
      now = pending.top().due;
      // Copied because pop() destroys the element that top() refers to.
      const std::string ip = pending.top().ip;
      pending.pop();
      ASSERT_EQ(limiter.AddIp(ip), reference.AddIp(ip, now)) << ip << " at step " << step;
    }
    now = target;
    if (chance(0.01)) limiter.RemoveExpiredIp();
    // Both tables drop cooled entries on a check in the same way, so a smaller limiter table means
    // that a sweep has removed something.
    swept = swept || limiter.size() < reference.size();

    // Ten hot addresses reach their limits again and again, while the pool of 4000 supplies
    // entries that lie idle long enough to be swept. None of these texts parses as an address, so
    // the limiter keys them unchanged, just as the reference does.
    const std::string ip =
        chance(0.5) ? "hot-" + std::to_string(pick(0, 9)) : "pool-" + std::to_string(pick(0, 3999));
    const bool allowed = limiter.CheckIp(ip);
    ASSERT_EQ(allowed, reference.CheckIp(ip, now)) << ip << " at step " << step;
    if (allowed && chance(0.8)) {
      // One counted request in five may take up to the longest allowed work, so that sweeps fall
      // between its check and its count; the others finish within 2 s.
      const Duration work = chance(0.2) ? Duration(pick(0, longest_work.count()))
                                        : Duration(std::chrono::milliseconds(pick(0, 2000)));
      pending.push({now + work, ip});
    }
  }
  EXPECT_TRUE(swept) << "the run never swept anything, so it proved nothing";
}

TEST(IpRateLimiterSweepTest, AnswersLikeATableThatIsNeverSwept) {
  const DifferentialCase cases[] = {
      {"ErrorLimiter", 1, 1, 1}, {"UploadLimiter", 10, 1, 2}, {"LimitThree", 3, 1, 3},
      {"LongCooldown", 2, 5, 4}, {"NoCooldown", 2, 0, 5},
  };
  for (const DifferentialCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal assertion in the helper leaves only the helper, so the remaining cases still run.
    compareWithUnswept(c);
  }
}

TEST(IpRateLimiterConcurrencyTest, CountsEveryEventExactlyOnce) {
  // The limit lies far above the 12000 events on "shared", so no check may refuse.
  IpRateLimiter limiter(1000000, 1);
  constexpr int kThreads = 4;
  constexpr int kEvents = 3000;
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<int64_t>> counts(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&limiter, &counts, t] {
      for (int i = 0; i < kEvents; ++i) {
        EXPECT_TRUE(limiter.CheckIp("shared"));
        counts[t].push_back(limiter.AddIp("shared"));
        // Distinct addresses grow the table and set off sweeps while the others count.
        limiter.AddIp("own-" + std::to_string(t) + "-" + std::to_string(i));
        limiter.CheckIp("own-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // AddIp returns the new count from under the lock, so the answers of all threads together must
  // be 1 to 12000, each once. A lost update would show as a duplicate.
  std::vector<int64_t> all;
  for (const std::vector<int64_t>& mine : counts) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> expected(size_t{kThreads} * kEvents);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
  // 4 times 3000 own addresses plus "shared" make 12001; all are below the limit, so the sweeps
  // may remove none.
  EXPECT_EQ(limiter.size(), static_cast<size_t>(kThreads * kEvents + 1));
}

struct ReserveRace {
  const char* name;
  int64_t limit;
  int threads;
  bool commit;  // whether the winners count their events
};

// Every thread asks for a slot while all the others hold theirs: exactly `limit` get one, however
// the threads interleave. Winners then count or give back; the next round sees the outcome.
TEST(IpRateLimiterConcurrencyTest, ParallelReservationsGetExactlyTheLimit) {
  const ReserveRace races[] = {
      {"ErrorLimiter", 1, 8, true},
      {"UploadLimiter", 10, 16, true},
      {"GivenBack", 3, 8, false},
  };
  for (const ReserveRace& race : races) {
    SCOPED_TRACE(race.name);
    for (int round = 0; round < 50; ++round) {
      IpRateLimiter limiter(race.limit, 1);
      std::latch all_tried(race.threads);
      std::atomic<int> granted{0};
      std::vector<std::thread> threads;
      threads.reserve(static_cast<size_t>(race.threads));
      for (int t = 0; t < race.threads; ++t) {
        threads.emplace_back([&] {
          std::optional<IpRateLimiter::Reservation> slot = limiter.Reserve("2001:db8::1");
          if (slot) ++granted;
          // Nobody gives a slot back before everyone has asked. Without this wait, an early winner
          // in "GivenBack" could free its slot for a late thread, and more than 3 of the 8 would
          // be granted one.
          all_tried.arrive_and_wait();
          if (slot && race.commit) slot->Commit();
        });
      }
      // Each thread destroys its `slot` on leaving, so after the joins all slots are either
      // counted or given back.
      for (std::thread& thread : threads) thread.join();
      ASSERT_EQ(granted.load(), race.limit) << "round " << round;
      // Counted events refuse the next request; slots given back leave the address free.
      EXPECT_EQ(limiter.Reserve("2001:db8::2").has_value(), !race.commit);
      // All three addresses lie in 2001:db8::/64 and share one entry. The reservation taken just
      // above was a temporary and is already gone.
      EXPECT_EQ(limiter.CheckIp("2001:db8::3"), !race.commit);
    }
  }
}

struct KeyCase {
  const char* name;
  std::string_view ip;
  std::string_view key;
};

TEST(LimiterKeyTest, KeysIpv6ByItsNetworkAndTheRestByTheWholeText) {
  const KeyCase cases[] = {
      {"Ipv4", "203.0.113.7", "203.0.113.7"},
      {"Ipv6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"Ipv6OtherSpelling", "2001:DB8:1:2:0:0::9", "2001:db8:1:2::/64"},
      {"Ipv6FullNetwork", "2001:db8:aaaa:bbbb:cccc::1", "2001:db8:aaaa:bbbb::/64"},
      {"Loopback", "::1", "::/64"},
      {"LinkLocalWithZone", "fe80::1%eth0", "fe80::/64"},
      {"Ipv4Mapped", "::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {"Nat64", "64:ff9b::203.0.113.7", "64:ff9b::cb00:7107"},
      {"ForwardedList", "198.51.100.2, 10.0.0.1", "198.51.100.2, 10.0.0.1"},
      {"TrailingSpace", "203.0.113.7 ", "203.0.113.7 "},
      {"Empty", "", ""},
      {"NotAnAddress", "unknown", "unknown"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LimiterKey(c.ip), c.key);
  }
}

}  // namespace
}  // namespace stashly
