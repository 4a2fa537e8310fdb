// The informer, queue and controller against the development API server over loopback, one
// fault per scenario. Each names the requests it expects (in order; others may come
// between), requests it must not see after the fault, and what the cache and the passes
// end up as once the queue has drained.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "platform/kube/runtime/api.h"
#include "test/runtime/fixture.h"

namespace trelvix::runtime_test {
namespace {

namespace rt = kube::runtime;

#define RETURN_IF_FALSE(cond, text) \
  do {                              \
    if (!(cond)) return Fail(text); \
  } while (0)

struct Scenario {
  std::string name;
  FixtureOptions options;
  // Before the informer starts; default/a and default/b (size 1) exist already.
  std::function<Status(Fixture&)> setup;
  // Waits for the first list before `fault` runs.
  bool synced_before_fault = true;
  std::function<Status(Fixture&)> fault;
  // After the fault, once settled: the cache (key -> size) and the keys reconciled.
  std::map<std::string, int64_t> cache;
  std::set<std::string> reconciled;
  std::vector<std::string> requests;   // served after the fault, in this order
  std::vector<std::string> forbidden;  // kinds of request ("LIST", "WATCH") that must not follow
  std::function<void(Fixture&)> check;
};

Status Stamp(Fixture& f, const Gizmo& g) {
  Gizmo copy = g;
  copy.stamped = true;
  return f.client().Update(copy);
}

// Stops the server, runs `while_down` against its store, starts it again.
Status Restart(Fixture& f, const std::function<Status()>& while_down) {
  RETURN_IF_FALSE(f.Eventually([&] { return f.server().OpenWatches() == 1; }, false),
                  "no watch open");
  f.server().Stop();
  if (auto st = while_down(); !st) return st;
  return f.server().Start();
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> out;

  out.push_back({
      .name = "ServerDownAtStart",
      .setup = [](Fixture& f) -> Status {
        f.server().Stop();
        return {};
      },
      .synced_before_fault = false,
      .fault = [](Fixture& f) -> Status {
        // Connection refused, several times over: no list has reached the cache.
        std::this_thread::sleep_for(100ms);
        RETURN_IF_FALSE(!f.informer().HasSynced(), "synced without a server");
        RETURN_IF_FALSE(f.Cache().empty(), "cache filled without a server");
        return f.server().Start();
      },
      .cache = {{"default/a", 1}, {"default/b", 1}},
      .reconciled = {"default/a", "default/b"},
      .requests = {"LIST 200", "WATCH 200"},
  });

  out.push_back({
      .name = "RestartedMidWatch",
      .fault =
          [](Fixture& f) {
            return Restart(f, [&]() -> Status {
              if (auto st = f.Put("default", "a", 2); !st) return st;
              if (auto st = f.Put("default", "c", 1); !st) return st;
              return f.Remove("default", "b");
            });
          },
      .cache = {{"default/a", 2}, {"default/c", 1}},
      .reconciled = {"default/a", "default/b", "default/c"},
      // The history still reaches back: the watch resumes without a new list.
      .requests = {"WATCH 200"},
      .forbidden = {"LIST"},
  });

  out.push_back({
      .name = "RestartedBehindTheClient",
      .fault =
          [](Fixture& f) -> Status {
            // The server comes back from a saved store older than what the informer saw:
            // its watch gets "too large resource version", and only a new list catches up.
            auto old = f.server().store().Snapshot();
            if (auto st = f.Put("default", "a", 2); !st) return st;
            RETURN_IF_FALSE(f.Eventually([&] { return f.Cache().at("default/a") == 2; }, false),
                            "change not seen");
            f.ClearPasses();
            return Restart(f, [&] { return f.server().store().Restore(old, true); });
          },
      // The list finds a as it was before the change the informer had seen.
      .cache = {{"default/a", 1}, {"default/b", 1}},
      .reconciled = {"default/a"},
      .requests = {"WATCH 200", "LIST 200", "WATCH 200"},
  });

  out.push_back({
      .name = "StreamCutMidEvent",
      .fault = [](Fixture& f) -> Status {
        RETURN_IF_FALSE(f.Eventually([&] { return f.server().OpenWatches() == 1; }, false),
                        "no watch");
        f.server().CutNextWatchEvents(1);
        return f.Put("default", "a", 2);
      },
      // Half an event is never applied; the new watch from the last whole event replays it.
      .cache = {{"default/a", 2}, {"default/b", 1}},
      .reconciled = {"default/a"},
      .requests = {"WATCH 200"},
      .forbidden = {"LIST"},
  });

  out.push_back({
      .name = "GoneOnWatchAfterCompaction",
      .fault =
          [](Fixture& f) {
            return Restart(f, [&]() -> Status {
              if (auto st = f.Put("default", "a", 2); !st) return st;
              if (auto st = f.Remove("default", "b"); !st) return st;
              f.server().Compact();
              return {};
            });
          },
      // The server answers the watch with an ERROR event holding 410 Expired. The delete is
      // learnt from the new list alone, and still reaches the queue.
      .cache = {{"default/a", 2}},
      .reconciled = {"default/a", "default/b"},
      .requests = {"WATCH 200", "LIST 200", "WATCH 200"},
  });

  out.push_back({
      .name = "GoneAsHttpErrorOnWatch",
      .fault =
          [](Fixture& f) {
            f.server().SetExpiredAsHttpError(true);
            return Restart(f, [&]() -> Status {
              if (auto st = f.Remove("default", "a"); !st) return st;
              f.server().Compact();
              return {};
            });
          },
      .cache = {{"default/b", 1}},
      .reconciled = {"default/a"},
      .requests = {"WATCH 410", "LIST 200", "WATCH 200"},
  });

  {
    auto injected = std::make_shared<std::atomic<bool>>(false);
    out.push_back({
        .name = "ConflictOnUpdate",
        .setup = [injected](Fixture& f) -> Status {
          // On the first pass over a's change another writer gets in first: the cached copy
          // is stale and the update meets 409. The retry reads the newer object.
          f.SetHook([injected](Fixture& f, const Gizmo* g) -> Status {
            if (g == nullptr || g->name != "a" || g->size < 2 || g->stamped) return {};
            if (!injected->exchange(true)) {
              if (auto st = f.Put("default", "a", 5); !st) return st;
            }
            return Stamp(f, *g);
          });
          return {};
        },
        .fault = [](Fixture& f) { return f.Put("default", "a", 2); },
        .cache = {{"default/a", 5}, {"default/b", 1}},
        .reconciled = {"default/a"},
        .requests = {"PUT a 409", "PUT a 200"},
        .forbidden = {"LIST"},
        .check =
            [](Fixture& f) {
              auto a = f.ServerObject("default", "a");
              ASSERT_TRUE(a) << a.error().What();
              EXPECT_EQ(a->size, 5) << "the other writer's change was overwritten";
              EXPECT_TRUE(a->stamped);
            },
    });
  }

  out.push_back({
      .name = "TooManyRequestsOnListRetriedInsideTheConnection",
      .setup = [](Fixture& f) -> Status {
        f.server().FailNext({.method = "GET",
                             .path = ".*/gizmos",
                             .count = 2,
                             .code = 429,
                             .retry_after_seconds = 3});
        return {};
      },
      .synced_before_fault = false,
      .fault = [](Fixture&) -> Status { return {}; },
      .cache = {{"default/a", 1}, {"default/b", 1}},
      .reconciled = {"default/a", "default/b"},
      .requests = {"LIST 429", "LIST 429", "LIST 200", "WATCH 200"},
      .check =
          [](Fixture& f) {
            EXPECT_EQ(f.RetrySleeps(), (std::vector<std::chrono::milliseconds>{3s, 3s}));
          },
  });

  {
    out.push_back({
        .name = "TooManyRequestsOnUpdateWaitsRetryAfterInTheQueue",
        .setup = [](Fixture& f) -> Status {
          f.SetHook([](Fixture& f, const Gizmo* g) -> Status {
            if (g == nullptr || g->name != "a" || g->size < 2 || g->stamped) return {};
            return Stamp(f, *g);
          });
          return {};
        },
        .fault = [](Fixture& f) -> Status {
          // One more 429 than the connection retries: the pass fails with Retry-After.
          f.server().FailNext({.method = "PUT",
                               .path = ".*/gizmos/a",
                               .count = 3,
                               .code = 429,
                               .retry_after_seconds = 4});
          if (auto st = f.Put("default", "a", 2); !st) return st;
          auto& q = f.controller().queue();
          RETURN_IF_FALSE(f.Eventually([&] { return q.Waiting().count("default/a") == 1; }, false),
                          "failed pass not waiting in the queue");
          auto wait = q.Waiting().at("default/a") - f.queue_clock().Now();
          RETURN_IF_FALSE(
              wait >= 4s,
              fmt::format("waits {} ms, under Retry-After",
                          std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
          f.queue_clock().Step(3900ms);
          std::this_thread::sleep_for(20ms);
          RETURN_IF_FALSE(f.Passes().size() == 1, "retried before Retry-After passed");
          f.queue_clock().Step(100ms);
          return {};
        },
        .cache = {{"default/a", 2}, {"default/b", 1}},
        .reconciled = {"default/a"},
        .requests = {"PUT a 429", "PUT a 429", "PUT a 429", "PUT a 200"},
        .check =
            [](Fixture& f) {
              auto a = f.ServerObject("default", "a");
              ASSERT_TRUE(a);
              EXPECT_TRUE(a->stamped);
            },
    });
  }

  out.push_back({
      .name = "SlowStream",
      .fault = [](Fixture& f) -> Status {
        RETURN_IF_FALSE(f.Eventually([&] { return f.server().OpenWatches() == 1; }, false),
                        "no watch");
        f.server().SetStreamDelay(30ms);
        for (int size = 2; size <= 6; ++size) {
          if (auto st = f.Put("default", "a", size); !st) return st;
        }
        return {};
      },
      // Slow but under the idle limit: the same stream delivers every change in order.
      .cache = {{"default/a", 6}, {"default/b", 1}},
      .reconciled = {"default/a"},
      .forbidden = {"LIST", "WATCH"},
  });

  {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::shared_future<void>>(release->get_future().share());
    out.push_back({
        .name = "DeletedWhileQueued",
        .setup = [entered, gate](Fixture& f) -> Status {
          auto once = std::make_shared<std::atomic<bool>>(false);
          f.SetHook([entered, gate, once](Fixture&, const Gizmo* g) -> Status {
            if (g != nullptr && g->name == "a" && g->size == 2 && !once->exchange(true)) {
              entered->set_value();
              gate->wait_for(10s);  // bounded: a failed scenario must not hang the worker
            }
            return {};
          });
          return {};
        },
        .fault = [entered, release](Fixture& f) -> Status {
          if (auto st = f.Put("default", "a", 2); !st) return st;
          RETURN_IF_FALSE(entered->get_future().wait_for(10s) == std::future_status::ready,
                          "a's pass never started");
          // The worker is busy with a: b's change waits in the queue, then b goes.
          if (auto st = f.Put("default", "b", 3); !st) return st;
          if (auto st = f.Remove("default", "b"); !st) return st;
          RETURN_IF_FALSE(f.Eventually([&] { return f.Cache().count("default/b") == 0; }, false),
                          "delete never reached the cache");
          RETURN_IF_FALSE(f.controller().queue().Len() == 1,
                          "b's change and delete are not one entry");
          release->set_value();
          return {};
        },
        .cache = {{"default/a", 2}},
        .reconciled = {"default/a", "default/b"},
        .check =
            [](Fixture& f) {
              std::vector<Pass> b;
              for (const auto& p : f.Passes()) {
                if (p.key == "default/b") b.push_back(p);
              }
              // One pass for both changes, and it reads the object as gone.
              EXPECT_EQ(b, (std::vector<Pass>{{"default/b", false, 0}}));
            },
    });
  }

  out.push_back({
      .name = "BookmarkOnlyStream",
      // Twenty bookmark intervals to the idle limit, so a loaded machine does not cut it.
      .options = {.idle_timeout = 1s},
      .fault = [](Fixture& f) -> Status {
        RETURN_IF_FALSE(f.Eventually([&] { return f.server().OpenWatches() == 1; }, false),
                        "no watch");
        std::string before = f.informer().LastResourceVersion();
        f.server().SetBookmarksOnly(true);
        if (auto st = f.Put("default", "a", 2); !st) return st;
        size_t watches = f.Requests().size();
        // Longer than the idle limit: bookmarks alone keep the stream alive, and they never
        // move the version past the change they held back.
        std::this_thread::sleep_for(1500ms);
        RETURN_IF_FALSE(f.Requests().size() == watches, "the quiet stream was given up");
        RETURN_IF_FALSE(f.Cache().at("default/a") == 1, "an event came through");
        RETURN_IF_FALSE(f.Passes().empty(), "a bookmark was queued");
        RETURN_IF_FALSE(
            f.informer().LastResourceVersion() == before,
            fmt::format("version moved from {} to {}", before, f.informer().LastResourceVersion()));
        f.server().SetBookmarksOnly(false);
        f.server().DropWatches();
        return {};
      },
      .cache = {{"default/a", 2}, {"default/b", 1}},
      .reconciled = {"default/a"},
      .requests = {"WATCH 200"},
      .forbidden = {"LIST"},
  });

  out.push_back({
      .name = "TokenFileRotated",
      .options = {.token = "token-one", .token_in_file = true},
      .fault =
          [](Fixture& f) {
            return Restart(f, [&]() -> Status {
              if (auto st = f.WriteTokenFile("token-two"); !st) return st;
              f.server().SetToken("token-two");
              return f.Put("default", "a", 2);
            });
          },
      // The old token is refused once, the file is read again, and the watch resumes.
      .cache = {{"default/a", 2}, {"default/b", 1}},
      .reconciled = {"default/a"},
      .requests = {"WATCH 401", "WATCH 200"},
      .forbidden = {"LIST"},
  });

  return out;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class FaultTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultTable, EndsConsistent) {
  const Scenario& s = GetParam();
  Fixture f(s.options);
  ASSERT_TRUE(f.StartServer());
  ASSERT_TRUE(f.Put("default", "a", 1));
  ASSERT_TRUE(f.Put("default", "b", 1));
  auto connected = f.Connect();
  ASSERT_TRUE(connected) << connected.error().What();
  if (s.setup) {
    auto st = s.setup(f);
    ASSERT_TRUE(st) << st.error().What();
  }
  f.Run();
  if (s.synced_before_fault) {
    ASSERT_TRUE(f.WaitForSync());
    ASSERT_TRUE(f.Eventually([&] { return f.Passes().size() >= 2 && f.Settled(); }));
    // The first watch is logged before it counts as open: waiting for it keeps it out of the
    // requests that follow the fault, however late the informer gets to it.
    ASSERT_TRUE(f.Eventually([&] { return f.server().OpenWatches() == 1; }, false));
    f.ClearPasses();
  }
  // Without a first sync, every request counts: the informer may be through its first list
  // before this line runs.
  size_t seen = s.synced_before_fault ? f.Requests().size() : 0;
  auto st = s.fault(f);
  ASSERT_TRUE(st) << st.error().What();

  // Settled twice over, 20 ms apart, so a key between Get and its pass is not missed.
  // Every scenario ends watching: an open watch is logged, so the requests are complete.
  auto done = [&] {
    if (f.Cache() != s.cache || !f.Settled() || f.server().OpenWatches() != 1) return false;
    std::this_thread::sleep_for(20ms);
    return f.Settled() && f.Cache() == s.cache;
  };
  bool settled = f.Eventually(done);
  std::vector<std::string> after(f.Requests());
  after.erase(after.begin(), after.begin() + std::min(seen, after.size()));
  ASSERT_TRUE(settled) << "cache " << fmt::format("{}", f.Cache()) << ", requests "
                       << fmt::format("{}", after);

  std::set<std::string> keys;
  for (const auto& p : f.Passes()) keys.insert(p.key);
  EXPECT_EQ(keys, s.reconciled);
  EXPECT_TRUE(InOrder(after, s.requests)) << fmt::format("want {} in {}", s.requests, after);
  for (const auto& kind : s.forbidden) {
    for (const auto& r : after)
      EXPECT_FALSE(r.starts_with(kind + " ")) << r << " in " << fmt::format("{}", after);
  }
  if (s.check) s.check(f);
}

INSTANTIATE_TEST_SUITE_P(Runtime, FaultTable, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelvix::runtime_test
