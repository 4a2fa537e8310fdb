/*
 * Runs the logger, its entries and the bridge end to end, reading results from an in-memory
 * buffer. The shared fixture replaces the exit and panic actions with recorders, so fatal and
 * panic entries return and the test can go on. One death test keeps the default actions to see the
 * process really end.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/log/bridge.h"
#include "platform/log/entry.h"

namespace trelvix::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stores a copy of each record before it reports failure, so a failing hook still shows what it
// saw. It has its own mutex because the logger calls hooks without holding a lock.
class RecordingHook : public Hook {
 public:
  explicit RecordingHook(std::vector<Level> levels, bool fail = false)
      : levels_(std::move(levels)), fail_(fail) {}
  std::vector<Level> Levels() const override { return levels_; }
  Status Fire(const Record& r) override {
    std::lock_guard lock(mu_);
    seen.push_back(r);
    if (fail_) return Fail("hook broke");
    return {};
  }
  std::mutex mu_;
  std::vector<Record> seen;

 private:
  std::vector<Level> levels_;
  bool fail_;
};

struct Fixture {
  Fixture() {
    logger.SetOutput(buf);
    // Both callbacks capture this, so the fixture must stay where it was built for as long as its
    // logger is used.
    logger.SetExitFunc([this](int code) { exits.push_back(code); });
    logger.SetPanicFunc([this](const Record&) { panics++; });
  }
  // The newline that ends the last entry adds no empty element, so the size equals the number of
  // entries as long as none holds a raw newline.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(buf->Contents());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  Logger logger;
  std::shared_ptr<BufferWriter> buf = std::make_shared<BufferWriter>();
  std::vector<int> exits;
  int panics = 0;
};

// A lower value is more severe: a logger at panic (0) drops an error (2), while one at warning (3)
// emits it.
TEST(LoggerTest, EmitsAtOrAboveItsLevel) {
  struct Case {
    Level logger;
    Level entry;
    bool emitted;
  } cases[] = {
      {Level::kWarning, Level::kWarning, true}, {Level::kWarning, Level::kError, true},
      {Level::kWarning, Level::kInfo, false},   {Level::kTrace, Level::kTrace, true},
      {Level::kPanic, Level::kError, false},    {Level::kInfo, Level::kDebug, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.logger.SetLevel(c.logger);
    Entry(&f.logger).Log(c.entry, "hello");
    EXPECT_EQ(f.Lines().size(), c.emitted ? 1u : 0u)
        << LevelName(c.logger) << " " << LevelName(c.entry);
  }
}

TEST(LoggerTest, DefaultsToWarningTextWithoutCaller) {
  Fixture f;
  EXPECT_EQ(f.logger.GetLevel(), Level::kWarning);
  Entry(&f.logger).WithField("version", "0.1.1").Warningf("starting {}...", "trelvix");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=warning msg=\"starting trelvix...\" version=0.1.1"));
  EXPECT_THAT(lines[0], Not(HasSubstr("func=")));
}

TEST(LoggerTest, CallerNamesTheCallSite) {
  Fixture f;
  f.logger.SetReportCaller(true);
  // Computed as the line of the next statement, so the two log calls must stay directly below it
  // and next to each other.
  int line = __LINE__ + 1;
  Entry(&f.logger).Errorf("failed {}", 1);
  Entry(&f.logger).Error("plain");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("logger_test.cc:{}", line)));
  EXPECT_THAT(lines[0], HasSubstr("CallerNamesTheCallSite"));
  EXPECT_THAT(lines[1], HasSubstr(fmt::format("logger_test.cc:{}", line + 1)));
}

TEST(LoggerTest, FieldsAccumulateWithoutChangingTheParent) {
  Fixture f;
  Entry base = Entry(&f.logger).WithField("controller", "Divoz");
  Entry pass = base.WithFields({{"Divoz", "ns/name"}}).WithError(Error("boom"));
  base.Warning("a");
  pass.Warning("b");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("controller=Divoz"));
  EXPECT_THAT(lines[0], Not(HasSubstr("error=")));
  // Keys sort by byte value, which puts the upper-case "Divoz" before "controller".
  EXPECT_THAT(lines[1], HasSubstr("Divoz=ns/name controller=Divoz error=boom"));
}

TEST(LoggerTest, FatalWritesThenExitsWithOne) {
  Fixture f;
  f.logger.SetLevel(Level::kPanic);  // fatal ends the process even when not written
  Entry(&f.logger).Fatal("hidden");
  f.logger.SetLevel(Level::kWarning);
  Entry(&f.logger).Fatal("unable to read config");
  // Two exits but one line: the first fatal entry was below the logger's threshold and still ended
  // in the exit function.
  EXPECT_EQ(f.exits, (std::vector<int>{1, 1}));
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=fatal msg=\"unable to read config\""));
  Entry(&f.logger).Panic("p");
  EXPECT_EQ(f.panics, 1);
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  // The statement runs in a child process with an untouched logger. The last argument is a pattern
  // matched against the child's standard error, so the entry must be written before the exit.
  EXPECT_EXIT(
      {
        Logger l;
        Entry(&l).Fatal("going down");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"going down\"");
}

TEST(LoggerTest, HooksSeeOnlyTheirLevelsAndDiscardSkipsOutput) {
  Fixture f;
  f.logger.SetLevel(Level::kTrace);
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::kError, Level::kInfo});
  f.logger.AddHook(hook);
  // Replaces the fixture's buffer, so the hook is the only place left where entries can be seen.
  f.logger.SetOutput(Discard());
  Entry(&f.logger).Error("e");
  Entry(&f.logger).Warning("w");
  Entry(&f.logger).Info("i");
  ASSERT_EQ(hook->seen.size(), 2u);
  EXPECT_EQ(hook->seen[0].message, "e");
  EXPECT_EQ(hook->seen[1].level, Level::kInfo);
  EXPECT_TRUE(f.buf->Contents().empty());
}

TEST(LoggerTest, FailingHookDoesNotStopLogging) {
  Fixture f;
  auto bad = std::make_shared<RecordingHook>(std::vector<Level>{Level::kWarning}, true);
  auto good = std::make_shared<RecordingHook>(std::vector<Level>{Level::kWarning});
  f.logger.AddHook(bad);
  // Added after the failing hook, so its two records show that an error does not stop later hooks.
  f.logger.AddHook(good);
  Entry(&f.logger).Warning("w");
  Entry(&f.logger).Warning("w2");
  EXPECT_EQ(good->seen.size(), 2u);
  EXPECT_EQ(f.Lines().size(), 2u);
}

TEST(LoggerTest, ConcurrentEntriesStayWhole) {
  Fixture f;
  f.logger.SetFormatter(std::make_shared<JsonFormatter>());
  const std::string payload(300, 'x');
  {
    // Leaving the scope joins the threads, so all 8 x 200 = 1600 entries are written before the
    // buffer is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) Entry(&f.logger).WithField("t", t).Warning(payload);
      });
    }
  }
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    // With exceptions turned off, a torn line gives a discarded value, and the assertion can then
    // print it.
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    ASSERT_EQ(j["msg"], payload);
  }
}

TEST(BridgeTest, NamesAndVerbosityMapping) {
  Fixture f;
  f.logger.SetLevel(Level::kTrace);
  Bridge manager(Entry(&f.logger), "manager");
  // The caller's own "logger" value must lose to the bridge's name, which grows to
  // "manager.controller".
  Bridge ctrl = manager.WithName("controller").WithValues({{"logger", "spoof"}, {"kind", "Divoz"}});
  // Verbosity 0 comes out as debug and 1 as trace, so even the lowest verbosity is hidden at level
  // info.
  manager.Info(0, "starting workers");
  ctrl.Info(1, "reconcile detail");
  ctrl.Error(Error("watch dropped"), "reconciler error");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=debug msg=\"starting workers\" logger=manager"));
  EXPECT_THAT(lines[1], HasSubstr("level=trace msg=\"reconcile detail\" kind=Divoz logger=manager.controller"));
  EXPECT_THAT(lines[2], HasSubstr("level=error msg=\"reconciler error\" error=\"watch dropped\""));

  f.logger.SetLevel(Level::kInfo);
  EXPECT_FALSE(manager.Enabled(0));
  manager.Info(0, "quiet");
  EXPECT_EQ(f.Lines().size(), 3u);
}

}  // namespace
}  // namespace trelvix::log
