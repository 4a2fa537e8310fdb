/*
 * Drives the reconciler base against a scripted API and checks the calls it sends, the log records
 * it writes and what becomes of the object and its copy. The fixture wires the recording API, a
 * typed client, a trace-level logger with a capturing hook and a scheme into one reconciler. A
 * test usually calls Fetch, changes the object, runs one operation and then reads the recorded
 * calls and log records. Scripted replies are used up in order, so a reply meant for a write has
 * to be queued after Fetch, which queues and consumes its own. HandleStep is covered by a table
 * that runs as a parameterised suite.
 */
#include "controllers/service/common_reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apis/service/v1/cluster.pb.def.h"
#include "controllers/service/init.h"
#include "controllers/service/testdata/widget.pb.def.h"
#include "platform/kube/api_errors.h"
#include "platform/log/logger.h"
#include "platform/log/writer.h"

namespace trelvix::controllers::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testkind::Widget;
using json = nlohmann::json;

// Checked at compile time, so a kind that loses its text form, its reflection data or
// CommonStatus() stops the build here with a short message instead of deep inside a reconciler
// template.
static_assert(Object<Widget>);
static_assert(Object<apis::service::v1::Cluster>);

constexpr const char* kFinalizer = "test.trelvix.io/files";

// An API that records every call and answers from a script; an unscripted write echoes the
// body with a new resource version, as a server does.
class RecordingApi final : public kube::runtime::Api {
 public:
  // One request as the reconciler's client made it. The body stays null for get and delete, which
  // send no object, and Answer relies on that to tell them from writes.
  struct Call {
    std::string verb;  // get, create, update, delete
    // True only for an update addressed to the status subresource, which is how tests tell
    // UpdateStatus from Update.
    bool status = false;
    json body;
  };
  std::vector<Call> calls;
  // Taken from the front, one for each recorded call whatever its verb. While the queue is empty
  // the echo answer applies.
  std::deque<Result<json>> replies;

  // List and Watch fail at once; they are neither recorded nor take a scripted reply.
  Result<std::string> List(const kube::runtime::ResourceInfo&, const kube::runtime::ListRequest&,
                           std::stop_token) override {
    return Fail("not scripted");
  }
  Result<std::unique_ptr<kube::runtime::EventStream>> Watch(const kube::runtime::ResourceInfo&,
                                                            const kube::runtime::WatchRequest&,
                                                            std::stop_token) override {
    return Fail("not scripted");
  }
  Result<std::string> Get(const kube::runtime::ResourceInfo&, const std::string&, const std::string&,
                          std::stop_token) override {
    return Answer({"get", false, nullptr});
  }
  Result<std::string> Create(const kube::runtime::ResourceInfo&, const std::string&, std::string_view o,
                             std::stop_token) override {
    return Answer({"create", false, json::parse(o)});
  }
  Result<std::string> Update(const kube::runtime::ResourceInfo&, const std::string&, const std::string&,
                             std::string_view o, bool status, std::stop_token) override {
    return Answer({"update", status, json::parse(o)});
  }
  Result<std::string> Patch(const kube::runtime::ResourceInfo&, const std::string&, const std::string&,
                            std::string_view o, std::stop_token) override {
    return Answer({"patch", false, json::parse(o)});
  }
  Result<std::string> Delete(const kube::runtime::ResourceInfo&, const std::string&, const std::string&,
                             std::stop_token) override {
    return Answer({"delete", false, nullptr});
  }

 private:
  Result<std::string> Answer(Call c) {
    // Recorded before the reply is chosen, so a write that is scripted to fail still counts as
    // sent.
    calls.push_back(c);
    if (!replies.empty()) {
      auto r = std::move(replies.front());
      replies.pop_front();
      if (!r) return std::unexpected(r.error());
      // A scripted value goes back as it stands: no new resource version is put in and the version
      // counter does not move.
      return r->dump();
    }
    // Without a body there is nothing to echo, so an unscripted delete is answered with an empty
    // object.
    if (c.body.is_null()) return json::object().dump();
    json answer = c.body;
    // The counter starts at 100 and is raised first, so the first echoed write of a test carries
    // version "101".
    answer["metadata"]["resourceVersion"] = std::to_string(++version_);
    // Only a create hands out a UID. It lets a test see that the object was refreshed from the
    // answer and not merely sent.
    if (c.verb == "create") answer["metadata"]["uid"] = "uid-new";
    return answer.dump();
  }
  int version_ = 100;
};

// Keeps the log records of every level in the order they were fired. The lock covers the append;
// tests read the records directly, after the operation under test has returned.
class CaptureHook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override {
    return {log::kAllLevels.begin(), log::kAllLevels.end()};
  }
  Status Fire(const log::Record& r) override {
    std::lock_guard l(mu);
    records.push_back(r);
    return {};
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

// Decodes into a new Widget each time, so a field missing from the text has its default value and
// nothing carries over from an earlier object.
kube::runtime::Codec<Widget> WidgetCodec() {
  return {[](std::string_view text) -> Result<Widget> {
            Widget w;
            if (auto st = w.UnmarshalJSON(text); !st) return std::unexpected(st.error());
            return w;
          },
          [](const Widget& w) -> Result<std::string> { return w.MarshalJSON(); }};
}

// The version "7" differs from the versions the fake hands out, which start at "101", so a test
// can tell a fetched object from an answered one. An empty uid gives an object that counts as not
// yet created.
json WidgetJSON(const std::string& uid = "uid-1") {
  return {
      {"apiVersion", "test.trelvix.io/v1"},
      {"kind", "Widget"},
      {"metadata", {{"namespace", "ns"}, {"name", "w1"}, {"uid", uid}, {"resourceVersion", "7"}}},
      {"spec", {{"size", "small"}}}};
}

kube::GroupVersionKind WidgetGVK() { return {"test.trelvix.io", "v1", "Widget"}; }

class CommonReconcilerTest : public ::testing::Test {
 protected:
  // The comparison switches are process-wide and must be set before the first Update compares
  // anything; the case of absent and empty containers depends on them.
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    api_ = std::make_shared<RecordingApi>();
    client_ = std::make_unique<kube::runtime::Client>(api_);
    ASSERT_TRUE(client_->Register<Widget>({{"test.trelvix.io", "v1", "widgets"}, "Widget", true},
                                          WidgetCodec()));
    // The contents of written objects are logged at trace level, so a higher threshold would hide
    // half of the expected records. The text output is discarded and the hook alone keeps what was
    // logged.
    logger_.SetLevel(log::Level::kTrace);
    logger_.SetOutput(log::Discard());
    logger_.AddHook(hook_);
    scheme_ = std::make_shared<kube::Scheme>();
    ASSERT_TRUE(scheme_->AddKnownTypeWithName<Widget>(WidgetGVK()));
    // The reconciler borrows the client and, through its log entry, the logger by plain pointer.
    // Both are fixture members declared before r_, so they are destroyed after it.
    r_.Client = client_.get();
    r_.Log = log::Entry(&logger_, {{"controller", "Widget"}});
    r_.Scheme = scheme_;
  }

  // Fetches w1 into object and copy.
  void Fetch(json body = WidgetJSON()) {
    // Queued at the back, so the get below receives it only if no earlier reply is left over.
    api_->replies.push_back(std::move(body));
    ASSERT_TRUE(r_.GetWithCopy("ns", "w1", object_, copy_));
    // Forgets the get, so that a test counts only the calls it causes itself. Log records are
    // kept, and a fetch is expected to add none.
    api_->calls.clear();
  }

  // Covers all levels in order. Updates and creates log the same message twice, at info with the
  // differences and at trace with the contents, which is why the expected lists repeat it.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& rec : hook_->records) out.push_back(rec.message);
    return out;
  }
  // The level is part of the search because the info and trace records of one write share their
  // message. Returns the first match or null; the pointer is valid only until another record is
  // appended, since that may move the vector's elements.
  const log::Record* Find(std::string_view message, log::Level level) const {
    for (const auto& rec : hook_->records) {
      if (rec.message == message && rec.level == level) return &rec;
    }
    return nullptr;
  }

  // The order of declaration matters: members are destroyed from the last to the first, so the
  // reconciler goes before the scheme, logger and client it uses.
  std::shared_ptr<RecordingApi> api_;
  std::unique_ptr<kube::runtime::Client> client_;
  log::Logger logger_;
  std::shared_ptr<CaptureHook> hook_ = std::make_shared<CaptureHook>();
  std::shared_ptr<kube::Scheme> scheme_;
  CommonReconciler r_;
  Widget object_, copy_;
};

// Object and copy are equal after a fetch, so both writes must succeed without a request, the
// status write included.
TEST_F(CommonReconcilerTest, UpdateRightAfterFetchSendsAndLogsNothing) {
  Fetch();
  EXPECT_EQ(object_.GetName(), "w1");
  EXPECT_EQ(copy_, object_);
  ASSERT_TRUE(r_.Update(object_, copy_));
  ASSERT_TRUE(r_.UpdateStatus(object_, copy_));
  EXPECT_THAT(api_->calls, IsEmpty());
  EXPECT_THAT(hook_->records, IsEmpty());
}

TEST_F(CommonReconcilerTest, FetchFailureComesBackUnchangedAndLeavesTheCopy) {
  // Marks the copy so that overwriting it on the failed fetch would show.
  copy_.Spec.Size = "kept";
  api_->replies.push_back(std::unexpected(kube::NewNotFound({"test.trelvix.io", "widgets"}, "w1")));
  auto st = r_.GetWithCopy("ns", "w1", object_, copy_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kube::IsNotFound(st.error()));
  // The whole text is compared, so any context added around the API's own error would fail here.
  EXPECT_EQ(st.error().What(), "widgets.test.trelvix.io \"w1\" not found");
  EXPECT_EQ(copy_.Spec.Size, "kept");
}

TEST_F(CommonReconcilerTest, AddedFinalizerIsLoggedAndSentOnce) {
  Fetch();
  kube::AddFinalizer(object_, kFinalizer);
  ASSERT_TRUE(r_.Update(object_, copy_));

  ASSERT_THAT(api_->calls, SizeIs(1));
  EXPECT_EQ(api_->calls[0].verb, "update");
  EXPECT_FALSE(api_->calls[0].status);
  EXPECT_EQ(api_->calls[0].body["metadata"]["finalizers"], json::array({kFinalizer}));

  const log::Record* info = Find("update resource", log::Level::kInfo);
  ASSERT_NE(info, nullptr);
  // The kind followed by namespace and name identifies the object; the controller field comes from
  // the log entry set up in the fixture and must survive the added fields.
  EXPECT_EQ(info->fields.at("resource"), "Widget ns/w1");
  EXPECT_EQ(info->fields.at("controller"), "Widget");
  // A difference reads object first, copy second: the new finalizer on the left, the missing list
  // of the fetched copy on the right.
  EXPECT_EQ(info->fields.at("diff"),
            json::array({"ObjectMeta.Finalizers: [test.trelvix.io/files] != <nil slice>"}));
  const log::Record* trace = Find("update resource", log::Level::kTrace);
  ASSERT_NE(trace, nullptr);
  // The contents are the object as it was sent.
  Widget sent = object_;
  // The object already holds the server's answer with version "101". Putting back the fetched "7"
  // rebuilds what was sent and logged before the answer arrived.
  sent.SetResourceVersion("7");
  EXPECT_EQ(trace->fields.at("contents"), json::array({sent.String() + " != <nil pointer>"}));

  // The copy is the server's answer now: a second Update finds nothing to send.
  EXPECT_EQ(object_.GetResourceVersion(), "101");
  EXPECT_EQ(copy_, object_);
  ASSERT_TRUE(r_.Update(object_, copy_));
  EXPECT_THAT(api_->calls, SizeIs(1));
  // Both records belong to the first Update; the second one found no difference and logged
  // nothing.
  EXPECT_THAT(Messages(), ElementsAre("update resource", "update resource"));
}

// Ensure creates an empty container where there was none. Under the switches set by Init this is
// no difference; if it were one, each case would send an update that changes nothing.
TEST_F(CommonReconcilerTest, AbsentAndEmptyContainersCountAsUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Widget&)> change;
  };
  const Case cases[] = {
      {"labels", [](Widget& w) { w.ObjectMeta.Labels.Ensure(); }},
      {"annotations", [](Widget& w) { w.SetAnnotations({}); }},
      {"finalizers", [](Widget& w) { w.ObjectMeta.Finalizers.Ensure(); }},
      {"spec options", [](Widget& w) { w.Spec.Options.Ensure(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Present and empty in the copy, absent in the object; then the other way round.
    Fetch();
    c.change(copy_);
    ASSERT_TRUE(r_.Update(object_, copy_));
    // Fetching again resets both objects, so the change is on one side only in either direction.
    Fetch();
    c.change(object_);
    ASSERT_TRUE(r_.Update(object_, copy_));
    EXPECT_THAT(api_->calls, IsEmpty());
  }
  EXPECT_THAT(hook_->records, IsEmpty());
}

// In dry run the differences are still computed and logged, but no answer arrives that could
// refresh the object or its copy.
TEST_F(CommonReconcilerTest, DryRunLogsEveryChangeAndSendsNothing) {
  r_.DryRun = true;
  Fetch();
  kube::AddFinalizer(object_, kFinalizer);
  ASSERT_TRUE(r_.Update(object_, copy_));
  ASSERT_TRUE(r_.Update(object_, copy_));
  // Not renewed: the same difference is found again.
  EXPECT_TRUE(copy_.GetFinalizers().empty());

  // CommonStatus() creates the status if the kind has none yet, so this line alone makes the
  // object's status differ from the copy's.
  object_.CommonStatus().Phase = "error";
  ASSERT_TRUE(r_.UpdateStatus(object_, copy_));
  Widget fresh;
  fresh.SetNamespace("ns");
  fresh.SetName("w2");
  Widget fresh_copy;
  ASSERT_TRUE(r_.Create(fresh, fresh_copy));
  ASSERT_TRUE(r_.Delete(object_));

  EXPECT_THAT(api_->calls, IsEmpty());
  std::vector<std::string> info;
  for (const auto& rec : hook_->records) {
    // Trace records repeat the message of the info records, so only info is collected: one entry
    // for each of the five writes.
    if (rec.level == log::Level::kInfo) info.push_back(rec.message);
  }
  EXPECT_THAT(info, ElementsAre("update resource", "update resource", "update resource status",
                                "create resource", "delete resource"));
  // Create still fills the type metadata; the copy stays as it was.
  EXPECT_EQ(fresh.GetObjectKind().GetGroupVersionKind(), WidgetGVK());
  EXPECT_EQ(fresh_copy, Widget());
}

// Each write gets the same scripted failure. The error must name the operation and the object,
// still contain the original error, and leave the copy alone so that a later attempt finds the
// same difference.
TEST_F(CommonReconcilerTest, WriteFailuresNameTheObjectAndKeepTheCopy) {
  struct Case {
    const char* name;
    std::function<Status(CommonReconciler&, Widget&, Widget&)> write;
    const char* want;
  };
  const Case cases[] = {
      {"update", [](auto& r, auto& o, auto& c) { return r.Update(o, c); },
       "unable to update Widget \"ns/w1\": boom"},
      {"status", [](auto& r, auto& o, auto& c) { return r.UpdateStatus(o, c); },
       "unable to update status Widget \"ns/w1\": boom"},
      {"create", [](auto& r, auto& o, auto& c) { return r.Create(o, c); },
       "unable to create Widget \"ns/w1\": boom"},
      {"delete", [](auto& r, auto& o, auto&) { return r.Delete(o); },
       "unable to delete Widget \"ns/w1\": boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch();
    // Makes the object differ from its copy, as otherwise Update would send nothing and the
    // failure would never be reached. The status case expects a request too, although only the
    // spec changed.
    object_.Spec.Size = "large";
    const Widget before = copy_;
    const Error boom = Error::Sentinel("boom");
    // Queued after Fetch, whose get would otherwise consume it.
    api_->replies.push_back(std::unexpected(boom));
    auto st = c.write(r_, object_, copy_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    // Comparing texts would not show that the cause is still reachable; Is() finds the sentinel
    // beneath the added context.
    EXPECT_TRUE(st.error().Is(boom));
    EXPECT_EQ(copy_, before);
  }
}

TEST_F(CommonReconcilerTest, StatusUpdateGoesToTheSubresource) {
  Fetch();
  object_.CommonStatus().Phase = "waiting";
  ASSERT_TRUE(r_.UpdateStatus(object_, copy_));
  ASSERT_THAT(api_->calls, SizeIs(1));
  EXPECT_TRUE(api_->calls[0].status);
  const log::Record* info = Find("update resource status", log::Level::kInfo);
  ASSERT_NE(info, nullptr);
  // The fetched copy has no status at all, so the difference shows the whole new status against a
  // nil pointer and not the phase by itself.
  EXPECT_EQ(info->fields.at("diff"),
            json::array({"Status: &WidgetStatus{CommonStatus:{waiting },Note:,} "
                         "!= <nil pointer>"}));
}

// The new object carries no type metadata. Create looks up the kind in the scheme, so the body
// must have group and version joined as apiVersion, along with the kind.
TEST_F(CommonReconcilerTest, CreateFillsTheTypeFromTheRegistryAndRenewsTheCopy) {
  Widget w;
  w.SetNamespace("ns");
  w.SetGenerateName("web-");
  Widget copy;
  ASSERT_TRUE(r_.Create(w, copy));
  ASSERT_THAT(api_->calls, SizeIs(1));
  EXPECT_EQ(api_->calls[0].verb, "create");
  EXPECT_EQ(api_->calls[0].body["apiVersion"], "test.trelvix.io/v1");
  EXPECT_EQ(api_->calls[0].body["kind"], "Widget");
  // The UID exists only in the answer, so finding it here proves that the object was replaced by
  // what the server returned.
  EXPECT_EQ(w.GetUID(), "uid-new");
  EXPECT_EQ(copy, w);
  // A generate-name stands in for the missing name.
  const log::Record* info = Find("create resource", log::Level::kInfo);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->fields.at("resource"), "Widget ns/web-...");
  ASSERT_NE(Find("create resource", log::Level::kTrace), nullptr);
}

// Without type metadata the scheme must know exactly one kind for the type. None or several is an
// error, raised before any request is sent.
TEST_F(CommonReconcilerTest, CreateWithoutAKnownTypeFails) {
  struct Case {
    const char* name;
    std::function<void(kube::Scheme&)> registry;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"unregistered", [](kube::Scheme&) {},
       "GroupVersionKind empty and no kind is registered for the type"},
      {"twice",
       [](kube::Scheme& s) {
         ASSERT_TRUE(s.AddKnownTypeWithName<Widget>(WidgetGVK()));
         ASSERT_TRUE(s.AddKnownTypeWithName<Widget>({"test.trelvix.io", "v2", "Widget"}));
       },
       "GroupVersionKind empty and multiple GroupVersionKind found: &Widget{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's scheme, which already knows Widget, so that each case starts from an
    // empty one.
    r_.Scheme = std::make_shared<kube::Scheme>();
    c.registry(*r_.Scheme);
    Widget w, copy;
    w.SetName("w");
    auto st = r_.Create(w, copy);
    ASSERT_FALSE(st);
    // Only the start is compared because the text may go on with the printed object.
    EXPECT_THAT(st.error().What(), ::testing::StartsWith(c.want_prefix));
  }
  EXPECT_THAT(api_->calls, IsEmpty());

  // Type metadata that is set is kept as it is, registered or not.
  Widget w, copy;
  w.SetName("w");
  // The scheme is still the one from the last case, with two kinds for Widget, so a lookup would
  // fail. That Create succeeds, and sends no apiVersion, shows that a set kind alone is enough to
  // skip the lookup.
  w.SetKind("Widget");
  ASSERT_TRUE(r_.Create(w, copy));
  EXPECT_EQ(api_->calls.at(0).body["kind"], "Widget");
  EXPECT_FALSE(api_->calls.at(0).body.contains("apiVersion"));
}

// The UID decides: empty means the server has not stored the object yet, so it is created,
// otherwise it is updated. Fetch clears the calls but not the log, so the messages of both rounds
// add up.
TEST_F(CommonReconcilerTest, UpsertCreatesWithoutUIDAndUpdatesWithOne) {
  Fetch(WidgetJSON(""));
  object_.Spec.Size = "large";
  ASSERT_TRUE(r_.Upsert(object_, copy_));
  Fetch(WidgetJSON("uid-1"));
  object_.Spec.Size = "large";
  ASSERT_TRUE(r_.Upsert(object_, copy_));
  EXPECT_THAT(Messages(), ElementsAre("create resource", "create resource", "update resource",
                                      "update resource"));
}

TEST_F(CommonReconcilerTest, DeleteLogsAndSends) {
  Fetch();
  ASSERT_TRUE(r_.Delete(object_));
  ASSERT_THAT(api_->calls, SizeIs(1));
  EXPECT_EQ(api_->calls[0].verb, "delete");
  // One record only: unlike create and update, a delete has no trace record with contents.
  EXPECT_THAT(Messages(), ElementsAre("delete resource"));
}

// isAPIError both classifies and logs: an accepted error leaves a warning, a rejected one leaves
// the log untouched for the caller.
TEST_F(CommonReconcilerTest, IsAPIErrorAcceptsInvalidAndConflictOnly) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const kube::GroupResource gr{"test.trelvix.io", "widgets"};
  // The wrapped case shows that the check looks through added context; the plain one, whose text
  // is just "conflict", that it goes by the error's type and not by its wording.
  const Case cases[] = {
      {"conflict", kube::NewConflict(gr, "w1", Error("changed")), true},
      {"invalid", kube::NewInvalid({"test.trelvix.io", "Widget"}, "w1", {}), true},
      {"wrapped conflict", Error::Context("step", kube::NewConflict(gr, "w1", Error("changed"))),
       true},
      {"not found", kube::NewNotFound(gr, "w1"), false},
      {"plain", Error("conflict"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up over the loop, so they are dropped before each case to keep the count at one
    // or none.
    hook_->records.clear();
    EXPECT_EQ(r_.isAPIError(c.err), c.want);
    if (c.want) {
      ASSERT_THAT(hook_->records, SizeIs(1));
      EXPECT_EQ(hook_->records[0].message, "temporary api error");
      EXPECT_EQ(hook_->records[0].level, log::Level::kWarning);
      EXPECT_EQ(hook_->records[0].fields.at("error"), c.err.What());
    } else {
      EXPECT_THAT(hook_->records, IsEmpty());
    }
  }
}

// HandleStep scenarios: the step's outcome, an optional callback, the reply to the status
// update, and what must come of it.
struct StepCase {
  const char* name;
  Status step;
  beforeStatusUpdateFunc callback;
  std::optional<Error> status_reply;  // failure of the status update
  // Read only when want_error is empty, since a returned error carries no value.
  bool want_continue;
  std::string want_error;  // "" for none
  std::string want_phase;  // "" when the status must stay untouched (no update sent)
  std::string want_reason;
  // The messages of all levels, in order and complete, so an extra record fails the case too.
  std::vector<std::string> want_logs;
};

// Serves both as a step's outcome and as the reply to a status update, since HandleStep treats a
// conflict as temporary in either place.
Error Conflict() {
  return kube::NewConflict({"test.trelvix.io", "widgets"}, "w1", Error("changed"));
}

// A waiting step yields false without an error, a failing one returns its error, and both write
// phase and reason. A conflict from the step is returned without a status write. If the status
// update itself meets a conflict, the step's error is returned, even for a waiting step; with any
// other failure the update's error takes its place.
std::vector<StepCase> StepCases() {
  // Wrapped on purpose: the phase must become "waiting" although ErrWaiting is only the cause. The
  // full text, "pods not ready: waiting", becomes the reason.
  const Error waiting = Error::Wrap("pods not ready: " + ErrWaiting().What(), ErrWaiting());
  // A failing callback turns the phase into "error" and puts its text before the step's in the
  // reason, but the value or error that HandleStep returns remains the step's own.
  const auto failing_cb = [] { return Status(Fail("callback broke")); };
  return {
      {"success", {}, nullptr, std::nullopt, true, "", "", "", {}},
      {"waiting wrapped",
       std::unexpected(waiting),
       nullptr,
       std::nullopt,
       false,
       "",
       "waiting",
       "pods not ready: waiting",
       {"update resource status", "update resource status"}},
      {"waiting with failing callback",
       std::unexpected(waiting),
       failing_cb,
       std::nullopt,
       false,
       "",
       "error",
       "callback broke: pods not ready: waiting",
       {"update resource status", "update resource status"}},
      {"waiting, status conflict",
       std::unexpected(waiting),
       nullptr,
       Conflict(),
       false,
       "pods not ready: waiting",
       "waiting",
       "pods not ready: waiting",
       {"update resource status", "update resource status", "temporary api error"}},
      {"waiting, status fails",
       std::unexpected(waiting),
       nullptr,
       Error("down"),
       false,
       "unable to update status Widget \"ns/w1\": down",
       "waiting",
       "pods not ready: waiting",
       {"update resource status", "update resource status", "unable to update status"}},
      {"conflict",
       std::unexpected(Conflict()),
       nullptr,
       std::nullopt,
       false,
       Conflict().What(),
       "",
       "",
       {"temporary api error"}},
      {"failure",
       Fail("disk full"),
       nullptr,
       std::nullopt,
       false,
       "disk full",
       "error",
       "disk full",
       {"update resource status", "update resource status", "reconciler error"}},
      {"failure with failing callback",
       Fail("disk full"),
       failing_cb,
       std::nullopt,
       false,
       "disk full",
       "error",
       "callback broke: disk full",
       {"update resource status", "update resource status", "reconciler error"}},
      {"failure, status conflict",
       Fail("disk full"),
       nullptr,
       Conflict(),
       false,
       "disk full",
       "error",
       "disk full",
       {"update resource status", "update resource status", "temporary api error"}},
      {"failure, status fails",
       Fail("disk full"),
       nullptr,
       Error("down"),
       false,
       "unable to update status Widget \"ns/w1\": down",
       "error",
       "disk full",
       {"update resource status", "update resource status", "unable to update status"}},
  };
}

// Adds the table row to the common fixture, so each row runs with its own API, log and objects.
class HandleStepTest : public CommonReconcilerTest,
                       public ::testing::WithParamInterface<StepCase> {};

TEST_P(HandleStepTest, RecordsTheOutcome) {
  const StepCase& c = GetParam();
  Fetch();
  // With no scripted failure the status update gets the echo answer and succeeds.
  if (c.status_reply) api_->replies.push_back(std::unexpected(*c.status_reply));
  auto got = r_.HandleStep(object_, c.step, c.callback);
  if (c.want_error.empty()) {
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want_continue);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.want_error);
  }
  if (c.want_phase.empty()) {
    EXPECT_THAT(api_->calls, IsEmpty());
    // CommonStatus() would create the status by merely being called, so its absence shows that
    // HandleStep did not even touch it.
    EXPECT_FALSE(object_.Status.has_value());
  } else {
    ASSERT_THAT(api_->calls, SizeIs(1));
    EXPECT_TRUE(api_->calls[0].status);
    EXPECT_EQ(api_->calls[0].body["status"]["phase"], c.want_phase);
    EXPECT_EQ(api_->calls[0].body["status"]["reason"], c.want_reason);
  }
  EXPECT_EQ(Messages(), c.want_logs);
}

INSTANTIATE_TEST_SUITE_P(All, HandleStepTest, ::testing::ValuesIn(StepCases()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "waiting, status conflict" becomes "waitingstatusconflict".
                           // Row names must still be unique after this.
                           std::string n;
                           for (char ch : std::string(info.param.name)) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
                           }
                           return n;
                         });

// An object without a UID is not on the server, so there is no status to write to. The step's
// failure is then neither returned nor logged; the result is just false.
TEST_F(CommonReconcilerTest, HandleStepLeavesObjectsWithoutUIDAlone) {
  Fetch(WidgetJSON(""));
  auto got = r_.HandleStep(object_, Fail("disk full"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(object_.Status.has_value());
  EXPECT_THAT(api_->calls, IsEmpty());
  EXPECT_THAT(hook_->records, IsEmpty());
}

TEST_F(CommonReconcilerTest, HandleStepInDryRunSendsNoStatus) {
  r_.DryRun = true;
  Fetch();
  auto got = r_.HandleStep(object_, Fail("disk full"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "disk full");
  // The phase is still set on the object in memory; dry run holds back only the request, and the
  // step's error comes back as usual.
  EXPECT_EQ(object_.CommonStatus().Phase, "error");
  EXPECT_THAT(api_->calls, IsEmpty());
}

}  // namespace
}  // namespace trelvix::controllers::service
