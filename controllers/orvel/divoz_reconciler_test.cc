// The reconciler's passes against the development API server, and its steps on hand-made
// objects where the API cannot carry the input (unsafe names).
#include "controllers/orvel/divoz_reconciler.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "apis/orvel/v1/register.h"
#include "apis/service/v1/register.h"
#include "controllers/orvel/divoz_codec.h"
#include "controllers/orvel/node_document.h"
#include "controllers/service/init.h"
#include "devserver/server.h"
#include "platform/kube/client/connection.h"
#include "platform/kube/runtime/clock.h"
#include "platform/kube/runtime/rest_api.h"
#include "platform/log/hook.h"
#include "platform/log/logger.h"
#include "platform/log/writer.h"
#include "utils/merge/rules.h"

namespace trelvix::controllers::orvel {
namespace {

namespace fs = std::filesystem;
using apis::orvel::v1::Divoz;
using nlohmann::json;

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    apis::service::v1::Init();
    apis::orvel::v1::Init();
    utils::merge::InitGlobalOptions();
    service::Init();
  });
}

json Node(const std::string& actual, const std::string& fqdn) {
  return {{"actual", actual}, {"fqdn", fqdn}, {"ip", "10.0.0.1"}, {"ready", true}};
}

json DivozJson(const std::string& ns, const std::string& name, json nodes) {
  return {
      {"apiVersion", "orvel.corvane.io/v1"},
      {"kind", "Divoz"},
      {"metadata", {{"namespace", ns}, {"name", name}}},
      {"instance",
       {{"actual", name},
        {"clusters", json::array({{{"name", "c"}, {"actual", name + "-c"}, {"nodes", nodes}}})}}}};
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CaptureHook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override {
    return {log::kAllLevels.begin(), log::kAllLevels.end()};
  }
  Status Fire(const log::Record& r) override {
    std::lock_guard l(mu_);
    records_.push_back(r);
    return {};
  }
  std::vector<log::Record> Records() {
    std::lock_guard l(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "trelvix-divoz-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class DivozReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitOnce();
    devserver::ServerOptions o;
    o.crd_files = {TRELVIX_SOURCE_DIR "/deploy/crd-divoz.yaml"};
    o.store.implicit_namespaces = true;
    server_ = std::make_unique<devserver::DevServer>(o);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().What();
    kube::client::RESTConfig cfg;
    cfg.host = server_->Url();
    kube::client::ConnectionOptions co;
    co.max_retries = 0;
    auto conn = kube::client::Connection::New(cfg, co);
    ASSERT_TRUE(conn) << conn.error().What();
    api_ = kube::runtime::NewRestApi(*conn);
    client_ = std::make_unique<kube::runtime::Client>(api_);
    ASSERT_TRUE(client_->Register<Divoz>(DivozResource(), DivozCodec()));
    Restart();
    ASSERT_TRUE(MakeDirs(rec_->DataDir + "/nodes"));
  }
  // A new reconciler over the same data directory, as a new process has.
  void Restart() {
    rec_ = std::make_shared<DivozReconciler>();
    rec_->Client = client_.get();
    rec_->ControllerName = "trelvix";
    rec_->DataDir = dir_.path() + "/data";
    rec_->Requeue = std::chrono::minutes(5);
  }

  void Create(const json& obj) {
    auto r = api_->Create(DivozResource(), obj["metadata"]["namespace"], obj.dump(), {});
    ASSERT_TRUE(r) << r.error().What();
  }
  json Get(const std::string& ns, const std::string& name) {
    auto r = api_->Get(DivozResource(), ns, name, {});
    return r ? json::parse(*r) : json();
  }
  Result<kube::runtime::ReconcileResult> Pass(const std::string& ns, const std::string& name) {
    return rec_->Reconcile({.NamespacedName = {ns, name}});
  }
  // Replaces the instance of the stored object, keeping its metadata.
  void SetNodes(const std::string& ns, const std::string& name, json nodes) {
    json obj = Get(ns, name);
    obj["instance"] = DivozJson(ns, name, nodes)["instance"];
    auto r = api_->Update(DivozResource(), ns, name, obj.dump(), false, {});
    ASSERT_TRUE(r) << r.error().What();
  }
  std::string Instance(const std::string& ns, const std::string& name) const {
    return rec_->DataDir + "/instances/" + ns + "/" + name;
  }
  std::string Link(const std::string& fqdn) const {
    return rec_->DataDir + "/nodes/" + fqdn + ".yaml";
  }
  std::string Doc(const std::string& name, const std::string& fqdn) const {
    return Instance("ns", name) + "/" + fqdn + ".yaml";
  }
  // What a stop in the middle of a link replacement leaves: nodes/<name> pointing at `target`.
  struct Planted {
    std::string name, target;
    bool stays;
  };
  void Plant(const std::vector<Planted>& planted) {
    for (const auto& p : planted) fs::create_symlink(p.target, rec_->DataDir + "/nodes/" + p.name);
  }
  void ExpectPlanted(const std::vector<Planted>& planted) {
    for (const auto& p : planted) {
      EXPECT_EQ(fs::is_symlink(rec_->DataDir + "/nodes/" + p.name), p.stays) << p.name;
    }
  }

  TempDir dir_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<kube::runtime::Api> api_;
  std::unique_ptr<kube::runtime::Client> client_;
  std::shared_ptr<DivozReconciler> rec_;
};

TEST_F(DivozReconcilerTest, LivePassWritesDocumentsLinksAndFinalizerOnce) {
  Create(DivozJson("ns", "a",
                   {Node("a-0", "a-0.example"), Node("", "unplaced"), Node("a-1", "a-1.example")}));
  auto r = Pass("ns", "a");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->RequeueAfter, std::chrono::minutes(5));

  json stored = Get("ns", "a");
  EXPECT_EQ(stored["metadata"]["finalizers"], json::array({"orvel.corvane.io/trelvix"}));
  Divoz d;
  ASSERT_TRUE(d.UnmarshalJSON(stored.dump()));
  const auto& cluster = *d.GetInstance().GetClusters()[0];
  for (int i : {0, 2}) {
    const auto& node = *cluster.GetNodes()[i];
    auto doc = calcContents(d.GetInstance(), cluster, node);
    ASSERT_TRUE(doc);
    const std::string file = Instance("ns", "a") + "/" + node.GetFQDN() + ".yaml";
    EXPECT_EQ(ReadFile(file), *doc);
    EXPECT_EQ(fs::read_symlink(Link(node.GetFQDN())).string(), file);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0666 & ~mask));
  }
  EXPECT_FALSE(fs::exists(Instance("ns", "a") + "/unplaced.yaml"));
  EXPECT_FALSE(fs::is_symlink(Link("unplaced")));

  // A second pass sends nothing: the object keeps its resource version.
  const std::string rv = stored["metadata"]["resourceVersion"];
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_EQ(Get("ns", "a")["metadata"]["resourceVersion"], rv);
}

TEST_F(DivozReconcilerTest, ChangedObjectRewritesAndRemovesOrphans) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0"), Node("a-1", "n1")}));
  ASSERT_TRUE(Pass("ns", "a"));
  // Leftovers of an interrupted write and an empty stray directory are orphans too.
  const std::string dir = Instance("ns", "a");
  std::ofstream(dir + "/n0.yaml.tmp") << "half";
  std::ofstream(dir + "/n0.yaml.tmp-0123456789abcdef") << "half";
  fs::create_directory(dir + "/stray");
  SetNodes("ns", "a", {Node("a-0", "n0"), Node("", "n1")});
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_TRUE(fs::exists(dir + "/n0.yaml"));
  EXPECT_TRUE(fs::is_symlink(Link("n0")));
  for (const char* gone : {"/n1.yaml", "/n0.yaml.tmp", "/n0.yaml.tmp-0123456789abcdef", "/stray"}) {
    EXPECT_FALSE(fs::exists(dir + gone)) << gone;
  }
  EXPECT_FALSE(fs::is_symlink(Link("n1")));

  // A stray directory with content cannot be removed: the pass fails and says where.
  fs::create_directories(dir + "/full/x");
  auto r = Pass("ns", "a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find(dir + "/full"), std::string::npos) << r.error().What();
}

TEST_F(DivozReconcilerTest, DeletionRemovesFilesLinksThenFinalizer) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0"), Node("a-1", "n1")}));
  ASSERT_TRUE(Pass("ns", "a"));
  ASSERT_TRUE(api_->Delete(DivozResource(), "ns", "a", {}));
  ASSERT_TRUE(Get("ns", "a").contains("metadata"));  // held by the finalizer
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_FALSE(fs::exists(Instance("ns", "a")));
  EXPECT_TRUE(fs::exists(rec_->DataDir + "/instances/ns"));
  EXPECT_FALSE(fs::is_symlink(Link("n0")));
  EXPECT_FALSE(fs::is_symlink(Link("n1")));
  EXPECT_TRUE(Get("ns", "a").is_null());  // the server removed it with its last finalizer
  // Gone: a further pass does nothing and fails nothing.
  auto r = Pass("ns", "a");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsZero());
}

// The link temporaries of an object go with its next pass, in both forms and shortened for
// a long name, also for a node it no longer has; another object's of the same FQDN, and
// names or targets that are not its own, stay.
TEST_F(DivozReconcilerTest, LeftoverLinkTemporariesGoWithTheObjectsNextPass) {
  const std::string lng = std::string(240, 'l') + ".x";  // "<fqdn>.yaml" of 247 bytes
  Create(DivozJson("ns", "a", {Node("a-0", "n0"), Node("a-1", lng), Node("a-2", "gone")}));
  Create(DivozJson("ns", "b", {Node("b-0", "n0")}));
  ASSERT_TRUE(Pass("ns", "a"));
  ASSERT_TRUE(Pass("ns", "b"));
  SetNodes("ns", "a", {Node("a-0", "n0"), Node("a-1", lng)});
  const std::string hex = ".tmp-0123456789abcdef";
  const std::vector<Planted> planted = {
      {"n0.yaml" + hex, Doc("a", "n0"), false},
      {"n0.yaml.tmp", Doc("a", "n0"), false},  // the fixed name of older versions
      {(lng + ".yaml").substr(0, 234) + hex, Doc("a", lng), false},
      {"gone.yaml" + hex, Doc("a", "gone"), false},
      {"n0.yaml.tmp-fedcba9876543210", Doc("b", "n0"), true},
      {"n0.yaml.tmp-00000000000000aa", "elsewhere", true},
      {"other.yaml" + hex, Doc("a", "n0"), true},
  };
  Plant(planted);
  auto r = Pass("ns", "a");
  ASSERT_TRUE(r) << r.error().What();
  ExpectPlanted(planted);
  EXPECT_EQ(fs::read_symlink(Link(lng)).string(), Doc("a", lng));
  EXPECT_FALSE(fs::exists(Doc("a", "gone")));
  ASSERT_TRUE(Pass("ns", "b"));
  EXPECT_FALSE(fs::is_symlink(rec_->DataDir + "/nodes/n0.yaml.tmp-fedcba9876543210"));
  EXPECT_TRUE(fs::is_symlink(rec_->DataDir + "/nodes/n0.yaml.tmp-00000000000000aa"));
}

// The link temporaries are listed once a round: one that went after the listing (removed by
// hand, or by another process) is no removal of this pass and is not logged as one.
TEST_F(DivozReconcilerTest, LeftoverLinkRemovalIsLoggedOnlyWhenRemoved) {
  struct Case {
    std::string name;
    bool gone_before_pass;
    bool logged;
  };
  const std::vector<Case> cases = {{"present", false, true}, {"gone-meanwhile", true, false}};
  auto hook = std::make_shared<CaptureHook>();
  log::Logger logger;
  logger.SetOutput(log::Discard());
  logger.AddHook(hook);
  for (const auto& c : cases) {
    const std::string a = "a-" + c.name, b = "b-" + c.name;
    Create(DivozJson("ns", a, {Node("a-0", a + "-n0")}));
    Create(DivozJson("ns", b, {Node("b-0", b + "-n0")}));
    ASSERT_TRUE(Pass("ns", a));
    const std::string tmp = rec_->DataDir + "/nodes/" + a + "-n0.yaml.tmp-0123456789abcdef";
    fs::create_symlink(Doc(a, a + "-n0"), tmp);
    Restart();
    rec_->Log = log::Entry(&logger);
    ASSERT_TRUE(Pass("ns", b));  // lists the nodes directory for the round
    if (c.gone_before_pass) fs::remove(tmp);
    hook->Clear();
    ASSERT_TRUE(Pass("ns", a));
    EXPECT_FALSE(fs::is_symlink(tmp)) << c.name;
    std::vector<std::string> removed;
    for (const auto& r : hook->Records()) {
      if (r.message == "removing orphaned file") removed.push_back(r.fields.at("path"));
    }
    EXPECT_EQ(removed, c.logged ? std::vector<std::string>{tmp} : std::vector<std::string>{})
        << c.name;
  }
  rec_->Log = log::Entry();  // not the logger that goes with this scope
}

// After a restart the deletion of an object removes its link temporaries with its links,
// also of a node whose document is missing from its instance directory.
TEST_F(DivozReconcilerTest, LeftoverLinkTemporariesGoWithTheObjectsDeletion) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0"), Node("a-1", "n1")}));
  Create(DivozJson("ns", "b", {Node("b-0", "n0")}));
  ASSERT_TRUE(Pass("ns", "a"));
  ASSERT_TRUE(Pass("ns", "b"));
  fs::remove(Doc("a", "n1"));
  const std::vector<Planted> planted = {
      {"n0.yaml.tmp-0123456789abcdef", Doc("a", "n0"), false},
      {"n1.yaml.tmp", Doc("a", "n1"), false},
      {"n0.yaml.tmp-fedcba9876543210", Doc("b", "n0"), true},
  };
  Plant(planted);
  ASSERT_TRUE(api_->Delete(DivozResource(), "ns", "a", {}));
  Restart();
  auto r = Pass("ns", "a");
  ASSERT_TRUE(r) << r.error().What();
  ExpectPlanted(planted);
  EXPECT_FALSE(fs::exists(Instance("ns", "a")));
  EXPECT_FALSE(fs::is_symlink(Link("n0")));
  EXPECT_TRUE(Get("ns", "a").is_null());
}

// An edit the API accepts but the decoders refuse (a raw value nested past their bound):
// the files stay while the object lives, and its deletion still releases it.
TEST_F(DivozReconcilerTest, UndecodableObjectKeepsFilesAndIsReleasedOnDeletion) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0")}));
  ASSERT_TRUE(Pass("ns", "a"));
  const std::string doc = ReadFile(Instance("ns", "a") + "/n0.yaml");
  json obj = Get("ns", "a");
  json deep = 1;
  for (int i = 0; i < 1100; ++i) deep = json::array({std::move(deep)});
  obj["instance"]["raw"] = {{"deep", deep}};
  auto up = api_->Update(DivozResource(), "ns", "a", obj.dump(), false, {});
  ASSERT_TRUE(up) << up.error().What();

  const std::vector<Planted> planted = {{"n0.yaml.tmp-0123456789abcdef", Doc("a", "n0"), false}};
  Plant(planted);
  auto live = Pass("ns", "a");
  ASSERT_TRUE(live) << live.error().What();
  EXPECT_EQ(ReadFile(Instance("ns", "a") + "/n0.yaml"), doc);
  EXPECT_TRUE(fs::is_symlink(Link("n0")));
  ExpectPlanted(planted);  // not one of its files

  ASSERT_TRUE(api_->Delete(DivozResource(), "ns", "a", {}));
  auto gone = Pass("ns", "a");
  ASSERT_TRUE(gone) << gone.error().What();
  EXPECT_FALSE(fs::exists(Instance("ns", "a")));
  EXPECT_FALSE(fs::is_symlink(Link("n0")));
  EXPECT_TRUE(Get("ns", "a").is_null());
}

TEST_F(DivozReconcilerTest, NonAsciiRawValuesReconcile) {
  json nodes = {Node("a-0", "n0")};
  json obj = DivozJson("ns", "a", nodes);
  const json texts = {"é", "日本", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "a\xE2\x80\xA8" "b", "tab\tbell\x07"};
  obj["instance"]["raw"] = {{"texts", texts}};
  obj["instance"]["flags"] = {{"f", "日本"}};
  Create(obj);
  auto r = Pass("ns", "a");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(Get("ns", "a")["metadata"]["finalizers"], json::array({"orvel.corvane.io/trelvix"}));
  const std::string doc = ReadFile(Instance("ns", "a") + "/n0.yaml");
  EXPECT_NE(doc.find("é"), std::string::npos) << doc;
  EXPECT_NE(doc.find("日本"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\xF0\x9F\x98\x80"), std::string::npos) << doc;
}

TEST_F(DivozReconcilerTest, DeletionWithoutInstanceDirStillRemovesFinalizer) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0")}));
  ASSERT_TRUE(Pass("ns", "a"));
  fs::remove_all(Instance("ns", "a"));
  ASSERT_TRUE(api_->Delete(DivozResource(), "ns", "a", {}));
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_TRUE(Get("ns", "a").is_null());
}

// Once instances is made anew (here removed by hand), no link into it is left leading
// nowhere: the first pass that finds it missing or new removes them before it writes or
// releases anything, so that an object deleted meanwhile goes with no link left and one that
// dropped a node keeps links to its current documents only; a new process looks once at its
// start. A pass where nothing was made anew does not look. Links that lead elsewhere, and
// those to a document that is there, stay. For a data directory given as it is absolute and
// as it is relative to the working directory: the links say it in both forms.
TEST_F(DivozReconcilerTest, LinksIntoInstancesMadeAnewThatLeadNowhereGo) {
  auto hook = std::make_shared<CaptureHook>();
  log::Logger logger;
  logger.SetOutput(log::Discard());
  logger.AddHook(hook);
  struct Back {  // to the working directory, whatever ends the test
    fs::path cwd = fs::current_path();
    ~Back() {
      std::error_code ec;
      fs::current_path(cwd, ec);
    }
  } back;
  for (const bool relative : {false, true}) {
    const std::string ns = relative ? "relative" : "absolute";
    SCOPED_TRACE(ns);
    const fs::path top = fs::path(dir_.path()) / ns;
    const fs::path data = top / "data";
    const fs::path nodes = data / "nodes";
    fs::create_directories(nodes);
    fs::current_path(top);
    auto restart = [&] {
      Restart();
      rec_->DataDir = relative ? "data" : data.string();
      rec_->Log = log::Entry(&logger);
    };
    auto link = [&](const std::string& fqdn) { return nodes / (fqdn + ".yaml"); };
    auto leads_to_its_document = [&](const std::string& name, const std::string& fqdn) {
      const fs::path doc = data / "instances" / ns / name / (fqdn + ".yaml");
      std::error_code ec;
      return fs::is_symlink(link(fqdn)) && fs::equivalent(link(fqdn), doc, ec);
    };
    auto removed = [&] {
      std::set<std::string> out;
      for (const auto& r : hook->Records()) {
        if (r.message == "removing orphaned file") {
          out.insert(fs::path(r.fields.at("path")).filename().string());
        }
      }
      hook->Clear();
      return out;
    };
    restart();
    Create(DivozJson(ns, "a", {Node("a-0", "a0"), Node("a-1", "a1")}));
    Create(DivozJson(ns, "b", {Node("b-0", "b0")}));
    Create(DivozJson(ns, "c", {Node("c-0", "c0")}));
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Pass(ns, name)) << name;
    const std::vector<std::string> foreign = {"foreign-abs.yaml", "foreign-rel.yaml"};
    fs::create_symlink("/nonexistent-trelvix/x.yaml", nodes / foreign[0]);
    fs::create_symlink("../elsewhere/x.yaml", nodes / foreign[1]);
    removed();

    fs::remove_all(data / "instances");
    ASSERT_TRUE(api_->Delete(DivozResource(), ns, "b", {}));
    SetNodes(ns, "a", {Node("a-0", "a0")});
    // The deletion finds instances missing: every link into it leads nowhere.
    auto r = Pass(ns, "b");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_TRUE(Get(ns, "b").is_null()) << "not released";
    EXPECT_EQ(removed(), (std::set<std::string>{"a0.yaml", "a1.yaml", "b0.yaml", "c0.yaml"}));
    r = Pass(ns, "a");  // makes it anew
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_TRUE(Pass(ns, "c"));
    EXPECT_TRUE(leads_to_its_document("a", "a0"));
    EXPECT_TRUE(leads_to_its_document("c", "c0"));
    EXPECT_FALSE(fs::is_symlink(link("a1")));
    EXPECT_FALSE(fs::is_symlink(link("b0")));
    for (const auto& f : foreign) EXPECT_TRUE(fs::is_symlink(nodes / f)) << f;
    EXPECT_TRUE(removed().empty());

    // What an earlier run left, in both forms, whichever form this run writes.
    const std::string old = "instances/" + ns + "/old/";
    fs::create_symlink("../" + old + "old-rel.yaml", nodes / "old-rel.yaml");
    fs::create_symlink((data / old / "old-abs.yaml").string(), nodes / "old-abs.yaml");
    fs::create_symlink("../instances/" + ns + "/c/c0.yaml", nodes / "to-c.yaml");
    ASSERT_TRUE(Pass(ns, "a"));
    EXPECT_TRUE(fs::is_symlink(nodes / "old-rel.yaml")) << "looked at a pass of no change";
    restart();
    ASSERT_TRUE(Pass(ns, "c"));
    EXPECT_EQ(removed(), (std::set<std::string>{"old-abs.yaml", "old-rel.yaml"}));
    EXPECT_TRUE(fs::is_symlink(nodes / "to-c.yaml"));
    for (const auto& f : foreign) EXPECT_TRUE(fs::is_symlink(nodes / f)) << f;
    EXPECT_TRUE(leads_to_its_document("a", "a0"));
  }
  rec_->Log = log::Entry();  // not the logger that goes with this scope
}

// What the path of the data directory, or of its instances or nodes, is made to lead to while
// the controller runs, the directory that was there kept aside.
struct RefusedPath {
  std::string name;
  std::string at;  // "" for the data directory itself, else "instances" or "nodes"
  std::function<void(const std::string& path)> refuse;
  bool needs_root = false;
};

// A data directory, or its instances or nodes, refused while passes go on: every pass fails as
// one condition that is logged once a period, not once a pass, and no pass says it as its own
// error; an object deleted meanwhile keeps its finalizer. Once the path is put right the
// passes write the documents as the objects are now and release the deleted one with nothing
// left, and a refusal after that is logged again at once.
TEST_F(DivozReconcilerTest, RefusedDataDirectoryIsOneConditionLoggedOnceAPeriod) {
  auto another_users = [](const std::string& path) {
    fs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  };
  auto link = [](const std::string& path) {
    fs::create_directory(path + ".victim");
    fs::create_directory_symlink(path + ".victim", path);
  };
  const std::vector<RefusedPath> cases = {
      {"file_at_the_path", "",
       [](const std::string& data) { std::ofstream(data) << "not a directory\n"; }},
      {"level_made_writable_then_replaced", "",
       [](const std::string& data) {
         fs::permissions(fs::path(data).parent_path(), fs::perms::all);
         fs::create_directory(data);
       }},
      {"another_users_directory", "", another_users, true},
      {"another_users_directory_at_instances", "instances", another_users, true},
      {"link_at_nodes", "nodes", link},
  };
  const std::string refused_prefix = "the data directory is refused: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    auto hook = std::make_shared<CaptureHook>();
    log::Logger logger;
    logger.SetOutput(log::Discard());
    logger.AddHook(hook);
    auto clock = std::make_shared<kube::runtime::FakeClock>();
    Restart();
    rec_->Log = log::Entry(&logger);
    rec_->Time = clock;
    rec_->Requeue = std::chrono::minutes(2);
    std::string suffix = c.name;
    std::replace(suffix.begin(), suffix.end(), '_', '-');
    const std::string live = "live-" + suffix, gone = "gone-" + suffix;
    Create(DivozJson("ns", live, {Node("l-0", live + "-n0")}));
    Create(DivozJson("ns", gone, {Node("g-0", gone + "-n0")}));
    ASSERT_TRUE(Pass("ns", live));
    ASSERT_TRUE(Pass("ns", gone));
    ASSERT_TRUE(api_->Delete(DivozResource(), "ns", gone, {}));

    const std::string data = rec_->DataDir;
    const std::string path = c.at.empty() ? data : data + "/" + c.at;
    auto refuse = [&] {
      fs::rename(path, path + ".aside");
      c.refuse(path);
    };
    auto put_right = [&] {
      if (c.at.empty()) fs::permissions(fs::path(data).parent_path(), fs::perms::owner_all);
      fs::remove_all(path);
      fs::remove_all(path + ".victim");
      fs::rename(path + ".aside", path);
    };
    refuse();
    if (HasFatalFailure()) return;
    // The cause as the file layer gives it (with what to do, below the data directory).
    std::string cause;
    if (c.at.empty()) {
      auto refused = OpenDataDir(data);
      ASSERT_FALSE(refused);
      ASSERT_TRUE(IsRefusal(refused.error())) << refused.error().What();
      cause = refused.error().What();
    } else {
      auto opened = OpenDataDir(data);
      ASSERT_TRUE(opened) << opened.error().What();
      auto refused = OpenOwnDir(*opened, c.at, /*create=*/false);
      ASSERT_FALSE(refused);
      ASSERT_TRUE(IsRefusal(refused.error())) << refused.error().What();
      cause = refused.error().What() + ": remove it, or use another data directory";
    }
    auto lines = [&] {
      std::vector<log::Record> out;
      for (const auto& r : hook->Records()) {
        if (r.message.starts_with(refused_prefix)) out.push_back(r);
        EXPECT_NE(r.message, "step unsuccessful") << r.fields.at("error");
      }
      return out;
    };
    for (int round = 0; round < 3; ++round) {
      for (const auto& name : {live, gone}) {
        auto r = Pass("ns", name);
        ASSERT_FALSE(r) << name;
        const auto* condition = kube::runtime::ConditionOf(r.error());
        ASSERT_NE(condition, nullptr) << r.error().What();
        EXPECT_EQ(condition->retry, std::chrono::minutes(2));
        EXPECT_EQ(r.error().What(), "unable to create data dir: " + cause);
      }
      SetNodes("ns", live,
               {Node("l-0", live + "-n0"), Node("l-1", live + "-n" + std::to_string(round + 1))});
    }
    auto said = lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, log::Level::kError);
    EXPECT_EQ(said[0].fields.at("path"), path);
    EXPECT_EQ(said[0].fields.at("error"), cause);
    EXPECT_NE(said[0].message.find("every 2m0s"), std::string::npos) << said[0].message;
    EXPECT_FALSE(Get("ns", gone)["metadata"].is_null()) << "released while refused";
    // Nothing was made or written in what was put there.
    if (!c.at.empty()) {
      EXPECT_TRUE(fs::is_empty(fs::is_symlink(path) ? path + ".victim" : path)) << path;
    }
    clock->Step(std::chrono::minutes(2) - std::chrono::nanoseconds(1));
    ASSERT_FALSE(Pass("ns", live));
    EXPECT_EQ(lines().size(), 1u);
    clock->Step(std::chrono::nanoseconds(1));
    ASSERT_FALSE(Pass("ns", live));
    EXPECT_EQ(lines().size(), 2u);

    // Put right: the documents are the object's as it is now, the deleted one goes.
    put_right();
    ASSERT_TRUE(Pass("ns", live));
    for (const auto& fqdn : {live + "-n0", live + "-n3"}) {
      EXPECT_NE(ReadFile(Doc(live, fqdn)).find("fqdn: " + fqdn), std::string::npos) << fqdn;
      EXPECT_EQ(fs::read_symlink(Link(fqdn)).string(), Doc(live, fqdn));
    }
    ASSERT_TRUE(Pass("ns", gone));
    EXPECT_TRUE(Get("ns", gone).is_null());
    EXPECT_FALSE(fs::exists(Instance("ns", gone)));
    EXPECT_FALSE(fs::is_symlink(Link(gone + "-n0")));

    // Said again at once when it comes back, however soon.
    refuse();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(Pass("ns", live));
    EXPECT_EQ(lines().size(), 3u);
    put_right();
    rec_->Log = log::Entry();  // not the logger that goes with this scope
  }
}

// Within one period: a refused path found once another was put right, and a refusal met
// again in a data directory opened anew, are said at the pass that finds them.
TEST_F(DivozReconcilerTest, AnotherRefusedPathOrADataDirectoryOpenedAgainIsSaidAtOnce) {
  auto hook = std::make_shared<CaptureHook>();
  log::Logger logger;
  logger.SetOutput(log::Discard());
  logger.AddHook(hook);
  auto clock = std::make_shared<kube::runtime::FakeClock>();
  rec_->Log = log::Entry(&logger);
  rec_->Time = clock;
  Create(DivozJson("ns", "a", {Node("a-0", "a-n0")}));
  ASSERT_TRUE(Pass("ns", "a"));
  const std::string data = rec_->DataDir;
  auto plant = [](const std::string& at) {
    fs::rename(at, at + ".aside");
    fs::create_directory(at + ".victim");
    fs::create_directory_symlink(at + ".victim", at);
  };
  auto put_right = [](const std::string& at) {
    fs::remove(at);
    fs::rename(at + ".aside", at);
  };
  // The refusal lines so far, as their paths.
  auto said = [&] {
    std::vector<std::string> paths;
    for (const auto& r : hook->Records()) {
      if (r.message.starts_with("the data directory is refused: ")) {
        paths.push_back(r.fields.at("path"));
      }
    }
    return paths;
  };
  auto refused_pass = [&] {
    auto r = Pass("ns", "a");
    ASSERT_FALSE(r);
    ASSERT_NE(kube::runtime::ConditionOf(r.error()), nullptr) << r.error().What();
  };
  plant(data + "/instances");
  plant(data + "/nodes");
  refused_pass();
  refused_pass();
  EXPECT_EQ(said(), std::vector<std::string>{data + "/instances"});
  put_right(data + "/instances");
  refused_pass();
  refused_pass();
  EXPECT_EQ(said(), (std::vector<std::string>{data + "/instances", data + "/nodes"}));

  // Another directory at the path, with the same link at nodes: the line that it is used
  // again, then the same refusal again.
  const std::string fresh = data + ".fresh";
  fs::create_directories(fresh + "/instances");
  fs::create_directory_symlink(data + "/nodes.victim", fresh + "/nodes");
  fs::rename(data, data + ".old");
  fs::rename(fresh, data);
  refused_pass();
  refused_pass();
  const auto records = hook->Records();
  size_t reopened = 0;
  for (const auto& r : records) {
    reopened += r.message ==
                "the data directory was removed or replaced: it is used again as its path leads";
  }
  EXPECT_EQ(reopened, 1u);
  EXPECT_EQ(said(), (std::vector<std::string>{data + "/instances", data + "/nodes",
                                              data + "/nodes"}));
  fs::remove(data + "/nodes");
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_EQ(said().size(), 3u);
  rec_->Log = log::Entry();  // not the logger that goes with this scope
}

TEST_F(DivozReconcilerTest, DryRunWritesFilesAndSendsNothing) {
  rec_->DryRun = true;
  Create(DivozJson("ns", "a", {Node("a-0", "n0")}));
  const json before = Get("ns", "a");
  ASSERT_TRUE(Pass("ns", "a"));
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_TRUE(fs::exists(Instance("ns", "a") + "/n0.yaml"));
  EXPECT_EQ(Get("ns", "a"), before);
}

TEST_F(DivozReconcilerTest, FailedWriteKeepsPreviousFileAndLinkAndFailsThePass) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0")}));
  ASSERT_TRUE(Pass("ns", "a"));
  const std::string file = Instance("ns", "a") + "/n0.yaml";
  const std::string old = ReadFile(file);
  SetNodes("ns", "a", {{{"actual", "a-0"}, {"fqdn", "n0"}, {"ip", "10.9.9.9"}}});
  Result<kube::runtime::ReconcileResult> r;
  {
    // No regular file may grow meanwhile: the new content cannot be written, as on a full disk.
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit zero = old_limit;
    zero.rlim_cur = 0;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &zero);
    r = Pass("ns", "a");
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("write " + file + ".tmp-"), std::string::npos) << r.error().What();
  EXPECT_EQ(ReadFile(file), old);
  EXPECT_EQ(fs::read_symlink(Link("n0")).string(), file);
  EXPECT_EQ(std::distance(fs::directory_iterator(Instance("ns", "a")), fs::directory_iterator()), 1)
      << "the failed write leaves no temporary file";
  // Once the disk has room again the next pass writes the new content.
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_NE(ReadFile(file).find("10.9.9.9"), std::string::npos);
}

TEST_F(DivozReconcilerTest, FetchAndUpdateFailuresGoBackToTheQueue) {
  Create(DivozJson("ns", "a", {Node("a-0", "n0")}));
  devserver::FaultRule conflict;
  conflict.method = "PUT";
  conflict.code = 409;
  server_->FailNext(conflict);
  auto r = Pass("ns", "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("unable to update Divoz \"ns/a\": "))
      << r.error().What();
  EXPECT_FALSE(fs::exists(Instance("ns", "a")));  // the later steps did not run

  server_->SetUnavailable(true);
  r = Pass("ns", "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("unable to fetch object: ")) << r.error().What();
}

TEST_F(DivozReconcilerTest, RequeueZeroAsksForNoFurtherPass) {
  rec_->Requeue = std::chrono::nanoseconds(0);
  Create(DivozJson("ns", "a", {}));
  auto r = Pass("ns", "a");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsZero());
  EXPECT_TRUE(fs::is_directory(Instance("ns", "a")));
}

TEST_F(DivozReconcilerTest, DuplicateFqdnKeepsTheLaterDocument) {
  Create(DivozJson("ns", "a", {Node("a-1", "dup"), Node("a-2", "dup")}));
  ASSERT_TRUE(Pass("ns", "a"));
  EXPECT_NE(ReadFile(Instance("ns", "a") + "/dup.yaml").find("a-2"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(Link("dup")).string(), Instance("ns", "a") + "/dup.yaml");
}

// FQDNs whose file names lie around the 255-byte limit of a directory entry, and names that
// cannot be a file of their own, in one object: every node whose "<fqdn>.yaml" fits gets
// its document and link, wherever it stands; the others fail the pass, every retry alike,
// with an error naming each, and what older versions wrote for them goes as orphans.
TEST_F(DivozReconcilerTest, NameLengthsAroundTheLimitAndRefusedNames) {
  json nodes = json::array();
  std::vector<std::string> fitting, refused = {"", ".", ".."};
  for (size_t len = 245; len <= 258; ++len) {
    const std::string fqdn = std::string(len - 5 - 2, 'a' + char(len - 245)) + ".x";
    (len <= 255 ? fitting : refused).push_back(fqdn);
  }
  int i = 0;
  auto add = [&](const std::string& fqdn) {
    nodes.push_back(Node("a-" + std::to_string(i++), fqdn));
  };
  add(refused[0]);
  for (size_t k = 0; k < fitting.size(); ++k) {
    add(fitting[k]);
    if (k + 1 < refused.size()) add(refused[k + 1]);  // a refused one between fitting ones
  }
  add("last.example");
  fitting.push_back("last.example");
  Create(DivozJson("ns", "a", nodes));
  // What an older version wrote for "..": the hidden "...yaml" and its link.
  ASSERT_TRUE(MakeDirs(Instance("ns", "a")));
  std::ofstream(Instance("ns", "a") + "/...yaml") << "old";
  fs::create_symlink(Instance("ns", "a") + "/...yaml", Link(".."));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = Pass("ns", "a");
    ASSERT_FALSE(r);
    const std::string what = r.error().What();
    for (const auto& fqdn : refused) {
      EXPECT_NE(what.find("invalid node fqdn \"" + fqdn + "\""), std::string::npos)
          << fqdn.size() << " in " << what;
    }
    std::set<std::string> want_docs, want_links;
    for (const auto& fqdn : fitting) {
      const std::string file = Instance("ns", "a") + "/" + fqdn + ".yaml";
      EXPECT_NE(ReadFile(file).find("fqdn: " + fqdn), std::string::npos) << fqdn.size();
      EXPECT_EQ(fs::read_symlink(Link(fqdn)).string(), file) << fqdn.size();
      want_docs.insert(fqdn + ".yaml");
    }
    std::set<std::string> docs, links;
    for (auto& e : fs::directory_iterator(Instance("ns", "a"))) docs.insert(e.path().filename());
    for (auto& e : fs::directory_iterator(rec_->DataDir + "/nodes"))
      links.insert(e.path().filename());
    EXPECT_EQ(docs, want_docs);  // no temporaries, nothing for a refused name
    EXPECT_EQ(links, want_docs);
  }
  // The finalizer went on before the files: the failure does not hold the object up.
  EXPECT_EQ(Get("ns", "a")["metadata"]["finalizers"], json::array({"orvel.corvane.io/trelvix"}));
}

// Steps run on objects the API would not carry: nothing outside the data directory, and
// nothing inside the instance directory of an unsafe object, is touched.
TEST(DivozReconcilerSteps, UnsafeNamesAreRefusedBeforeAnyPath) {
  InitOnce();
  struct Case {
    std::string ns, name, what;
  };
  const std::vector<Case> cases = {
      {"", "a", "namespace"},    {".", "a", "namespace"},
      {"..", "a", "namespace"},  {"x/..", "a", "namespace"},
      {"ns", "", "name"},        {"ns", "..", "name"},
      {"ns", "../../x", "name"}, {"ns", std::string("a\0b", 3), "name"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string data = dir.path() + "/data";
    ASSERT_TRUE(MakeDirs(data + "/instances/ns"));
    ASSERT_TRUE(MakeDirs(data + "/nodes"));
    std::ofstream(data + "/instances/ns/keep") << "x";
    std::ofstream(dir.path() + "/keep") << "x";
    DivozReconciler rec;
    rec.DataDir = data;
    rec.ControllerName = "trelvix";
    for (bool deleting : {false, true}) {
      Divoz d;
      d.SetNamespace(c.ns);
      d.SetName(c.name);
      if (deleting) d.SetDeletionTimestamp(kube::Time::Unix(1));
      auto nodes = DivozJson("ns", "a", {Node("a-0", "n0")});
      ASSERT_TRUE(d.GetInstance().UnmarshalJSON(nodes["instance"].dump()));
      divozStepData data_{.divoz = &d, .divozBefore = &d};
      for (auto step : {&DivozReconciler::stepUpsertFiles, &DivozReconciler::stepDeleteFiles,
                        &DivozReconciler::stepDeleteOrphanedFiles}) {
        auto st = (rec.*step)(data_);
        if (st) continue;  // the step does nothing in this state
        EXPECT_NE(st.error().What().find(c.what), std::string::npos) << st.error().What();
      }
    }
    EXPECT_TRUE(fs::exists(data + "/instances/ns/keep")) << c.ns << "|" << c.name;
    EXPECT_TRUE(fs::exists(dir.path() + "/keep")) << c.ns << "|" << c.name;
    EXPECT_TRUE(fs::is_empty(data + "/nodes")) << c.ns << "|" << c.name;
  }
}

TEST(DivozReconcilerSteps, FqdnThatLeavesItsDirectoryGetsNoFile) {
  InitOnce();
  for (const std::string& fqdn : std::vector<std::string>{"../../escape", std::string("a\0b", 3),
                                                          "x/y", "", ".", "..", "../"}) {
    TempDir dir;
    DivozReconciler rec;
    rec.DataDir = dir.path() + "/data";
    ASSERT_TRUE(MakeDirs(rec.DataDir + "/nodes"));
    Divoz d;
    d.SetNamespace("ns");
    d.SetName("a");
    auto obj = DivozJson("ns", "a", {Node("a-0", "first"), Node("a-1", fqdn), Node("a-2", "last")});
    ASSERT_TRUE(d.GetInstance().UnmarshalJSON(obj["instance"].dump()));
    divozStepData data{.divoz = &d, .divozBefore = &d};
    auto st = rec.stepUpsertFiles(data);
    ASSERT_TRUE(st) << st.error().What();
    // The bad node is kept for the end of the pass; the nodes around it get their files.
    ASSERT_EQ(data.refusedNodes.size(), 1u);
    EXPECT_TRUE(data.refusedNodes[0].starts_with("invalid node fqdn")) << data.refusedNodes[0];
    EXPECT_EQ(data.managedFiles,
              (std::vector<std::string>{rec.DataDir + "/instances/ns/a/first.yaml",
                                        rec.DataDir + "/instances/ns/a/last.yaml"}));
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_directory() ? 0 : 1;
    EXPECT_EQ(files, 4u);  // first.yaml, last.yaml and their links
  }
}

// An orphan that disappears between the listing and its removal (another writer, a rename)
// counts as removed. Here the nodes directory is the instance directory, so that removing
// the orphan's link takes the orphan with it: a bind mount, since a link there is refused,
// made in a child with a mount namespace of its own.
TEST(DivozReconcilerSteps, OrphanGoneMeanwhileCountsAsRemoved) {
  InitOnce();
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string instance = data + "/instances/ns/a";
  ASSERT_TRUE(MakeDirs(instance));
  ASSERT_TRUE(MakeDirs(data + "/nodes"));
  std::ofstream(instance + "/orphan.yaml") << "x";
  std::ofstream(instance + "/orphan.yaml.tmp-0123456789abcdef") << "x";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(instance.c_str(), (data + "/nodes").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    DivozReconciler rec;
    rec.DataDir = data;
    Divoz d;
    d.SetNamespace("ns");
    d.SetName("a");
    divozStepData step{.divoz = &d, .divozBefore = &d};
    auto st = rec.stepDeleteOrphanedFiles(step);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().What().c_str());
      ::_exit(1);
    }
    ::_exit(fs::is_empty(instance) ? 0 : 2);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "a bind mount in a mount namespace of its own needs CAP_SYS_ADMIN";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the step failed, 2: an orphan stayed";
  EXPECT_TRUE(fs::is_empty(instance));
}

TEST(DivozReconcilerSteps, RelativeDataDirLinksResolveToTheDocument) {
  InitOnce();
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  DivozReconciler rec;
  rec.DataDir = "./rel//data/";
  ASSERT_TRUE(MakeDirs("rel/data/nodes"));
  Divoz d;
  d.SetNamespace("ns");
  d.SetName("a");
  auto obj = DivozJson("ns", "a", {Node("a-0", "n0")});
  ASSERT_TRUE(d.GetInstance().UnmarshalJSON(obj["instance"].dump()));
  divozStepData data{.divoz = &d, .divozBefore = &d};
  auto st = rec.stepUpsertFiles(data);
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_EQ(data.managedFiles, std::vector<std::string>{"rel/data/instances/ns/a/n0.yaml"});
  const fs::path link = fs::path(dir.path()) / "rel/data/nodes/n0.yaml";
  EXPECT_EQ(fs::read_symlink(link).string(), "../instances/ns/a/n0.yaml");
  EXPECT_TRUE(fs::equivalent(link, fs::path(dir.path()) / "rel/data/instances/ns/a/n0.yaml"));
}

}  // namespace
}  // namespace trelvix::controllers::orvel
