#include "models/database_rate_limiter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "models/database.h"
#include "models/schema.h"
#include "postgres_server.h"
#include "utils/ip_rate_limiter.h"

namespace stashly {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;
using OnFailure = DatabaseRateLimiter::OnFailure;

// A wall-clock time of this century, where the database limiter's clock starts in tests.
constexpr std::chrono::system_clock::time_point kStart{1714550000s};

// Two nodes on one PostgreSQL database: each a Database of its own, as two processes have.
class TwoNodes {
 public:
  // Fails the running test when the database cannot be opened or migrated.
  explicit TwoNodes(const std::string& url, bool migrate = true) {
    for (auto& node : nodes_) {
      node = std::make_unique<Database>(url, 2);
      const Result<void> opened = node->Open();
      if (!opened) ADD_FAILURE() << opened.error().message;
    }
    if (migrate) {
      const Result<void> migrated = MigrateSchema(*nodes_[0]);
      if (!migrated) ADD_FAILURE() << migrated.error().message;
    }
  }

  Database& operator[](size_t i) { return *nodes_[i]; }

  // The rows of limiter `name`.
  int64_t Rows(std::string_view name) {
    const Result<int64_t> rows = nodes_[0]->Read([&](Connection& conn) {
      return QueryInt(conn, "SELECT count(*) FROM `limiter_counts` WHERE `name` = ?", name);
    });
    if (!rows) ADD_FAILURE() << rows.error().message;
    return rows ? *rows : -1;
  }

 private:
  std::unique_ptr<Database> nodes_[2];
};

enum class Op { kReserve, kCommit, kRelease };

// kReserve holds the reservation it gets; kCommit and kRelease end the oldest one held.
struct Step {
  Duration advance;  // before the operation
  Op op;
  std::string_view ip = "";
  bool allowed = false;  // kReserve's answer
};

struct Script {
  const char* name;
  int64_t limit;
  int64_t minutes;
  std::vector<Step> steps;
};

void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

enum class Kind { kMemory, kDatabase };

// The rules every request limiter follows, as scripts of reservations. The database limiter runs
// them on two nodes, alternating steps between them, so that each node must see what the other
// counted and held.
class LimiterContractTest : public ::testing::TestWithParam<std::tuple<Kind, Script>> {};

TEST_P(LimiterContractTest, Runs) {
  const auto& [kind, script] = GetParam();
  Duration elapsed{};
  std::vector<std::unique_ptr<RequestLimiter>> limiters;
  std::optional<TwoNodes> nodes;
  if (kind == Kind::kMemory) {
    limiters.push_back(std::make_unique<IpRateLimiter>(script.limit, script.minutes, [&elapsed] {
      return std::chrono::steady_clock::time_point(elapsed);
    }));
  } else {
    std::string url;
    stashly::testing::CreateTestDatabase(nullptr, &url);
    if (HasFatalFailure() || IsSkipped()) return;
    nodes.emplace(url);
    if (HasFailure()) return;
    for (size_t i = 0; i < 2; ++i) {
      limiters.push_back(std::make_unique<DatabaseRateLimiter>(
          (*nodes)[i], "shares", script.limit, script.minutes, OnFailure::kRefuse,
          [&elapsed] { return kStart + elapsed; }));
    }
  }
  std::deque<RequestLimiter::Reservation> held;
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    RequestLimiter& limiter = *limiters[i % limiters.size()];
    elapsed += step.advance;
    switch (step.op) {
      case Op::kReserve: {
        std::optional<RequestLimiter::Reservation> reservation = limiter.Reserve(step.ip);
        EXPECT_EQ(reservation.has_value(), step.allowed);
        if (reservation) held.push_back(std::move(*reservation));
        break;
      }
      case Op::kCommit:
        ASSERT_FALSE(held.empty());
        held.front().Commit();
        held.pop_front();
        break;
      case Op::kRelease:
        ASSERT_FALSE(held.empty());
        held.pop_front();
        break;
    }
  }
}

constexpr Op kReserve = Op::kReserve;
constexpr Op kCommit = Op::kCommit;
constexpr Op kRelease = Op::kRelease;
constexpr bool kYes = true;
constexpr bool kNo = false;

const Script kScripts[] = {
    {"CommitsCountToTheLimit",
     2,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kNo},
      {0s, kReserve, "b", kYes}}},
    {"CooldownRunsFromTheLastCountedEvent",
     1,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kCommit},
      {30s, kReserve, "a", kNo},  // refusals do not extend it
      {30s - 1ns, kReserve, "a", kNo},
      {1ns, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kNo}}},
    {"AfterTheCooldownCountingStartsAfresh",
     2,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {60s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kNo}}},
    {"LongerCooldown",
     3,
     5,
     {{0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {300s - 1ns, kReserve, "a", kNo},
      {1ns, kReserve, "a", kYes}}},
    {"NoCooldown",
     1,
     0,
     {{0s, kReserve, "a", kYes}, {0s, kCommit}, {0s, kReserve, "a", kYes}, {0s, kCommit}}},
    {"NoTimeWindowBelowTheLimit",
     2,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kCommit},
      {100000h, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kNo}}},
    {"ACommitAfterTheCooldownRestartsIt",
     2,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kReserve, "a", kYes},
      {0s, kReserve, "a", kNo},  // both slots held
      {0s, kCommit},
      {2min, kCommit},  // counts upward to the limit, now
      {59s, kReserve, "a", kNo},
      {1s, kReserve, "a", kYes}}},
    {"SlotsInFlightFillTheLimit",
     2,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kReserve, "a", kYes},
      {0s, kReserve, "a", kNo},
      {0s, kReserve, "b", kYes},
      {0s, kRelease},  // the first "a" gives its slot back
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kCommit},
      {0s, kReserve, "a", kNo},  // one counted, one still held
      {0s, kCommit},
      {0s, kReserve, "a", kNo}}},
    {"GivenBackSlotsCountNothing",
     1,
     1,
     {{0s, kReserve, "a", kYes},
      {0s, kRelease},
      {0s, kReserve, "a", kYes},
      {0s, kRelease},
      {0s, kReserve, "a", kYes},
      {0s, kCommit},
      {0s, kReserve, "a", kNo}}},
    {"AnIpv6NetworkIsOneAddress",
     1,
     1,
     {{0s, kReserve, "2001:db8:1:2::1", kYes},
      {0s, kCommit},
      {0s, kReserve, "2001:db8:1:2:ffff:ffff:ffff:fffe", kNo},
      {0s, kReserve, "2001:DB8:1:2:0::7", kNo},
      {0s, kReserve, "2001:db8:1:3::1", kYes},
      {0s, kReserve, "203.0.113.7", kYes},
      {0s, kCommit},
      {0s, kCommit},
      {0s, kReserve, "203.0.113.8", kYes},
      {0s, kReserve, "::ffff:203.0.113.7", kYes},
      {0s, kReserve, "203.0.113.7", kNo}}},
};

INSTANTIATE_TEST_SUITE_P(Contract, LimiterContractTest,
                         ::testing::Combine(::testing::Values(Kind::kMemory, Kind::kDatabase),
                                            ::testing::ValuesIn(kScripts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Kind::kMemory
                                                  ? "Memory"
                                                  : "Database") +
                                  std::get<1>(info.param).name;
                         });

// Tests of what only the database limiter has: its nodes, its stale slots, its sweep.
class DatabaseRateLimiterTest : public stashly::testing::PostgresDatabaseTest {
 protected:
  void SetUp() override {
    PostgresDatabaseTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    nodes_.emplace(url_);
  }

  // A limiter of node `node` on the test's clock.
  std::unique_ptr<DatabaseRateLimiter> Limiter(size_t node, int64_t limit,
                                               std::string name = "logins") {
    return std::make_unique<DatabaseRateLimiter>((*nodes_)[node], std::move(name), limit, 1,
                                                 OnFailure::kRefuse,
                                                 [this] { return kStart + elapsed_; });
  }

  // The rows that a sweep deleted; -1 when it failed.
  static int64_t Swept(DatabaseRateLimiter& limiter) {
    const Result<int64_t> swept = limiter.Sweep();
    if (!swept) ADD_FAILURE() << swept.error().message;
    return swept ? *swept : -1;
  }

  std::optional<TwoNodes> nodes_;
  Duration elapsed_{};
};

struct ReserveRace {
  const char* name;
  int64_t limit;
  int threads;
  bool commit;  // whether the winners count their events
};

// Threads on both nodes ask for a slot while all the others hold theirs: exactly `limit` get one.
// Winners then count or give back, and the next request sees the outcome on either node.
TEST_F(DatabaseRateLimiterTest, ParallelReservationsOnTwoNodesGetExactlyTheLimit) {
  const ReserveRace races[] = {
      {"ErrorLimiter", 1, 8, true},
      {"UploadLimiter", 10, 16, true},
      {"GivenBack", 3, 8, false},
  };
  for (const ReserveRace& race : races) {
    SCOPED_TRACE(race.name);
    for (int round = 0; round < 5; ++round) {
      const std::string network =
          "2001:db8:" + std::to_string(race.limit) + ":" + std::to_string(round) + "::";
      DatabaseRateLimiter node0((*nodes_)[0], "completions", race.limit, 1, OnFailure::kRefuse);
      DatabaseRateLimiter node1((*nodes_)[1], "completions", race.limit, 1, OnFailure::kRefuse);
      std::latch all_tried(race.threads);
      std::atomic<int> granted{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < race.threads; ++t) {
        RequestLimiter* limiter = t % 2 == 0 ? static_cast<RequestLimiter*>(&node0) : &node1;
        threads.emplace_back([&, limiter, t] {
          std::optional<RequestLimiter::Reservation> slot =
              limiter->Reserve(network + std::to_string(t + 1));
          if (slot) ++granted;
          all_tried.arrive_and_wait();
          if (slot && race.commit) slot->Commit();
        });
      }
      for (std::thread& thread : threads) thread.join();
      ASSERT_EQ(granted.load(), race.limit) << "round " << round;
      EXPECT_EQ(node0.Reserve(network + "100").has_value(), !race.commit);
      EXPECT_EQ(node1.Reserve(network + "101").has_value(), !race.commit);
    }
  }
}

TEST_F(DatabaseRateLimiterTest, MadeForPostgresTheLimitersOfTwoNodesShareTheirCounts) {
  std::unique_ptr<RequestLimiter> limiters[2];
  for (size_t node = 0; node < 2; ++node) {
    limiters[node] = MakeRequestLimiter((*nodes_)[node], "logins", 2, 1, OnFailure::kRefuse);
  }
  limiters[0]->Reserve("198.51.100.1")->Commit();
  limiters[1]->Reserve("198.51.100.1")->Commit();
  EXPECT_FALSE(limiters[0]->Reserve("198.51.100.1"));
  EXPECT_FALSE(limiters[1]->Reserve("198.51.100.1"));
}

TEST_F(DatabaseRateLimiterTest, LimitersOfDifferentNamesCountApart) {
  const auto logins = Limiter(0, 1, "logins");
  const auto shares = Limiter(1, 1, "shares");
  logins->Reserve("198.51.100.1")->Commit();
  EXPECT_FALSE(logins->Reserve("198.51.100.1"));
  EXPECT_TRUE(shares->Reserve("198.51.100.1"));
}

// A node that dies holding slots locks the address out only until they go stale; the slot of
// the dead node, given back late, does not free the one taken since.
TEST_F(DatabaseRateLimiterTest, StaleSlotsStopCounting) {
  const auto dead = Limiter(0, 1);
  const auto live = Limiter(1, 1);
  std::optional<RequestLimiter::Reservation> lost = dead->Reserve("198.51.100.1");
  ASSERT_TRUE(lost);
  elapsed_ += DatabaseRateLimiter::kStaleReservation - 1ns;
  EXPECT_FALSE(live->Reserve("198.51.100.1"));
  elapsed_ += 1ns;
  std::optional<RequestLimiter::Reservation> taken = live->Reserve("198.51.100.1");
  ASSERT_TRUE(taken);
  lost.reset();
  EXPECT_FALSE(live->Reserve("198.51.100.1")) << "the stale slot freed the live one";
  taken->Commit();
  EXPECT_FALSE(live->Reserve("198.51.100.1"));
  elapsed_ += 1min;
  EXPECT_TRUE(live->Reserve("198.51.100.1"));
}

// A slot held past the bound still counts its event when it commits, even if the row went.
TEST_F(DatabaseRateLimiterTest, ALateCommitStillCounts) {
  const auto limiter = Limiter(0, 1);
  std::optional<RequestLimiter::Reservation> slow = limiter->Reserve("198.51.100.1");
  ASSERT_TRUE(slow);
  elapsed_ += 1h;
  EXPECT_EQ(Swept(*limiter), 1);  // nothing counted, only a stale slot
  slow->Commit();
  EXPECT_FALSE(limiter->Reserve("198.51.100.1"));
}

TEST_F(DatabaseRateLimiterTest, SweepRemovesOnlyRowsThatNoLongerMatter) {
  const auto limiter = Limiter(0, 2);
  const auto count = [&](std::string_view ip, int events) {
    for (int i = 0; i < events; ++i) limiter->Reserve(ip)->Commit();
  };
  count("below", 1);
  count("old", 2);
  elapsed_ += 1min;
  count("cooled", 2);
  elapsed_ += DatabaseRateLimiter::kSweepGrace - 1ns;
  count("fresh", 2);
  ASSERT_TRUE(limiter->Reserve("given-back"));  // and given back at once
  std::optional<RequestLimiter::Reservation> held = limiter->Reserve("held");
  ASSERT_EQ(nodes_->Rows("logins"), 6);
  elapsed_ += 1ns;
  // "old" is past the cool-down plus the grace and "given-back" counts nothing.
  EXPECT_EQ(Swept(*limiter), 2);
  EXPECT_EQ(nodes_->Rows("logins"), 4);
  EXPECT_FALSE(limiter->Reserve("fresh"));
  EXPECT_TRUE(limiter->Reserve("below"));
  EXPECT_TRUE(limiter->Reserve("old"));
  elapsed_ += 100000h;
  held.reset();
  EXPECT_EQ(Swept(*limiter), 4);  // "below" stays: its count still matters
  EXPECT_EQ(nodes_->Rows("logins"), 1);
}

// Without its table the database cannot count: logins are refused, other requests allowed.
TEST(DatabaseRateLimiterFailureTest, RefusesOrAllowsAsConfigured) {
  std::string url;
  stashly::testing::CreateTestDatabase(nullptr, &url);
  if (HasFatalFailure() || IsSkipped()) return;
  TwoNodes nodes(url, /*migrate=*/false);
  DatabaseRateLimiter logins(nodes[0], "logins", 1, 1, OnFailure::kRefuse);
  DatabaseRateLimiter shares(nodes[0], "shares", 1, 1, OnFailure::kAllow);
  EXPECT_FALSE(logins.Reserve("198.51.100.1"));
  for (int i = 0; i < 2; ++i) {
    std::optional<RequestLimiter::Reservation> slot = shares.Reserve("198.51.100.1");
    ASSERT_TRUE(slot);
    slot->Commit();
  }
}

}  // namespace
}  // namespace stashly
