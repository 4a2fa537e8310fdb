// The trelvix binary against the development API server, objects applied with kubectl.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "devserver/server.h"
#include "devserver/yaml_json.h"
#include "platform/base/nlohmann_json.h"
#include "test/e2e/process.h"

namespace trelvix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSource = TRELVIX_SOURCE_DIR;
const std::string kFinalizer = "orvel.corvane.io/trelvix";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Every file and link below root: content, or "-> target" with root written as "<data>".
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      std::string target = fs::read_symlink(e.path()).string();
      if (target.starts_with(root.string()))
        target = "<data>" + target.substr(root.string().size());
      out[rel] = "-> " + target;
    } else if (e.is_regular_file()) {
      out[rel] = ReadFile(e.path());
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    }
  }
  return out;
}

size_t CountLinks(const fs::path& nodes) {
  size_t n = 0;
  if (fs::exists(nodes)) {
    for (const auto& e : fs::directory_iterator(nodes)) n += e.is_symlink() ? 1 : 0;
  }
  return n;
}

// A port that is taken for as long as the value lives.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ControllerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"/usr/bin/kubectl", "/usr/local/bin/kubectl"}) {
      if (::access(k, X_OK) == 0) kubectl_ = k;
    }
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not installed";
    char tmpl[] = "/tmp/trelvix-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    devserver::ServerOptions o;
    o.crd_files = {kSource + "/deploy/crd-divoz.yaml"};
    o.bookmark_interval = 500ms;
    server_ = std::make_unique<devserver::DevServer>(o);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().What();
    kubeconfig_ = (dir_ / "kubeconfig").string();
    ASSERT_TRUE(server_->WriteKubeconfig(kubeconfig_));
  }

  void TearDown() override {
    controllers_.clear();
    if (server_) server_->Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  Env BaseEnv() const { return {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}}; }

  Finished Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), kubectl_);
    Env env = BaseEnv();
    env["KUBECONFIG"] = kubeconfig_;
    return RunCommand(args, env);
  }
  void KubectlOk(std::vector<std::string> args) {
    auto r = Kubectl(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  json GetDivoz(const std::string& name) {
    auto r = Kubectl({"get", "divoz", name, "-o", "json"});
    return r.status == 0 ? json::parse(r.output, nullptr, false) : json();
  }
  void Patch(const std::string& name, const json& patch) {
    KubectlOk({"patch", "divoz", name, "--type", "merge", "-p", patch.dump()});
  }

  // With an empty `requeue` no --requeue is given; `env` joins the base environment.
  Child& StartController(const fs::path& data, std::vector<std::string> extra = {},
                         const std::string& requeue = "2s", const Env& env = {}) {
    std::vector<std::string> argv = {
        TRELVIX_BINARY, "--kubeconfig",      kubeconfig_,   "--output-data-dir",
        data.string(),  "--metrics-address", "127.0.0.1:0", "--health-address",
        "127.0.0.1:0",  "--log-level",       "debug",       "--log-format",
        "json"};
    if (!requeue.empty()) argv.insert(argv.end(), {"--requeue", requeue});
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string log =
        (dir_ / ("trelvix-" + std::to_string(controllers_.size()) + ".log")).string();
    Env all = BaseEnv();
    for (const auto& [k, v] : env) all[k] = v;
    controllers_.push_back(std::make_unique<Child>(argv, all, log));
    return *controllers_.back();
  }

  // The controller's binary where `user` can run it: a copy in the test's directory, which
  // the user is let search, since the build tree may lie below a directory the user cannot
  // enter (a clone in root's home of mode 700). The shared libraries it loads from outside the
  // system's directories (a build of shared libraries) are copied beside it, and `env` gets
  // the LD_LIBRARY_PATH that finds them. Empty, with `why` set, when this machine does not let
  // the user run it there either.
  std::string BinaryFor(const User& user, Env& env, std::string& why) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path bin = dir_ / "bin";
    const fs::path copy = bin / "trelvix";
    const auto public_exec = fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
    const fs::path libs = bin / "lib";
    if (!fs::exists(copy)) {
      fs::create_directory(bin);
      fs::copy_file(TRELVIX_BINARY, copy);
      fs::permissions(copy, public_exec);
      // "name => /path (address)" for each library the loader finds.
      auto ldd = RunCommand({"/usr/bin/ldd", TRELVIX_BINARY}, BaseEnv());
      std::istringstream lines(ldd.output);
      for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" => /");
        if (arrow == std::string::npos) continue;
        const std::string path = line.substr(arrow + 4, line.find(" (", arrow) - arrow - 4);
        if (path.starts_with("/lib/") || path.starts_with("/lib64/") ||
            path.starts_with("/usr/lib/")) {
          continue;
        }
        fs::create_directories(libs);
        fs::permissions(libs, public_exec);
        const fs::path lib = libs / fs::path(path).filename();
        fs::copy_file(path, lib);
        fs::permissions(lib, public_exec);
      }
    }
    if (fs::exists(libs)) env["LD_LIBRARY_PATH"] = libs.string();
    why = CannotRun(user, copy.string());
    return why.empty() ? copy.string() : "";
  }
  // The JSON log lines with this message.
  static std::vector<json> LogLines(const Child& c, const std::string& msg) {
    std::vector<json> out;
    std::istringstream in(c.Log());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  // The first JSON log line with this message.
  static json LogLine(const Child& c, const std::string& msg) {
    auto lines = LogLines(c, msg);
    return lines.empty() ? json() : lines.front();
  }
  // The failed passes and the back-off retries so far, as the reference Prometheus parser
  // reads the controller's /metrics: {"errors": n, "retries": n}; null before it serves.
  json FailedPasses(const Child& c) {
    json listening = LogLine(c, "probe servers listening");
    if (!listening.is_object()) return json();
    const std::string url = "http://127.0.0.1:" +
                            std::to_string(listening["metrics-port"].get<int>()) + "/metrics";
    auto r = RunCommand(
        {"/bin/sh", "-c",
         "/usr/bin/curl -sS " + url +
             " | /usr/bin/python3 -c 'import json, sys\n"
             "from prometheus_client.parser import text_string_to_metric_families as p\n"
             "names = {\"controller_runtime_reconcile_errors_total\": \"errors\",\n"
             "         \"workqueue_retries_total\": \"retries\"}\n"
             "out = dict.fromkeys(names.values(), 0)\n"
             "for f in p(sys.stdin.read()):\n"
             "  for s in f.samples:\n"
             "    if s.name in names: out[names[s.name]] += s.value\n"
             "print(json.dumps(out))'"},
        BaseEnv());
    json out = json::parse(r.output, nullptr, false);
    return out.is_object() ? out : json();
  }

  fs::path dir_;
  std::string kubectl_;
  std::string kubeconfig_;
  std::unique_ptr<devserver::DevServer> server_;
  std::vector<std::unique_ptr<Child>> controllers_;
};

// The example node documents, as committed under testdata/ and checked by reading.
const std::map<std::string, std::string> kExampleOwners = {
    {"db-0.yaml", "inst-a"},
    {"db-0.shop.default.svc.yaml", "shop"},
    {"web-0.shop.default.svc.yaml", "shop"},
    {"web-1.shop.default.svc.yaml", "shop"},
};

TEST_F(ControllerE2E, ExamplesGiveTheirDocumentsLinksFinalizerAndProbes) {
  const fs::path data = dir_ / "data";
  Child& c = StartController(data);
  KubectlOk({"apply", "-f", kSource + "/examples"});
  ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") == kExampleOwners.size(); }))
      << c.Log();
  for (const auto& [file, owner] : kExampleOwners) {
    const fs::path doc = data / "instances" / "default" / owner / file;
    EXPECT_EQ(ReadFile(doc), ReadFile(kSource + "/test/e2e/testdata/" + file)) << file;
    EXPECT_EQ(fs::read_symlink(data / "nodes" / file), doc) << file;
  }
  EXPECT_FALSE(
      fs::exists(data / "instances/default/shop/db-1.shop.default.svc.yaml"));  // no actual
  for (const char* name : {"inst-a", "shop"}) {
    ASSERT_TRUE(Eventually(
        [&] { return GetDivoz(name)["metadata"]["finalizers"] == json::array({kFinalizer}); }));
  }

  json listening = LogLine(c, "probe servers listening");
  ASSERT_TRUE(listening.is_object()) << c.Log();
  // At info level, so that a newcomer sees where /metrics is.
  EXPECT_EQ(listening["level"], "info");
  EXPECT_EQ(listening["metrics-address"],
            "127.0.0.1:" + std::to_string(listening["metrics-port"].get<int>()));
  const std::string health =
      "http://127.0.0.1:" + std::to_string(listening["health-port"].get<int>());
  const std::string metrics =
      "http://127.0.0.1:" + std::to_string(listening["metrics-port"].get<int>());
  auto ready =
      RunCommand({"/usr/bin/curl", "-sS", "-w", " %{http_code}", health + "/readyz"}, BaseEnv());
  EXPECT_EQ(ready.output, "ok 200");
  // The metrics page must be readable by the reference Prometheus parser.
  auto parsed = RunCommand(
      {"/bin/sh", "-c",
       "/usr/bin/curl -sS " + metrics +
           "/metrics | /usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
           "text_string_to_metric_families as p; print(sorted(f.name for f in "
           "p(sys.stdin.read())))'"},
      BaseEnv());
  EXPECT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_NE(parsed.output.find("controller_runtime_reconcile"), std::string::npos) << parsed.output;

  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
  EXPECT_NE(c.Log().find("stopping trelvix..."), std::string::npos);
}

TEST_F(ControllerE2E, ChangesActualLossAndDeletionFollowTheObject) {
  const fs::path data = dir_ / "data";
  Child& c = StartController(data);
  KubectlOk({"apply", "-f", kSource + "/examples/divoz-inst-a.yaml"});
  const fs::path doc = data / "instances/default/inst-a/db-0.yaml";
  const fs::path link = data / "nodes/db-0.yaml";
  ASSERT_TRUE(Eventually([&] { return fs::exists(doc); })) << c.Log();

  json clusters = GetDivoz("inst-a")["instance"]["clusters"];
  clusters[0]["nodes"][0]["ip"] = "10.0.0.99";
  Patch("inst-a", {{"instance", {{"clusters", clusters}}}});
  ASSERT_TRUE(Eventually([&] { return ReadFile(doc).find("ip: 10.0.0.99") != std::string::npos; }))
      << c.Log();

  clusters[0]["nodes"][0]["actual"] = "";
  Patch("inst-a", {{"instance", {{"clusters", clusters}}}});
  ASSERT_TRUE(Eventually([&] { return !fs::exists(doc) && !fs::is_symlink(link); })) << c.Log();
  EXPECT_TRUE(fs::is_directory(doc.parent_path()));

  clusters[0]["nodes"][0]["actual"] = "inst-a-db-0";
  Patch("inst-a", {{"instance", {{"clusters", clusters}}}});
  ASSERT_TRUE(Eventually([&] { return fs::is_symlink(link); })) << c.Log();

  KubectlOk({"delete", "divoz", "inst-a", "--wait=false"});
  ASSERT_TRUE(Eventually([&] { return !fs::exists(doc.parent_path()) && !fs::is_symlink(link); }))
      << c.Log();
  ASSERT_TRUE(Eventually([&] {
    return Kubectl({"get", "divoz", "inst-a"}).output.find("NotFound") != std::string::npos;
  }));
  EXPECT_TRUE(fs::is_directory(data / "instances/default"));
}

// A Python check, so that the node documents are read by an independent YAML reader and the
// expected texts by an independent JSON reader. argv[1] names a JSON file mapping each
// document to the JSON text of the value its node carries in raw "r", flags "f" and settings
// "s" (as {"nested": [value]}). Prints one line per mismatch.
constexpr char kCheckTexts[] = R"(
import json, sys, yaml
cases = json.load(open(sys.argv[1], encoding="utf-8"))
bad = 0
for path, text in sorted(cases.items()):
    want = json.loads(text)
    doc = yaml.safe_load(open(path, encoding="utf-8"))
    node = doc["orvel::v1::node"]
    got = {"raw": doc.get("r"), "flags": node["flags"].get("f"), "settings": node["settings"].get("s")}
    for key, value in (("raw", want), ("flags", want), ("settings", {"nested": [want]})):
        if got[key] != value:
            bad += 1
            print("%s %s: got %r, want %r" % (path, key, str(got[key])[:80], str(value)[:80]))
print("checked %d documents, %d mismatches" % (len(cases), bad))
sys.exit(1 if bad else 0)
)";

// Every text the API server takes in a raw JSON value reaches the node documents unchanged.
TEST_F(ControllerE2E, TextsOfRawFlagAndSettingValuesReachTheDocuments) {
  std::string long_text;
  for (int i = 0; i < 25000; ++i) long_text += "\u00e9\u65e5\u672c ";
  // The values as JSON source, escapes and all, as a user would write them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"accent", R"("é")"},
      {"cjk", R"("日本")"},
      {"surrogate-pair", R"("\ud83d\ude00 and 😀")"},
      {"replacement", R"("\ufffd�")"},
      {"separators", R"("a\u2028b\u2029c")"},
      {"controls", R"("tab\tnl\ncr\rnul\u0000bell\u0007esc\u001bdel\u007f")"},
      {"quotes", R"("\"quoted\" 'single' \\ back: # not a comment")"},
      {"long", "\"" + long_text + "\""},
  };
  std::string list = R"({"apiVersion": "v1", "kind": "List", "items": [)";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "text-" + cases[i].first;
    const std::string& v = cases[i].second;
    if (i > 0) list += ",";
    list += R"({"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz", "metadata": {"name": ")" +
            name + R"(", "namespace": "default"}, "instance": {"actual": ")" + name +
            R"(", "clusters": [{"name": "c", "actual": ")" + name +
            R"(-c", "nodes": [{"actual": ")" + name + R"(-0", "fqdn": ")" + name +
            R"(-0", "ip": "10.0.0.1", "raw": {"r": )" + v + R"(}, "flags": {"f": )" + v +
            R"(}, "settings": {"s": {"nested": [)" + v + "]}}}]}]}}";
  }
  list += "]}";
  ASSERT_FALSE(json::parse(list, nullptr, false).is_discarded());
  const fs::path objects = dir_ / "texts.json";
  std::ofstream(objects) << list;

  const fs::path data = dir_ / "data";
  Child& c = StartController(data);
  KubectlOk({"create", "-f", objects.string()});
  ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") == cases.size(); }, 30s))
      << c.Log();
  for (const auto& [suffix, v] : cases) {
    const std::string name = "text-" + suffix;
    ASSERT_TRUE(Eventually(
        [&] { return GetDivoz(name)["metadata"]["finalizers"] == json::array({kFinalizer}); }))
        << name << "\n"
        << c.Log();
  }
  EXPECT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();

  std::string check = "{";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "text-" + cases[i].first;
    const fs::path doc = data / "instances/default" / name / (name + "-0.yaml");
    check += (i > 0 ? "," : "") + json(doc.string()).dump() + ":" + json(cases[i].second).dump();
  }
  check += "}";
  const fs::path check_file = dir_ / "check.json";
  std::ofstream(check_file) << check;
  auto checked = RunCommand({"/usr/bin/python3", "-c", kCheckTexts, check_file.string()}, BaseEnv());
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("checked 8 documents, 0 mismatches"), std::string::npos)
      << checked.output;
}

// An edit that the API server takes but the controller cannot decode loses no files; the
// deletion that follows still removes them and releases the object.
TEST_F(ControllerE2E, UndecodableEditKeepsTheFilesAndItsDeletionReleasesTheObject) {
  const fs::path data = dir_ / "data";
  Child& c = StartController(data, {"--log-level", "trace"});
  KubectlOk({"apply", "-f", kSource + "/examples/divoz-inst-a.yaml"});
  const fs::path doc = data / "instances/default/inst-a/db-0.yaml";
  const fs::path link = data / "nodes/db-0.yaml";
  ASSERT_TRUE(Eventually([&] {
    return fs::is_symlink(link) &&
           GetDivoz("inst-a")["metadata"]["finalizers"] == json::array({kFinalizer});
  })) << c.Log();
  const std::string before = ReadFile(doc);

  // Nested deeper than the decoder goes: the API server keeps it as it is.
  std::string deep = std::string(1100, '[') + "1" + std::string(1100, ']');
  json clusters = GetDivoz("inst-a")["instance"]["clusters"];
  clusters[0]["nodes"][0]["raw"]["deep"] = json::parse(deep);
  Patch("inst-a", {{"instance", {{"clusters", clusters}}}});
  const std::string edited = GetDivoz("inst-a")["metadata"]["resourceVersion"];
  ASSERT_TRUE(Eventually([&] {
    return !LogLines(c, "object does not decode, its files are kept").empty();
  })) << c.Log();
  auto reported = LogLines(c, "object does not decode");
  ASSERT_EQ(reported.size(), 1u) << c.Log();
  EXPECT_EQ(reported[0]["object"], "default/inst-a");
  EXPECT_EQ(reported[0]["resourceVersion"], edited);
  EXPECT_EQ(reported[0]["level"], "error");
  EXPECT_EQ(ReadFile(doc), before);
  EXPECT_TRUE(fs::is_symlink(link));

  // A new version is reported again; each version once only.
  KubectlOk({"label", "divoz", "inst-a", "edit=2"});
  const std::string relabelled = GetDivoz("inst-a")["metadata"]["resourceVersion"];
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : LogLines(c, "object does not decode"))
      if (l["resourceVersion"] == relabelled) return true;
    return false;
  })) << c.Log();
  EXPECT_EQ(ReadFile(doc), before);

  KubectlOk({"delete", "divoz", "inst-a", "--wait=false"});
  auto waited = Kubectl({"wait", "--for=delete", "divoz/inst-a", "--timeout=60s"});
  EXPECT_EQ(waited.status, 0) << waited.output << c.Log();
  EXPECT_FALSE(fs::exists(doc.parent_path()));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(data / "instances/default"));
  std::map<std::string, int> per_version;
  for (const auto& l : LogLines(c, "object does not decode")) {
    per_version[l["resourceVersion"].get<std::string>()]++;
  }
  for (const auto& [rv, n] : per_version) EXPECT_EQ(n, 1) << "resourceVersion " << rv;
  EXPECT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();
}

TEST_F(ControllerE2E, DryRunWritesFilesAndSendsNothing) {
  const fs::path data = dir_ / "data";
  Child& c = StartController(data, {"--dry-run"});
  KubectlOk({"apply", "-f", kSource + "/examples/divoz-inst-a.yaml"});
  ASSERT_TRUE(Eventually([&] { return fs::is_symlink(data / "nodes/db-0.yaml"); })) << c.Log();
  // A second pass (requeue 2s) logs the same change again and still sends nothing.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = c.Log();
        return log.find("update resource") != log.rfind("update resource");
      },
      10s))
      << c.Log();
  EXPECT_FALSE(GetDivoz("inst-a")["metadata"].contains("finalizers"));
  for (const auto& r : server_->Requests()) EXPECT_NE(r.method, "PUT") << r.path;
  // Deleted while the finalizer was never sent: the server removes it at once; files stay.
  KubectlOk({"delete", "divoz", "inst-a", "--wait=false"});
  ASSERT_TRUE(Eventually([&] { return Kubectl({"get", "divoz", "inst-a"}).status != 0; }));
  EXPECT_TRUE(fs::exists(data / "instances/default/inst-a/db-0.yaml"));
}

// Whatever happens to the connection, the files end as a fresh run over the same objects
// would write them.
TEST_F(ControllerE2E, DisturbancesEndLikeAnUndisturbedRun) {
  struct Case {
    std::string name;
    std::function<void(devserver::DevServer&)> disturb;
  };
  const std::vector<Case> cases = {
      {"restart",
       [](devserver::DevServer& s) {
         s.Stop();
         std::this_thread::sleep_for(300ms);
         ASSERT_TRUE(s.Start());
       }},
      {"cut mid-event", [](devserver::DevServer& s) { s.CutNextWatchEvents(); }},
      {"dropped watches", [](devserver::DevServer& s) { s.DropWatches(); }},
  };
  KubectlOk({"apply", "-f", kSource + "/examples/divoz-shop.yaml"});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path data = dir_ / ("data-" + std::to_string(i));
    Child& c = StartController(data);
    ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") == 3; })) << c.Log();

    cases[i].disturb(*server_);
    const std::string ip = "10.1.0." + std::to_string(50 + i);
    json clusters = GetDivoz("shop")["instance"]["clusters"];
    clusters[0]["nodes"][0]["ip"] = ip;
    clusters[1]["nodes"][1]["actual"] = "shop-db-1";  // the unplaced node gets placed
    clusters[1]["nodes"][0]["actual"] = "";           // and the primary loses its place
    Patch("shop", {{"instance", {{"clusters", clusters}}}});
    const fs::path web0 = data / "instances/default/shop/web-0.shop.default.svc.yaml";
    ASSERT_TRUE(Eventually(
        [&] {
          return ReadFile(web0).find("ip: " + ip) != std::string::npos &&
                 !fs::exists(data / "nodes/db-0.shop.default.svc.yaml") &&
                 fs::is_symlink(data / "nodes/db-1.shop.default.svc.yaml");
        },
        30s))
        << c.Log();
    EXPECT_EQ(c.Stop(SIGTERM), 0);

    const fs::path fresh = dir_ / ("fresh-" + std::to_string(i));
    Child& f = StartController(fresh, {"--dry-run"});
    ASSERT_TRUE(Eventually([&] { return CountLinks(fresh / "nodes") == 3; })) << f.Log();
    EXPECT_EQ(f.Stop(SIGTERM), 0);
    auto got = Tree(data);
    auto want = Tree(fresh);
    EXPECT_EQ(got, want);
  }
}

// A terminate signal in the middle of the first pass over the objects (each object's pass
// slowed by the server): the process ends with 0, every document it left is whole, and the
// next start completes the pass and leaves no temporary behind.
TEST_F(ControllerE2E, TerminateMidPassLeavesWholeDocumentsThatTheNextStartCompletes) {
  constexpr int kObjects = 6;
  constexpr int kNodes = 2;
  const fs::path objects = dir_ / "objects.yaml";
  {
    std::ofstream out(objects);
    for (int i = 0; i < kObjects; ++i) {
      out << "---\napiVersion: orvel.corvane.io/v1\nkind: Divoz\nmetadata:\n  name: o" << i
          << "\n  namespace: default\ninstance:\n  actual: o" << i
          << "\n  clusters:\n    - name: c\n      actual: o" << i << "-c\n      nodes:\n";
      for (int n = 0; n < kNodes; ++n) {
        out << "        - actual: o" << i << "-" << n << "\n          fqdn: o" << i << "-" << n
            << ".example\n          ip: 10.0." << i << "." << n << "\n          ready: true\n";
      }
    }
  }
  KubectlOk({"apply", "-f", objects.string()});
  const fs::path data = dir_ / "data";
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (e.path().filename().string().find(".tmp") != std::string::npos) {
        found.push_back(e.path().string());
      }
    }
    return found;
  };

  server_->SetResponseDelay(100ms);
  Child& cut = StartController(data, {}, "");
  ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") >= 1; })) << cut.Log();
  EXPECT_EQ(cut.Stop(SIGTERM), 0) << cut.Log();
  std::map<std::string, std::string> left;
  for (const auto& [path, content] : Tree(data)) {
    if (path.ends_with(".yaml") && path.starts_with("instances/")) left[path] = content;
  }
  std::cout << left.size() << " of " << kObjects * kNodes << " documents at the stop, temporaries "
            << testing::PrintToString(temporaries()) << "\n";

  server_->ClearFaults();
  Child& next = StartController(data, {}, "");
  ASSERT_TRUE(Eventually([&] {
    return CountLinks(data / "nodes") == kObjects * kNodes && temporaries().empty();
  })) << next.Log();
  EXPECT_EQ(next.Stop(SIGTERM), 0) << next.Log();
  const auto done = Tree(data);
  for (const auto& [path, content] : left) {
    ASSERT_TRUE(done.contains(path)) << path;
    EXPECT_EQ(content, done.at(path)) << path << " was not whole at the stop";
  }
  for (const auto& [path, content] : done) {
    if (!path.ends_with(".yaml") || !path.starts_with("instances/")) continue;
    const std::string name = fs::path(path).stem().string();
    EXPECT_NE(content.find("fqdn: " + name), std::string::npos) << path << ":\n" << content;
  }
}

// A requeue period that is not a duration reads as zero: a pass asks for no further call, and
// one warning names the value and says that the periodic pass is off.
TEST_F(ControllerE2E, UnreadableRequeueTurnsThePeriodicPassOffWithAWarning) {
  KubectlOk({"apply", "-f", kSource + "/examples/divoz-inst-a.yaml"});
  const std::string file = (dir_ / "trelvix.yaml").string();
  std::ofstream(file) << "requeue: bad\n";
  struct Case {
    std::string name;
    Env env;
  };
  const std::vector<Case> cases = {
      {"environment", {{"REQUEUE", "bad"}}},
      {"configuration file", {{"CONFIG", file}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path data = dir_ / ("data-" + std::to_string(i));
    Child& c = StartController(data, {}, "", cases[i].env);
    json listening;
    ASSERT_TRUE(Eventually([&] {
      listening = LogLine(c, "probe servers listening");
      return listening.is_object();
    })) << c.Log();
    const std::string metrics =
        "http://127.0.0.1:" + std::to_string(listening["metrics-port"].get<int>()) + "/metrics";
    // The outcomes of the passes, as the reference Prometheus parser reads them.
    json counts;
    auto passes = [&] {
      auto r = RunCommand(
          {"/bin/sh", "-c",
           "/usr/bin/curl -sS " + metrics +
               " | /usr/bin/python3 -c 'import json, sys\n"
               "from prometheus_client.parser import text_string_to_metric_families as p\n"
               "print(json.dumps({s.labels[\"result\"]: s.value\n"
               "  for f in p(sys.stdin.read()) if f.name == \"controller_runtime_reconcile\"\n"
               "  for s in f.samples if s.name.endswith(\"_total\")}))'"},
          BaseEnv());
      counts = json::parse(r.output, nullptr, false);
      return counts.is_object() &&
             counts.value("requeue_after", 0.0) + counts.value("success", 0.0) >= 1;
    };
    ASSERT_TRUE(Eventually(passes)) << counts.dump() << c.Log();
    EXPECT_GE(counts.value("success", 0.0), 1.0) << counts.dump();
    EXPECT_EQ(counts.value("requeue_after", 0.0), 0.0) << "a pass that asks to be called again";
    auto warnings = LogLines(c, "requeue is not a duration, the periodic pass is off");
    ASSERT_EQ(warnings.size(), 1u) << c.Log();
    EXPECT_EQ(warnings[0]["level"], "warning");
    EXPECT_EQ(warnings[0]["requeue"], "bad");
    EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
  }
}

// The list requests for Divoz objects the server has answered.
size_t DivozLists(const devserver::DevServer& server) {
  size_t n = 0;
  for (const auto& r : server.Requests()) {
    n += r.method == "GET" && r.path.ends_with("/divozes") &&
         r.query.find("watch=") == std::string::npos;
  }
  return n;
}

const std::string kMissingCrdLine =
    "the API server does not serve divozes (orvel.corvane.io/v1): the "
    "CustomResourceDefinition divozes.orvel.corvane.io is not installed or does not serve v1; "
    "install it with kubectl apply -f deploy/crd-divoz.yaml. Retrying until it is served";

// The Divoz CRD with its one version renamed v2: installed, but not serving v1.
std::string WriteV2OnlyCrd(const fs::path& dir) {
  std::string crd = ReadFile(kSource + "/deploy/crd-divoz.yaml");
  const std::string v1 = "\n    - name: v1\n";
  const auto at = crd.find(v1);
  EXPECT_NE(at, std::string::npos) << "deploy/crd-divoz.yaml no longer names v1 that way";
  if (at != std::string::npos) crd.replace(at, v1.size(), "\n    - name: v2\n");
  const std::string path = (dir / "crd-divoz-v2.yaml").string();
  std::ofstream(path, std::ios::binary) << crd;
  return path;
}

// The error lines of a controller's log.
std::vector<json> ErrorLines(const Child& c) {
  std::vector<json> out;
  std::istringstream in(c.Log());
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("level", "") == "error") out.push_back(std::move(j));
  }
  return out;
}

// What the server serves instead of Divoz v1.
struct NoDivozV1 {
  std::string name;
  bool v2_only;  // the CRD serves only v2; else there is no CRD at all
};
void PrintTo(const NoDivozV1& c, std::ostream* os) { *os << c.name; }

class MissingCrdE2E : public ControllerE2E, public ::testing::WithParamInterface<NoDivozV1> {
 protected:
  // A new server on the same address, serving what the case says.
  void RestartWithoutDivozV1() {
    const int port = server_->Port();
    server_->Stop();
    devserver::ServerOptions o;
    o.port = port;
    o.bookmark_interval = 500ms;
    if (GetParam().v2_only) o.crd_files = {WriteV2OnlyCrd(dir_)};
    server_ = std::make_unique<devserver::DevServer>(o);
    ASSERT_TRUE(server_->Start());
    ASSERT_EQ(server_->store().FindType("orvel.corvane.io", "v1", "divozes"), nullptr);
    ASSERT_EQ(server_->store().FindType("orvel.corvane.io", "v2", "divozes") != nullptr,
              GetParam().v2_only);
  }
};

// Without the CRD, or with one that serves only another version, the controller says what
// is missing and how to install it, once for several failed lists, and is not ready; once
// the server serves the kind it proceeds. The development server takes CRDs only at its
// start, so the CRD comes with a new server on the same address.
TEST_P(MissingCrdE2E, MissingCrdIsNamedUntilItIsServedThenDocumentsAreWritten) {
  RestartWithoutDivozV1();
  devserver::ServerOptions bare;
  bare.port = server_->Port();
  bare.bookmark_interval = 500ms;

  const fs::path data = dir_ / "data";
  Child& c = StartController(data);
  // The fourth list comes after the third failure was logged: three failures, one line.
  ASSERT_TRUE(Eventually([&] { return DivozLists(*server_) >= 4; })) << c.Log();
  for (const auto& r : server_->Requests()) {
    if (r.path.ends_with("/divozes")) {
      EXPECT_EQ(r.status, 404) << r.path << "?" << r.query;
    }
  }
  const std::vector<json> reported = ErrorLines(c);
  ASSERT_EQ(reported.size(), 1u) << c.Log();
  EXPECT_EQ(reported[0]["msg"], kMissingCrdLine);
  EXPECT_EQ(reported[0]["resource"], "divozes.orvel.corvane.io");
  EXPECT_EQ(reported[0]["error"], "the server could not find the requested resource");

  json listening = LogLine(c, "probe servers listening");
  ASSERT_TRUE(listening.is_object()) << c.Log();
  const std::string readyz =
      "http://127.0.0.1:" + std::to_string(listening["health-port"].get<int>()) + "/readyz";
  auto curl = [&] {
    return RunCommand({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", readyz},
                      BaseEnv());
  };
  EXPECT_EQ(curl().output, "500");

  server_->Stop();
  devserver::ServerOptions with_crd = bare;
  with_crd.crd_files = {kSource + "/deploy/crd-divoz.yaml"};
  server_ = std::make_unique<devserver::DevServer>(with_crd);
  ASSERT_TRUE(server_->Start());
  KubectlOk({"apply", "-f", kSource + "/examples"});
  ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") == kExampleOwners.size(); }, 60s))
      << c.Log();
  for (const auto& [file, owner] : kExampleOwners) {
    EXPECT_EQ(ReadFile(data / "instances" / "default" / owner / file),
              ReadFile(kSource + "/test/e2e/testdata/" + file))
        << file;
  }
  EXPECT_EQ(curl().output, "200");
  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
}

// Synced, then the server is started again without Divoz v1: the watch that follows is not
// found and a list follows it, which names the CRD at once; the controller stays ready on
// what it has. When the CRD is back (with the same objects) it takes them up again without
// a restart: a deletion is released and its documents go.
TEST_P(MissingCrdE2E, CrdGoneAfterSyncIsNamedAtOnceAndItsObjectsTakenUpWhenBack) {
  // The objects outlive the servers in a state file.
  devserver::ServerOptions with_crd;
  with_crd.port = server_->Port();
  with_crd.bookmark_interval = 500ms;
  with_crd.crd_files = {kSource + "/deploy/crd-divoz.yaml"};
  with_crd.state_file = (dir_ / "state.json").string();
  server_->Stop();
  server_ = std::make_unique<devserver::DevServer>(with_crd);
  ASSERT_TRUE(server_->Start());
  KubectlOk({"apply", "-f", kSource + "/examples"});
  const fs::path data = dir_ / "data";
  Child& c = StartController(data);
  ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") == kExampleOwners.size(); }))
      << c.Log();
  for (const char* name : {"inst-a", "shop"}) {
    ASSERT_TRUE(Eventually(
        [&] { return GetDivoz(name)["metadata"]["finalizers"] == json::array({kFinalizer}); }));
  }

  RestartWithoutDivozV1();
  auto named = [&] {
    size_t n = 0;
    for (const auto& e : ErrorLines(c)) n += e["msg"] == kMissingCrdLine;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return named() > 0; })) << c.Log();
  // What the new server saw of Divoz: first the watch, not found, then lists.
  std::vector<std::string> seen;
  for (const auto& r : server_->Requests()) {
    if (!r.path.ends_with("/divozes")) continue;
    const bool watch = r.query.find("watch=") != std::string::npos;
    seen.push_back(std::string(watch ? "watch " : "list ") + std::to_string(r.status));
  }
  ASSERT_GE(seen.size(), 2u) << c.Log();
  EXPECT_EQ(seen[0], "watch 404");
  EXPECT_EQ(seen[1], "list 404");
  // The stream cut by the restart is an error of its own (and so is a watch sent while no
  // server listened); the watch not found is not: the line that names the CRD says it.
  for (const auto& e : ErrorLines(c)) {
    EXPECT_FALSE(e["msg"] == "failed to watch" &&
                 e["error"] == "the server could not find the requested resource")
        << c.Log();
  }
  EXPECT_EQ(named(), 1u) << c.Log();

  json listening = LogLine(c, "probe servers listening");
  ASSERT_TRUE(listening.is_object()) << c.Log();
  const std::string readyz =
      "http://127.0.0.1:" + std::to_string(listening["health-port"].get<int>()) + "/readyz";
  auto ready = RunCommand({"/usr/bin/curl", "-sS", "-w", " %{http_code}", readyz}, BaseEnv());
  EXPECT_EQ(ready.output, "ok 200") << "ready since the first list";

  server_->Stop();
  server_ = std::make_unique<devserver::DevServer>(with_crd);
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(Eventually([&] { return LogLines(c, "listed objects").size() >= 2; }, 60s))
      << c.Log();
  auto deleted = Kubectl({"delete", "divoz", "inst-a", "--timeout=60s"});
  ASSERT_EQ(deleted.status, 0) << deleted.output << c.Log();
  EXPECT_FALSE(fs::exists(data / "nodes" / "db-0.yaml"));
  EXPECT_EQ(CountLinks(data / "nodes"), kExampleOwners.size() - 1);
  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
}

INSTANTIATE_TEST_SUITE_P(Served, MissingCrdE2E,
                         ::testing::Values(NoDivozV1{"no_crd", false},
                                           NoDivozV1{"crd_serves_only_v2", true}),
                         [](const auto& info) { return info.param.name; });

// The authorisation verb of a request for Divoz objects, as the API server names it.
std::string VerbOf(const devserver::RequestRecord& r) {
  const bool collection = r.path.ends_with("/divozes");
  if (r.method == "GET") {
    if (!collection) return "get";
    return r.query.find("watch=") != std::string::npos ? "watch" : "list";
  }
  if (r.method == "PUT") return "update";
  if (r.method == "PATCH") return "patch";
  if (r.method == "POST") return "create";
  if (r.method == "DELETE") return collection ? "deletecollection" : "delete";
  return r.method;
}

// What the controller sends, through every path that writes (finalizer added, released
// after a deletion, released from an object that no longer decodes), is exactly what the
// ClusterRole grants, as Python's YAML reader reads deploy/rbac.yaml. The objects are
// written straight into the server's store, so that every request seen is the controller's.
TEST_F(ControllerE2E, RequestsUseExactlyTheVerbsTheClusterRoleGrants) {
  auto role = RunCommand(
      {"/usr/bin/python3", "-c",
       "import json, sys, yaml\n"
       "docs = yaml.safe_load_all(open(sys.argv[1]))\n"
       "role = [d for d in docs if d and d['kind'] == 'ClusterRole'][0]\n"
       "print(json.dumps(sorted(v for r in role['rules'] if 'divozes' in r['resources']\n"
       "  and 'orvel.corvane.io' in r['apiGroups'] for v in r['verbs'])))",
       kSource + "/deploy/rbac.yaml"},
      BaseEnv());
  ASSERT_EQ(role.status, 0) << role.output;
  const json granted = json::parse(role.output, nullptr, false);
  ASSERT_TRUE(granted.is_array()) << role.output;

  auto& store = server_->store();
  const auto* type = store.FindType("orvel.corvane.io", "v1", "divozes");
  ASSERT_NE(type, nullptr);
  for (const char* file : {"divoz-inst-a.yaml", "divoz-shop.yaml"}) {
    auto docs = devserver::YamlDocumentsToJson(ReadFile(kSource + "/examples/" + file));
    ASSERT_TRUE(docs && docs->size() == 1) << file;
    ASSERT_TRUE(store.Create(*type, "v1", "default", (*docs)[0])) << file;
  }
  const fs::path data = dir_ / "data";
  Child& c = StartController(data, {"--log-level", "trace"});
  auto finalizers = [&](const std::string& name) {
    auto got = store.Get(*type, "v1", "default", name);
    return got ? (*got)["metadata"].value("finalizers", json::array()) : json();
  };
  ASSERT_TRUE(Eventually([&] {
    return CountLinks(data / "nodes") == kExampleOwners.size() &&
           finalizers("inst-a") == json::array({kFinalizer}) &&
           finalizers("shop") == json::array({kFinalizer});
  })) << c.Log();

  // shop no longer decodes: nested deeper than the decoder goes.
  json deep = json::parse(std::string(1100, '[') + "1" + std::string(1100, ']'));
  auto shop = store.Get(*type, "v1", "default", "shop");
  ASSERT_TRUE(shop);
  json clusters = (*shop)["instance"]["clusters"];
  clusters[0]["nodes"][0]["raw"]["deep"] = deep;
  ASSERT_TRUE(store.Patch(*type, "v1", "default", "shop", devserver::PatchType::kMerge,
                          {{"instance", {{"clusters", clusters}}}}));
  ASSERT_TRUE(Eventually(
      [&] { return !LogLines(c, "object does not decode, its files are kept").empty(); }))
      << c.Log();
  for (const char* name : {"inst-a", "shop"}) {
    ASSERT_TRUE(store.Delete(*type, "v1", "default", name, nullptr)) << name;
  }
  ASSERT_TRUE(Eventually([&] {
    return !store.Get(*type, "v1", "default", "inst-a") &&
           !store.Get(*type, "v1", "default", "shop");
  })) << c.Log();
  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();

  std::set<std::string> seen;
  for (const auto& r : server_->Requests()) {
    SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
    ASSERT_TRUE(r.path.starts_with("/apis/orvel.corvane.io/v1/"));
    seen.insert(VerbOf(r));
  }
  EXPECT_EQ(json(seen), granted);
}

// A Python check of a tree, so that what the controller must leave alone is read by an
// independent reader: one line per entry below argv[1] (path, mode, owner, and the md5 of a
// file's bytes or a link's text), no link followed; the entries named by argv[2:] (relative)
// are left out with what is below them.
constexpr char kSnapshot[] = R"(
import hashlib, os, stat, sys
root = sys.argv[1]
skip = {os.path.join(root, p) for p in sys.argv[2:]}
lines = []
for top, dirs, files in os.walk(root, followlinks=False):
    dirs[:] = [d for d in dirs if os.path.join(top, d) not in skip]
    for name in dirs + files:
        p = os.path.join(top, name)
        if p in skip:
            continue
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            what = "link " + hashlib.md5(os.fsencode(os.readlink(p))).hexdigest()
        elif stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                what = "file " + hashlib.md5(f.read()).hexdigest()
        else:
            what = "dir"
        lines.append("%s %o %d %s" % (os.path.relpath(p, root), st.st_mode, st.st_uid, what))
print("\n".join(sorted(lines)))
)";

// A link, or a part of another user's, where the data directory or one of the controller's
// own directories below it belongs; a level above it that others can write; the data
// directory or its nodes directory removed, or another put in its place, while it runs.
struct DataDirRow {
  std::string name{};
  std::string link_at{};  // below the data directory: a link to the victim's directory put there
  bool before_start = false;  // else between two passes, the directory it replaces kept aside
  // The data directory's path: "" plain, "nobody-dir", "nobody-link", "link", or below a level
  // <base>/ow: "open-level" (0777), "group-level" (0770, group 65534), "sticky-level" (1777),
  // "level" (0755).
  std::string path{};
  std::string start_error{};           // the start fails with this ("<data>", "<base>" stand in)
  std::vector<std::string> failing{};  // the objects whose passes fail
  std::string error{};                 // with this error
  std::string deletion_error{};        // and the deletion of default/shop with this ("": not tried)
  // The refusal is the controller's: said once a period as the cause of the errors above, and
  // not as any pass's error of its own.
  bool condition = false;
  // Done between two passes instead of the link, to the data directory's path, and what
  // undoes it before the deletion is retried.
  std::function<void(const fs::path&)> change{};
  std::function<void(const fs::path&)> restore{};
  bool frozen = false;    // once the passes refuse, nothing below <base> changes, data dir included
  bool reopened = false;  // the line that the data directory is used again (after the restore)
  bool needs_root = false;
  // Before the start, `setfacl -d -m <default_acl>` on <base>/<acl_at> (made when missing).
  std::string default_acl{};
  std::string acl_at{};
  bool nobody_reads = false;  // and uid 65534 reads the documents through it
  // Once `restore` has put the first refusal right: what is refused next, each said at the
  // pass that finds it (not a period later: the period is long) and then put right.
  struct Next {
    std::string at;     // below the data directory
    std::string error;  // the refusal's cause
    std::function<void(const fs::path&)> fix;
  };
  std::vector<Next> then{};
  std::string requeue = "2s";
};
void PrintTo(const DataDirRow& r, std::ostream* os) { *os << r.name; }

class DataDirE2E : public ControllerE2E, public ::testing::WithParamInterface<DataDirRow> {
 protected:
  // The example objects, and one in a namespace of its own.
  void ApplyObjects() {
    KubectlOk({"create", "namespace", "other"});
    KubectlOk({"apply", "-f", kSource + "/examples"});
    const fs::path solo = dir_ / "solo.yaml";
    std::ofstream(solo) << "apiVersion: orvel.corvane.io/v1\nkind: Divoz\nmetadata:\n  name: solo\n"
                           "  namespace: other\ninstance:\n  actual: solo\n  clusters:\n"
                           "    - name: c\n      actual: solo-c\n      nodes:\n"
                           "        - actual: solo-0\n          fqdn: solo-0\n"
                           "          ip: 10.0.9.1\n";
    KubectlOk({"apply", "-f", solo.string()});
  }
  // The documents of an object, by path below the data directory, with what they hold.
  static std::map<std::string, std::string> Documents(const std::string& key) {
    std::map<std::string, std::string> docs;
    if (key == "other/solo") {
      docs["instances/other/solo/solo-0.yaml"] = "";
      return docs;
    }
    for (const auto& [file, owner] : kExampleOwners) {
      if ("default/" + owner == key) {
        docs["instances/" + key + "/" + file] = ReadFile(kSource + "/test/e2e/testdata/" + file);
      }
    }
    return docs;
  }
  // Whether the object's documents are there as they should be, with their links.
  static bool Written(const fs::path& data, const std::string& key) {
    for (const auto& [rel, want] : Documents(key)) {
      const std::string got = ReadFile(data / rel);
      if (want.empty() ? got.find("fqdn: solo-0") == std::string::npos : got != want) return false;
      std::error_code ec;
      if (fs::read_symlink(data / "nodes" / fs::path(rel).filename(), ec) != data / rel) {
        return false;
      }
    }
    return true;
  }
  static ino_t Inode(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string Snapshot(const fs::path& root, const std::vector<std::string>& skip) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kSnapshot, root.string()};
    argv.insert(argv.end(), skip.begin(), skip.end());
    auto r = RunCommand(argv, BaseEnv());
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  // The lines that say the data directory is refused.
  static std::vector<json> RefusalLines(const Child& c) {
    std::vector<json> out;
    std::istringstream in(c.Log());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "").starts_with("the data directory is refused: ")) {
        out.push_back(std::move(j));
      }
    }
    return out;
  }
  // The errors of the failed passes of an object.
  static std::vector<std::string> Failures(const Child& c, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& l : LogLines(c, "step unsuccessful")) {
      if (l.value("Divoz", "") == key) out.push_back(l.value("error", ""));
    }
    return out;
  }
};

const std::vector<std::string> kAllObjects = {"default/inst-a", "default/shop", "other/solo"};
const std::string kReopened =
    "the data directory was removed or replaced: it is used again as its path leads";

// A shell command run as uid 65534, which must succeed.
void AsNobody(const std::string& script) {
  auto r = RunCommand({"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}},
                      std::chrono::seconds(60), User{65534, 65534});
  ASSERT_EQ(r.status, 0) << script << ": " << r.output;
}

// What an operator or a cleaner of /tmp does: the directory is gone from its path. Moved
// away first, so that a pass writing in it at that moment cannot keep its removal from
// ending; what such a pass writes there afterwards is left.
void RemoveFromItsPath(const fs::path& dir) {
  const fs::path gone = dir.string() + ".gone";
  fs::rename(dir, gone);
  std::error_code ec;
  fs::remove_all(gone, ec);
}
// Nothing at or below `dir` that anyone but its owner may write, links aside: by its mode
// (find) and by the effective entries of its ACL (getfacl), the default ones aside.
void OnlyTheOwnerWrites(const fs::path& dir) {
  const Env env = {{"PATH", "/usr/bin:/bin"}};
  auto found = RunCommand({"/usr/bin/find", dir.string(), "!", "-type", "l", "-perm", "/022"}, env);
  EXPECT_EQ(found.status, 0) << found.output;
  EXPECT_EQ(found.output, "") << "writable by others";
  auto acl = RunCommand({"/usr/bin/getfacl", "-R", "-P", "-p", dir.string()}, env);
  ASSERT_EQ(acl.status, 0) << acl.output;
  std::istringstream lines(acl.output);
  std::string file;
  size_t files = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# file: ")) {
      file = line.substr(8);
      ++files;
      continue;
    }
    if (line.empty() || line.starts_with("#") || line.starts_with("default:")) continue;
    // tag:qualifier:perms, and "#effective:perms" where the mask takes some away.
    const size_t tab = line.find('\t');
    const std::string entry = line.substr(0, tab);
    std::string perms = entry.substr(entry.rfind(':') + 1);
    if (const size_t eff = line.find("#effective:"); eff != std::string::npos) {
      perms = line.substr(eff + 11, 3);
    }
    if (entry.starts_with("user::") || entry.starts_with("mask::")) continue;
    EXPECT_EQ(perms.find('w'), std::string::npos) << file << ": " << line;
  }
  EXPECT_GT(files, 4u) << acl.output;
}
// Puts `fresh` at `at`, and what was at `at` at `aside`, with no moment where `at` is missing:
// a pass in that moment would make it again, as a directory of the controller's.
void SwapIn(const fs::path& fresh, const fs::path& at, const fs::path& aside) {
  ASSERT_EQ(::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0)
      << fresh << " <-> " << at << ": " << std::strerror(errno);
  fs::rename(fresh, aside);
}
const std::string kNotOurs =
    " is a symbolic link, not a directory of this controller's: nothing was written or removed "
    "there";
const std::string kJudge = ": use a directory that only you and root own";
const std::string kRemoveIt = ": remove it, or use another data directory";
// The refusal of <base>/ow once another user may write it, and what puts it back.
const std::string kOpenLevel =
    "<base>/ow is writable by every user (mode 777, no sticky bit), who could replace what "
    "follows it: chmod o-w <base>/ow (or chmod +t <base>/ow, as /tmp), or use a directory that "
    "only you and root can write";
void CloseLevel(const fs::path& data) {
  fs::permissions(data.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
}

// Each row plants its link (or gives a part of the path away) and then checks that nothing
// outside the data directory changed (paths, modes, owners and md5s, read by Python), what
// the log says, and that the other objects' documents are written. Where the deletion of
// an object is refused, taking the link away lets the retry complete it.
TEST_P(DataDirE2E, NoLinkBelowTheDataDirectoryIsFollowedAndItsPathIsJudgedByOwner) {
  const DataDirRow& row = GetParam();
  if ((row.needs_root || row.path.starts_with("nobody")) && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory or link to uid 65534 needs root";
  }
  // Where another user acts, it must reach the directories.
  if (row.needs_root) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ApplyObjects();
  const fs::path base = dir_ / "base";
  const fs::path victim = base / "victim";
  fs::create_directories(victim / "sub");
  fs::permissions(victim, fs::perms::owner_all);
  std::ofstream(victim / "precious.txt") << "root's precious\n";
  fs::permissions(victim / "precious.txt", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(victim / "db-0.yaml") << "not a document\n";
  std::ofstream(victim / "sub/b.conf") << "x = 1\n";

  fs::path data = base / "data";
  std::vector<std::string> skip = {"data"};
  if (row.path == "nobody-dir") {
    fs::create_directory(base / "od");
    ASSERT_EQ(::chown((base / "od").c_str(), 65534, 65534), 0);
    data = base / "od/data";
    skip.clear();
  } else if (row.path == "nobody-link") {
    fs::create_directory(base / "real");
    fs::create_directory_symlink(base / "real", base / "ln");
    ASSERT_EQ(::lchown((base / "ln").c_str(), 65534, 65534), 0);
    data = base / "ln/data";
    skip.clear();
  } else if (row.path == "link") {
    fs::create_directory(base / "real-data");
    fs::create_directory_symlink(base / "real-data", base / "data");
    skip.push_back("real-data");
  } else if (row.path.ends_with("level")) {
    const fs::path level = base / "ow";
    fs::create_directory(level);
    if (row.path == "group-level") {
      ASSERT_EQ(::chown(level.c_str(), 0, 65534), 0);
    }
    const std::map<std::string, fs::perms> modes = {
        {"open-level", fs::perms::all},
        {"group-level", fs::perms::owner_all | fs::perms::group_all},
        {"sticky-level", fs::perms::all | fs::perms::sticky_bit},
        {"level", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec}};
    fs::permissions(level, modes.at(row.path));
    data = level / "data";
    skip = {"ow/data"};
    if (!row.start_error.empty()) skip.clear();  // nothing may be made below the level
  }
  if (row.change) skip.insert(skip.end(), {"data.gone", "data.snapshot"});
  const fs::path link = data / row.link_at;
  const fs::path aside = link.string() + ".aside";
  if (!row.link_at.empty() && row.before_start) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(victim, link);
  }
  const group* nogroup = ::getgrgid(65534);
  const std::string group_name = nogroup != nullptr ? nogroup->gr_name : "";
  auto expand = [&](std::string text) {
    for (auto [from, to] : {std::pair{std::string("<data>"), data.string()},
                            {"<base>", base.string()},
                            {"<group 65534>", group_name.empty() ? "gid 65534"
                                                                 : group_name + " (gid 65534)"}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  if (!row.default_acl.empty()) {
    if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
    fs::create_directories(base / row.acl_at);
    auto set = RunCommand({"/usr/bin/setfacl", "-d", "-m", row.default_acl,
                           (base / row.acl_at).string()},
                          BaseEnv());
    if (set.status != 0) GTEST_SKIP() << "no default ACL here: " << set.output;
  }
  const std::vector<std::string> start_skip = skip;
  const std::string at_start = Snapshot(base, skip);
  std::string untouched = at_start;
  ASSERT_NE(untouched.find("victim/precious.txt 100600"), std::string::npos) << untouched;

  Child& c = StartController(data, {}, row.requeue);
  if (!row.start_error.empty()) {
    auto status = c.Wait(20s);
    ASSERT_TRUE(status.has_value()) << c.Log();
    EXPECT_EQ(*status, 1) << c.Log();
    json fatal = LogLine(c, "unable to create controller Divoz: " + expand(row.start_error));
    EXPECT_EQ(fatal.value("level", ""), "fatal") << c.Log();
    EXPECT_TRUE(LogLine(c, "starting manager").is_null()) << c.Log();
    EXPECT_EQ(Snapshot(base, skip), untouched);
    return;
  }

  std::set<std::string> failing(row.failing.begin(), row.failing.end());
  std::vector<std::string> others;
  for (const auto& key : kAllObjects) {
    if (!failing.contains(key)) others.push_back(key);
  }
  auto pass_each = [&](const std::string& label) {  // at once, not after the requeue
    for (const auto& key : kAllObjects) {
      const auto slash = key.find('/');
      KubectlOk({"label", "--overwrite", "-n", key.substr(0, slash), "divoz",
                 key.substr(slash + 1), label});
    }
  };
  // The path the lines of a condition name.
  const std::string refused_at = row.link_at.empty() ? data.string() : link.string();
  auto refused = [&](const std::string& key, const std::string& error) {
    size_t n = 0;
    if (row.condition) {  // whichever object's pass found it
      for (const auto& l : RefusalLines(c)) {
        n += l.value("error", "") == expand(error) && l.value("path", "") == refused_at;
      }
      return n;
    }
    for (const auto& e : Failures(c, key)) n += e == expand(error);
    return n;
  };
  // Waits until `n` more passes have failed than `before` says, as /metrics counts them.
  auto failed_since = [&](const json& before, double n) {
    return Eventually([&] {
      const json now = FailedPasses(c);
      return now.is_object() && now["errors"].get<double>() >= before["errors"].get<double>() + n;
    });
  };
  std::map<fs::path, ino_t> before_swap;
  if (!row.before_start && (!row.link_at.empty() || row.change)) {
    ASSERT_TRUE(Eventually([&] {
      for (const auto& key : kAllObjects) {
        if (!Written(data, key)) return false;
      }
      return true;
    })) << c.Log();
    EXPECT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();
    if (row.change) {
      row.change(data);
      if (HasFatalFailure()) return;
    } else {
      const fs::path fresh = link.string() + ".new";
      fs::create_directory_symlink(victim, fresh);
      SwapIn(fresh, link, aside);
      if (HasFatalFailure()) return;
    }
    // The documents that are still there must be written again, not only be there.
    for (const auto& key : others) {
      for (const auto& [rel, _] : Documents(key)) {
        if (const ino_t ino = Inode(data / rel); ino != 0) before_swap[data / rel] = ino;
      }
    }
    pass_each("swapped=1");
  }

  // The failing objects say why; the others' documents are (again) written.
  for (const auto& key : row.failing) {
    ASSERT_TRUE(Eventually([&] { return refused(key, row.error) > 0; })) << key << "\n"
                                                                         << c.Log();
  }
  if (row.frozen) {
    // One worker: every pass that began before the change has ended once each object was
    // refused. From then on nothing changes, in the directory put there nor in the one moved.
    skip.clear();
    untouched = Snapshot(base, skip);
    std::map<std::string, size_t> seen;
    for (const auto& key : row.failing) seen[key] = refused(key, row.error);
    json before;
    if (row.condition) {
      ASSERT_TRUE(Eventually([&] { return (before = FailedPasses(c)).is_object(); }));
    }
    pass_each("swapped=2");
    if (row.condition) {
      ASSERT_TRUE(failed_since(before, double(row.failing.size()))) << c.Log();
      EXPECT_EQ(FailedPasses(c)["retries"], before["retries"]) << "a pass retried with back-off";
    }
    for (const auto& key : row.failing) {
      if (row.condition) break;
      ASSERT_TRUE(Eventually([&] { return refused(key, row.error) > seen[key]; })) << c.Log();
    }
  }
  for (const auto& key : others) {
    ASSERT_TRUE(Eventually([&] {
      if (!Written(data, key)) return false;
      for (const auto& [rel, _] : Documents(key)) {
        if (before_swap.contains(data / rel) && Inode(data / rel) == before_swap[data / rel]) {
          return false;  // not written since the swap
        }
      }
      return true;
    })) << key << "\n"
        << c.Log();
    // A pass writing while its directory is removed fails, and is retried.
    if (!row.change) {
      EXPECT_TRUE(Failures(c, key).empty()) << key << "\n" << c.Log();
    }
  }
  if (row.path == "link") {
    EXPECT_TRUE(fs::is_symlink(data));
  }
  if (!row.default_acl.empty()) {
    OnlyTheOwnerWrites(data);
    if (row.nobody_reads) {
      for (const auto& [rel, _] : Documents("default/shop"))
        AsNobody("cat " + (data / rel).string());
    }
  }
  EXPECT_EQ(Snapshot(base, skip), untouched);
  auto reopened = [&] {
    auto lines = LogLines(c, kReopened);
    for (const auto& l : lines) {
      EXPECT_EQ(l.value("level", ""), "warning");
      EXPECT_EQ(l.value("path", ""), data.string());
    }
    return lines.size();
  };
  if (!row.reopened || row.deletion_error.empty()) {
    EXPECT_EQ(reopened() > 0, row.reopened) << c.Log();
  } else {
    EXPECT_EQ(reopened(), 0u) << c.Log();
  }

  if (!row.deletion_error.empty()) {
    json before;
    if (row.condition) {
      ASSERT_TRUE(Eventually([&] { return (before = FailedPasses(c)).is_object(); }));
    }
    KubectlOk({"delete", "-n", "default", "divoz", "shop", "--wait=false"});
    if (row.condition) {
      ASSERT_TRUE(failed_since(before, 1)) << c.Log();
      EXPECT_GT(refused("default/shop", row.deletion_error), 0u) << c.Log();
    } else {
      ASSERT_TRUE(Eventually([&] {
        for (const auto& e : Failures(c, "default/shop")) {
          if (e == expand(row.deletion_error)) return true;
        }
        return false;
      })) << c.Log();
    }
    EXPECT_EQ(Snapshot(base, skip), untouched);
    EXPECT_TRUE(GetDivoz("shop")["metadata"].contains("deletionTimestamp")) << "released";

    // The link goes (the directory it replaced comes back): the next pass completes it.
    if (row.restore) {
      row.restore(data);
    } else if (fs::exists(aside)) {
      const fs::path gone = link.string() + ".gone";
      SwapIn(aside, link, gone);
      if (HasFatalFailure()) return;
      fs::remove(gone);
    } else {
      fs::remove(link);
    }
    for (size_t i = 0; i < row.then.size(); ++i) {
      const auto& next = row.then[i];
      SCOPED_TRACE(next.at);
      auto lines = [&] {
        size_t n = 0;
        for (const auto& l : RefusalLines(c)) {
          n += l.value("error", "") == expand(next.error) &&
               l.value("path", "") == (data / next.at).string();
        }
        return n;
      };
      const size_t before = lines();
      KubectlOk({"label", "--overwrite", "-n", "default", "divoz", "shop",
                 "next=" + std::to_string(i)});
      ASSERT_TRUE(Eventually([&] { return lines() > before; })) << c.Log();
      next.fix(data);
      if (HasFatalFailure()) return;
    }
    // A pass at once rather than after the back-off, unless the retry has come already and
    // the object is gone.
    Kubectl({"label", "-n", "default", "divoz", "shop", "restored=1"});
    auto waited = Kubectl({"wait", "-n", "default", "--for=delete", "divoz/shop", "--timeout=60s"});
    EXPECT_EQ(waited.status, 0) << waited.output << c.Log();
    for (const auto& [rel, _] : Documents("default/shop")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(data / rel))) << rel;
      EXPECT_FALSE(fs::is_symlink(data / "nodes" / fs::path(rel).filename())) << rel;
    }
    EXPECT_EQ(Snapshot(base, start_skip), at_start);
    if (row.reopened) {
      EXPECT_GT(reopened(), 0u) << c.Log();
    }
  }
  if (row.condition) {
    // Named by the lines of the condition only, never as the error of a pass.
    std::istringstream in(c.Log());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("error", "").find(expand(row.error)) == std::string::npos) {
        continue;
      }
      EXPECT_TRUE(j.value("msg", "").starts_with("the data directory is refused: ")) << line;
    }
  }
  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DataDirE2E,
    ::testing::Values(
        DataDirRow{.name = "link_at_instances_before_start",
                   .link_at = "instances",
                   .before_start = true,
                   .start_error = "unable to create data dir: <data>/instances" + kNotOurs +
                                  kRemoveIt},
        DataDirRow{.name = "link_at_nodes_before_start",
                   .link_at = "nodes",
                   .before_start = true,
                   .start_error = "unable to create data dir: <data>/nodes" + kNotOurs +
                                  kRemoveIt},
        DataDirRow{.name = "link_at_namespace_before_start",
                   .link_at = "instances/default",
                   .before_start = true,
                   .failing = {"default/inst-a", "default/shop"},
                   .error = "unable to create instance dir: <data>/instances/default" + kNotOurs,
                   .deletion_error = "<data>/instances/default" + kNotOurs},
        DataDirRow{.name = "link_at_instance_before_start",
                   .link_at = "instances/default/shop",
                   .before_start = true,
                   .failing = {"default/shop"},
                   .error = "unable to create instance dir: <data>/instances/default/shop" +
                            kNotOurs,
                   .deletion_error = "<data>/instances/default/shop" + kNotOurs},
        // Shared by all objects: the controller's condition.
        DataDirRow{.name = "link_at_instances_between_passes",
                   .link_at = "instances",
                   .failing = kAllObjects,
                   .error = "<data>/instances" + kNotOurs + kRemoveIt,
                   .deletion_error = "<data>/instances" + kNotOurs + kRemoveIt,
                   .condition = true},
        DataDirRow{.name = "link_at_nodes_between_passes",
                   .link_at = "nodes",
                   .failing = kAllObjects,
                   .error = "<data>/nodes" + kNotOurs + kRemoveIt,
                   .deletion_error = "<data>/nodes" + kNotOurs + kRemoveIt,
                   .condition = true},
        DataDirRow{.name = "link_at_namespace_between_passes",
                   .link_at = "instances/default",
                   .failing = {"default/inst-a", "default/shop"},
                   .error = "unable to create instance dir: <data>/instances/default" + kNotOurs,
                   .deletion_error = "<data>/instances/default" + kNotOurs},
        DataDirRow{.name = "link_at_instance_between_passes",
                   .link_at = "instances/default/shop",
                   .failing = {"default/shop"},
                   .error = "unable to create instance dir: <data>/instances/default/shop" +
                            kNotOurs,
                   .deletion_error = "<data>/instances/default/shop" + kNotOurs},
        DataDirRow{.name = "below_a_directory_of_uid_65534",
                   .before_start = true,
                   .path = "nobody-dir",
                   .start_error = "unable to create data dir: <base>/od is owned by nobody (uid "
                                  "65534), who could replace what follows it" +
                                  kJudge},
        DataDirRow{.name = "link_of_uid_65534_on_the_path",
                   .before_start = true,
                   .path = "nobody-link",
                   .start_error = "unable to create data dir: <base>/ln is a symbolic link owned "
                                  "by nobody (uid 65534), who could point it elsewhere" +
                                  kJudge},
        DataDirRow{.name = "data_dir_is_a_link_to_a_directory_of_the_users",
                   .before_start = true,
                   .path = "link"},
        // Its metadata alone changed (its ctime): the same link, used on as it was.
        DataDirRow{.name = "data_dir_links_metadata_changed_while_running",
                   .path = "link",
                   .change =
                       [](const fs::path& data) {
                         ASSERT_EQ(::lchown(data.c_str(), ::geteuid(), ::getegid()), 0);
                         ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), nullptr,
                                               AT_SYMLINK_NOFOLLOW),
                                   0);
                         // As a snapshot made with hard links (cp -al) does.
                         const fs::path snapshot = data.string() + ".snapshot";
                         ASSERT_EQ(::linkat(AT_FDCWD, data.c_str(), AT_FDCWD, snapshot.c_str(), 0),
                                   0)
                             << std::strerror(errno);
                       }},
        // Another text that leads to the same directory: a replacement, judged and used.
        DataDirRow{.name = "data_dir_link_re_pointed_while_running",
                   .path = "link",
                   .change =
                       [](const fs::path& data) {
                         const fs::path fresh = data.string() + ".new";
                         fs::create_directory_symlink("real-data", fresh);
                         fs::rename(fresh, data);
                       },
                   .reopened = true},
        DataDirRow{.name = "data_dir_link_given_to_another_user_while_running",
                   .path = "link",
                   .failing = kAllObjects,
                   .error = "<data> is a symbolic link owned by nobody (uid 65534), who could "
                            "point it elsewhere" +
                            kJudge,
                   .deletion_error = "<data> is a symbolic link owned by nobody (uid 65534), who "
                                     "could point it elsewhere" +
                                     kJudge,
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         ASSERT_EQ(::lchown(data.c_str(), 65534, 65534), 0);
                       },
                   .restore =
                       [](const fs::path& data) {
                         ASSERT_EQ(::lchown(data.c_str(), ::geteuid(), ::getegid()), 0);
                       },
                   .frozen = true,
                   .reopened = true,
                   .needs_root = true},
        DataDirRow{.name = "level_of_mode_0777_without_the_sticky_bit",
                   .before_start = true,
                   .path = "open-level",
                   .start_error = "unable to create data dir: <base>/ow is writable by every user "
                                  "(mode 777, no sticky bit), who could replace what follows it: "
                                  "chmod o-w <base>/ow (or chmod +t <base>/ow, as /tmp), or use a "
                                  "directory that only you and root can write"},
        DataDirRow{.name = "level_writable_by_another_group",
                   .before_start = true,
                   .path = "group-level",
                   .start_error = "unable to create data dir: <base>/ow is writable by group "
                                  "<group 65534>, not your own private group (mode 770, no sticky "
                                  "bit), who could replace what follows it: chmod g-w <base>/ow, "
                                  "or use a directory that only you and root can write",
                   .needs_root = true},
        DataDirRow{.name = "level_of_mode_1777", .before_start = true, .path = "sticky-level"},
        DataDirRow{.name = "data_dir_removed_while_running",
                   .change = RemoveFromItsPath,
                   .reopened = true},
        DataDirRow{.name = "data_dir_removed_and_made_again_by_hand",
                   .change =
                       [](const fs::path& data) {
                         RemoveFromItsPath(data);
                         fs::create_directory(data);
                       },
                   .reopened = true},
        DataDirRow{.name = "nodes_removed_while_running",
                   .change = [](const fs::path& data) { RemoveFromItsPath(data / "nodes"); }},
        // As the start would refuse it now: the level comes first on the path.
        DataDirRow{.name = "another_users_directory_swapped_in_through_a_level_made_writable",
                   .path = "level",
                   .failing = kAllObjects,
                   .error = kOpenLevel,
                   .deletion_error = kOpenLevel,
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         fs::permissions(data.parent_path(), fs::perms::all);
                         const std::string d = data.string();
                         AsNobody("mv " + d + " " + d + ".old && mkdir -p " + d +
                                  "/instances/default/inst-a " + d + "/nodes && echo 'forged: by "
                                  "nobody' >" + d + "/instances/default/inst-a/db-0.yaml && ln -s " +
                                  d + "/instances/default/inst-a/db-0.yaml " + d +
                                  "/nodes/db-0.yaml");
                       },
                   .restore =
                       [](const fs::path& data) {
                         CloseLevel(data);
                         SwapIn(data.string() + ".old", data, data.string() + ".forged");
                         fs::remove_all(data.string() + ".forged");
                       },
                   .frozen = true,
                   .reopened = true,
                   .needs_root = true},
        // Another user's link to the directory itself, put in its place: judged as at the
        // start, and refused as the level comes first.
        DataDirRow{.name = "another_users_link_to_the_data_directory_through_a_level_made_writable",
                   .path = "level",
                   .failing = kAllObjects,
                   .error = kOpenLevel,
                   .deletion_error = kOpenLevel,
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         fs::permissions(data.parent_path(), fs::perms::all);
                         AsNobody("cd " + data.parent_path().string() +
                                  " && mv data real && ln -s real data");
                       },
                   .restore =
                       [](const fs::path& data) {
                         CloseLevel(data);
                         SwapIn(data.parent_path() / "real", data, data.parent_path() / "link");
                         fs::remove(data.parent_path() / "link");
                       },
                   .frozen = true,
                   .reopened = true,
                   .needs_root = true},
        // What the controller makes below a default ACL that lets another user write, on a
        // level above (the data directory made below it) or on the data directory, is
        // writable by its owner alone; one that lets them read still does.
        DataDirRow{.name = "default_acl_of_writers_above_the_data_directory",
                   .before_start = true,
                   .path = "level",
                   .needs_root = true,
                   .default_acl = "u:65534:rwx,g:65534:rwx,o::rwx",
                   .acl_at = "ow"},
        DataDirRow{.name = "default_acl_of_writers_on_the_data_directory",
                   .before_start = true,
                   .needs_root = true,
                   .default_acl = "u:65534:rwx,g:65534:rwx,o::rwx",
                   .acl_at = "data"},
        DataDirRow{.name = "default_acl_of_a_reader_on_the_data_directory",
                   .before_start = true,
                   .needs_root = true,
                   .default_acl = "u:65534:rx,o::-",
                   .acl_at = "data",
                   .nobody_reads = true},
        DataDirRow{.name = "another_users_directory_at_the_path",
                   .failing = kAllObjects,
                   .error = "<data> is owned by nobody (uid 65534), who could replace what is in "
                            "it" +
                            kJudge,
                   .deletion_error = "<data> is owned by nobody (uid 65534), who could replace "
                                     "what is in it" +
                                     kJudge,
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         const fs::path fresh = data.string() + ".new";
                         fs::create_directory(fresh);
                         ASSERT_EQ(::chown(fresh.c_str(), 65534, 65534), 0);
                         SwapIn(fresh, data, data.string() + ".old");
                       },
                   .restore =
                       [](const fs::path& data) {
                         const fs::path gone = data.string() + ".gone";
                         SwapIn(data.string() + ".old", data, gone);
                         fs::remove_all(gone);
                       },
                   .frozen = true,
                   .reopened = true,
                   .needs_root = true},
        DataDirRow{.name = "file_at_the_path",
                   .failing = kAllObjects,
                   .error = "<data> is a regular file, not a directory",
                   .deletion_error = "<data> is a regular file, not a directory",
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         const fs::path fresh = data.string() + ".new";
                         std::ofstream(fresh) << "not a directory\n";
                         SwapIn(fresh, data, data.string() + ".old");
                       },
                   .restore =
                       [](const fs::path& data) {
                         const fs::path gone = data.string() + ".gone";
                         SwapIn(data.string() + ".old", data, gone);
                         fs::remove(gone);
                       },
                   .frozen = true,
                   .reopened = true},
        // Two refused at once: the second is said at the first pass after the first is put
        // right, and so is what is still refused in a data directory put right.
        DataDirRow{.name = "links_at_instances_and_nodes_the_first_put_right",
                   .link_at = "instances",
                   .failing = kAllObjects,
                   .error = "<data>/instances" + kNotOurs + kRemoveIt,
                   .deletion_error = "<data>/instances" + kNotOurs + kRemoveIt,
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         for (const char* at : {"nodes", "instances"}) {
                           const fs::path fresh = data / (std::string(at) + ".new");
                           fs::create_directory_symlink(data.parent_path() / "victim", fresh);
                           SwapIn(fresh, data / at, data / (std::string(at) + ".aside"));
                         }
                       },
                   .restore =
                       [](const fs::path& data) {
                         SwapIn(data / "instances.aside", data / "instances",
                                data / "instances.gone");
                         fs::remove(data / "instances.gone");
                       },
                   .frozen = true,
                   .then = {{"nodes", "<data>/nodes" + kNotOurs + kRemoveIt,
                             [](const fs::path& data) {
                               SwapIn(data / "nodes.aside", data / "nodes", data / "nodes.gone");
                               fs::remove(data / "nodes.gone");
                             }}},
                   .requeue = "1h"},
        DataDirRow{.name = "another_users_data_directory_given_back_with_its_instances_and_nodes",
                   .failing = kAllObjects,
                   .error = "<data> is owned by nobody (uid 65534), who could replace what is in "
                            "it" +
                            kJudge,
                   .deletion_error = "<data> is owned by nobody (uid 65534), who could replace "
                                     "what is in it" +
                                     kJudge,
                   .condition = true,
                   .change =
                       [](const fs::path& data) {
                         const fs::path fresh = data.string() + ".new";
                         for (const char* sub : {"", "instances", "nodes"}) {
                           fs::create_directory(fresh / sub);
                           ASSERT_EQ(::chown((fresh / sub).c_str(), 65534, 65534), 0);
                         }
                         SwapIn(fresh, data, data.string() + ".old");
                       },
                   // As the line says: the data directory made the controller's own.
                   .restore =
                       [](const fs::path& data) {
                         ASSERT_EQ(::chown(data.c_str(), ::geteuid(), ::getegid()), 0);
                         fs::remove_all(data.string() + ".old");
                       },
                   .frozen = true,
                   .reopened = true,
                   .needs_root = true,
                   .then = {{"instances",
                             "<data>/instances is owned by nobody (uid 65534), not a directory of "
                             "this controller's: nothing was written or removed there" +
                                 kRemoveIt,
                             [](const fs::path& data) { fs::remove(data / "instances"); }},
                            {"nodes",
                             "<data>/nodes is owned by nobody (uid 65534), not a directory of "
                             "this controller's: nothing was written or removed there" +
                                 kRemoveIt,
                             [](const fs::path& data) { fs::remove(data / "nodes"); }}},
                   .requeue = "1h"}),
    [](const auto& info) { return info.param.name; });

// A Python check of the node documents of objects o0..o<n-1> below argv[1], read by PyYAML:
// each of those not named in argv[4:] has its document, with the ip argv[3], and its link;
// those named have neither. Prints one line per mismatch.
constexpr char kCurrentDocuments[] = R"(
import os, sys, yaml
data, n, ip, gone = sys.argv[1], int(sys.argv[2]), sys.argv[3], set(sys.argv[4:])
for i in range(n):
    name = "o%d" % i
    doc = os.path.join(data, "instances", "default", name, name + "-0.yaml")
    link = os.path.join(data, "nodes", name + "-0.yaml")
    if name in gone:
        if os.path.lexists(doc) or os.path.lexists(link):
            print(name, "left")
        continue
    try:
        with open(doc) as f:
            got = yaml.safe_load(f)["orvel::v1::node"]["ip"]
    except (OSError, KeyError, TypeError) as e:
        got = repr(e)
    if got != ip:
        print(name, "ip", got)
    if not os.path.islink(link) or os.readlink(link) != doc:
        print(name, "link")
)";

// Where the refusal is put while the controller runs: the data directory's path, or the
// instances or nodes directory in it.
struct RefusedAt {
  std::string name;
  std::string at;  // "" for the data directory itself
};
void PrintTo(const RefusedAt& r, std::ostream* os) { *os << r.name; }
class RefusedE2E : public ControllerE2E, public ::testing::WithParamInterface<RefusedAt> {};

// 300 objects, and another user's directory put at the data directory's path or at its
// instances, or another user's link at its nodes (a file or a link of the test's own where it
// cannot give one away), while every object is edited and one is deleted: the refusal is said
// once a period (counted until it was said at two periodic passes), as no pass's error of its
// own, no object is retried with back-off, and the deleted object keeps its finalizer. Once
// the controller's directory is put back, every document is as the objects are now and the
// deleted object is released with nothing left.
TEST_P(RefusedE2E, RefusalIsSaidOnceAPeriodAndEveryObjectComesBackWhenPutRight) {
  const RefusedAt& row = GetParam();
  constexpr int kObjects = 300;
  auto apply = [&](const std::string& ip) {
    std::string yaml;
    for (int i = 0; i < kObjects; ++i) {
      const std::string name = "o" + std::to_string(i);
      yaml += "---\napiVersion: orvel.corvane.io/v1\nkind: Divoz\nmetadata:\n  name: " + name +
              "\n  namespace: default\ninstance:\n  actual: " + name +
              "\n  clusters:\n    - name: c\n      actual: " + name +
              "-c\n      nodes:\n        - actual: " + name + "-0\n          fqdn: " + name +
              "-0\n          ip: " + ip + "\n";
    }
    const fs::path file = dir_ / "objects.yaml";
    std::ofstream(file) << yaml;
    KubectlOk({"apply", "-f", file.string()});
  };
  const fs::path data = dir_ / "data";
  const fs::path at = row.at.empty() ? data : data / row.at;
  auto current = [&](const std::string& ip, const std::vector<std::string>& gone) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",         kCurrentDocuments,
                                     data.string(),      std::to_string(kObjects), ip};
    argv.insert(argv.end(), gone.begin(), gone.end());
    return RunCommand(argv, BaseEnv()).output;
  };
  auto written = [&](const std::string& ip, const std::string& except) {
    for (int i = 0; i < kObjects; ++i) {
      const std::string name = "o" + std::to_string(i);
      if (name == except) continue;
      const fs::path doc = data / "instances/default" / name / (name + "-0.yaml");
      if (ReadFile(doc).find("\n    ip: " + ip + "\n") == std::string::npos) return false;
      std::error_code ec;
      if (fs::read_symlink(data / "nodes" / (name + "-0.yaml"), ec) != doc) return false;
    }
    return true;
  };
  apply("10.0.1.1");
  Child& c = StartController(data);  // --requeue 2s
  ASSERT_TRUE(Eventually([&] { return written("10.0.1.1", ""); }, 60s)) << c.Log();
  ASSERT_EQ(current("10.0.1.1", {}), "");
  ASSERT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();

  const bool root = ::geteuid() == 0;
  const fs::path fresh = at.string() + ".new", aside = at.string() + ".aside";
  const std::string not_ours =
      ", not a directory of this controller's: nothing was written or removed there: remove it, "
      "or use another data directory";
  std::string cause;
  if (row.at == "nodes") {
    const fs::path victim = dir_ / "victim";
    fs::create_directory(victim);
    fs::create_directory_symlink(victim, fresh);
    if (root) {
      ASSERT_EQ(::lchown(fresh.c_str(), 65534, 65534), 0);
    }
    cause = at.string() + " is a symbolic link" + not_ours;
  } else if (root) {
    fs::create_directory(fresh);
    ASSERT_EQ(::chown(fresh.c_str(), 65534, 65534), 0);
    cause = row.at.empty() ? at.string() +
                                 " is owned by nobody (uid 65534), who could replace what is in "
                                 "it: use a directory that only you and root own"
                           : at.string() + " is owned by nobody (uid 65534)" + not_ours;
  } else {
    std::ofstream(fresh) << "not a directory\n";
    cause = row.at.empty() ? at.string() + " is a regular file, not a directory"
                           : at.string() + " is a regular file" + not_ours;
  }
  SwapIn(fresh, at, aside);
  if (HasFatalFailure()) return;
  auto said = [&] {
    std::vector<json> out;
    for (const auto& l : ErrorLines(c)) {
      if (l.value("error", "").find(cause) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !said().empty(); })) << c.Log();
  json before;
  ASSERT_TRUE(Eventually([&] { return (before = FailedPasses(c)).is_object(); })) << c.Log();
  apply("10.0.1.2");
  KubectlOk({"delete", "divoz", "o7", "--wait=false"});
  // Every edit's pass and the deletion's have met the refusal, and it was said again at the
  // next periodic pass.
  ASSERT_TRUE(Eventually([&] {
    const json now = FailedPasses(c);
    return now.is_object() &&
           now["errors"].get<double>() >= before["errors"].get<double>() + kObjects + 1;
  }, 60s)) << c.Log();
  const size_t lines_then = said().size();
  ASSERT_TRUE(Eventually([&] { return said().size() > std::max<size_t>(lines_then, 1); }))
      << c.Log();
  EXPECT_EQ(FailedPasses(c)["retries"], before["retries"]) << "a pass retried with back-off";
  const json o7 = GetDivoz("o7");
  EXPECT_TRUE(o7["metadata"].contains("deletionTimestamp")) << "released while refused";
  EXPECT_EQ(o7["metadata"]["finalizers"], json::array({kFinalizer}));
  if (!row.at.empty()) {  // nothing was written through what was put there
    const fs::path put = fs::is_symlink(at) ? fs::read_symlink(at) : at;
    EXPECT_TRUE(!fs::is_directory(put) || fs::is_empty(put)) << put;
  }

  const fs::path gone = at.string() + ".gone";
  SwapIn(aside, at, gone);
  if (HasFatalFailure()) return;
  fs::remove_all(gone);
  ASSERT_TRUE(Eventually([&] { return written("10.0.1.2", "o7"); }, 60s)) << c.Log();
  auto deleted = Kubectl({"wait", "--for=delete", "divoz/o7", "--timeout=60s"});
  EXPECT_EQ(deleted.status, 0) << deleted.output << c.Log();
  EXPECT_EQ(current("10.0.1.2", {"o7"}), "");
  EXPECT_EQ(LogLines(c, kReopened).size(), row.at.empty() ? 1u : 0u) << c.Log();

  // Said once a period (2 s; a second of slack for the clock the log's time is read from), by
  // the line of the condition alone.
  const auto lines = said();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].value("msg", "").starts_with("the data directory is refused: "))
        << lines[i].dump();
    EXPECT_EQ(lines[i].value("path", ""), at.string());
    EXPECT_EQ(lines[i].value("error", ""), cause);
    if (i == 0) continue;
    const auto time = [](const json& l) {
      std::tm tm{};
      const std::string t = l.value("time", "");
      ::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
      return double(::timegm(&tm)) + std::stod(t.substr(19, 4));
    };
    EXPECT_GE(time(lines[i]) - time(lines[i - 1]), 1.0) << lines[i - 1].dump() << "\n"
                                                        << lines[i].dump();
  }
  EXPECT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();
  EXPECT_TRUE(LogLines(c, "Reconciler error").empty()) << c.Log();
  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedE2E,
                         ::testing::Values(RefusedAt{"data_directory", ""},
                                           RefusedAt{"instances", "instances"},
                                           RefusedAt{"nodes", "nodes"}),
                         [](const auto& info) { return info.param.name; });

// The links below argv[1], read by Python: each one that leads nowhere ("nowhere"), unless it
// is named after "--"; each one named before "--" and not there ("missing"), and each one
// there and not named ("extra"). Prints one line per mismatch.
constexpr char kLinksLeadSomewhere[] = R"(
import os, sys
nodes, args = sys.argv[1], sys.argv[2:]
cut = args.index("--")
want, allowed = set(args[:cut]), set(args[cut + 1:])
have = set()
for name in sorted(os.listdir(nodes)):
    p = os.path.join(nodes, name)
    if not os.path.islink(p):
        continue
    have.add(name)
    if not os.path.exists(p) and name not in allowed:
        print("nowhere", name, os.readlink(p))
for name in sorted(want - have):
    print("missing", name)
for name in sorted(have - want):
    print("extra", name)
)";

// How instances/ is made anew while the controller runs.
struct MadeAnew {
  std::string name;
  // Another user's directory put at instances/ first (a file of the test's own where it
  // cannot give one away), refused by every pass, then removed as the refusal line says;
  // else instances/ removed by hand.
  bool refused_first = false;
};
void PrintTo(const MadeAnew& r, std::ostream* os) { *os << r.name; }
class InstancesMadeAnewE2E : public ControllerE2E, public ::testing::WithParamInterface<MadeAnew> {};

// Eight objects, o2 and o5 of three nodes; instances/ made anew while o2 is deleted and o5
// drops two nodes (during the refusal, or before the next pass). Then o2 is released with no
// link of its left, o5 keeps the link to its one document, and no link in nodes/ leads
// nowhere but the two of someone else's that lead elsewhere, which stay; after a restart too,
// which also removes what an earlier run left leading into instances/.
TEST_P(InstancesMadeAnewE2E, NoLinkIsLeftLeadingNowhereDuringTheRunAndAfterARestart) {
  const MadeAnew& row = GetParam();
  constexpr int kObjects = 8;
  auto nodes_of = [](int i, int n) {
    std::string yaml;
    for (int k = 0; k < n; ++k) {
      const std::string node = "o" + std::to_string(i) + "-" + std::to_string(k);
      yaml += "        - actual: " + node + "\n          fqdn: " + node + "\n";
    }
    return yaml;
  };
  std::string yaml;
  for (int i = 0; i < kObjects; ++i) {
    const std::string name = "o" + std::to_string(i);
    yaml += "---\napiVersion: orvel.corvane.io/v1\nkind: Divoz\nmetadata:\n  name: " + name +
            "\n  namespace: default\ninstance:\n  actual: " + name +
            "\n  clusters:\n    - name: c\n      actual: " + name + "-c\n      nodes:\n" +
            nodes_of(i, i == 2 || i == 5 ? 3 : 1);
  }
  const fs::path file = dir_ / "objects.yaml";
  std::ofstream(file) << yaml;
  KubectlOk({"apply", "-f", file.string()});
  const fs::path data = dir_ / "data";
  const fs::path nodes = data / "nodes";
  // The documents there should be, o2 deleted and o5 of one node: by link name.
  std::map<std::string, fs::path> docs;
  for (int i = 0; i < kObjects; ++i) {
    const std::string name = "o" + std::to_string(i);
    for (int k = 0; k < (i == 2 ? 3 : 1); ++k) {
      const std::string node = name + "-" + std::to_string(k);
      docs[node + ".yaml"] = data / "instances/default" / name / (node + ".yaml");
    }
  }
  auto written = [&](bool o2_too) {
    for (const auto& [link, doc] : docs) {
      if (!o2_too && link.starts_with("o2-")) continue;
      std::error_code ec;
      if (!fs::is_regular_file(doc) || fs::read_symlink(nodes / link, ec) != doc) return false;
    }
    return true;
  };
  // Someone else's links, leading elsewhere: to a file there, and to nothing.
  const fs::path elsewhere = dir_ / "elsewhere.yaml";
  std::ofstream(elsewhere) << "not the controller's\n";
  const std::map<std::string, fs::path> foreign = {
      {"foreign-there.yaml", elsewhere}, {"foreign-nowhere.yaml", dir_ / "nowhere/x.yaml"}};
  auto check = [&] {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kLinksLeadSomewhere,
                                     nodes.string()};
    for (const auto& [link, doc] : docs) {
      if (!link.starts_with("o2-")) argv.push_back(link);
    }
    for (const auto& [link, _] : foreign) argv.push_back(link);
    argv.push_back("--");
    argv.push_back("foreign-nowhere.yaml");
    auto r = RunCommand(argv, BaseEnv());
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& [link, target] : foreign) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(nodes / link, ec), target) << link;
    }
    std::vector<std::string> o5;
    for (const auto& e : fs::directory_iterator(data / "instances/default/o5")) {
      o5.push_back(e.path().filename().string());
    }
    EXPECT_EQ(o5, std::vector<std::string>{"o5-0.yaml"});
    return r.output;
  };

  // A periodic pass that never comes within the test: each pass is one the test asks for.
  Child& c = StartController(data, {}, "1h");
  ASSERT_TRUE(Eventually([&] { return written(true); }, 60s)) << c.Log();
  for (const auto& [link, target] : foreign) fs::create_symlink(target, nodes / link);

  const fs::path instances = data / "instances";
  auto drop_and_delete = [&] {
    KubectlOk({"delete", "divoz", "o2", "--wait=false"});
    Patch("o5", json::parse(R"({"instance": {"clusters": [{"name": "c", "actual": "o5-c",
                                  "nodes": [{"actual": "o5-0", "fqdn": "o5-0"}]}]}})"));
  };
  if (row.refused_first) {
    const fs::path fresh = dir_ / "instances.new";
    if (::geteuid() == 0) {
      fs::create_directory(fresh);
      ASSERT_EQ(::chown(fresh.c_str(), 65534, 65534), 0);
    } else {
      std::ofstream(fresh) << "not a directory\n";
    }
    SwapIn(fresh, instances, data / "instances.m");
    if (HasFatalFailure()) return;
    json before;
    ASSERT_TRUE(Eventually([&] { return (before = FailedPasses(c)).is_object(); })) << c.Log();
    drop_and_delete();
    // Both passes met the refusal, which was said.
    ASSERT_TRUE(Eventually([&] {
      const json now = FailedPasses(c);
      return now.is_object() && now["errors"].get<double>() >= before["errors"].get<double>() + 2;
    })) << c.Log();
    bool said = false;
    for (const auto& l : ErrorLines(c)) {
      said = said || (l.value("msg", "").starts_with("the data directory is refused: ") &&
                      l.value("path", "") == instances.string());
    }
    ASSERT_TRUE(said) << c.Log();
    EXPECT_TRUE(GetDivoz("o2")["metadata"].contains("deletionTimestamp")) << "released";
    // What the line says: remove it.
    fs::remove_all(instances);
  } else {
    RemoveFromItsPath(instances);
    drop_and_delete();
  }
  // A pass of each live object at once (o2 may be gone by the time a label would reach it).
  std::vector<std::string> label = {"label", "--overwrite", "divoz"};
  for (int i = 0; i < kObjects; ++i) {
    if (i != 2) label.push_back("o" + std::to_string(i));
  }
  label.push_back("pass=1");
  KubectlOk(label);
  auto deleted = Kubectl({"wait", "--for=delete", "divoz/o2", "--timeout=60s"});
  EXPECT_EQ(deleted.status, 0) << deleted.output << c.Log();
  ASSERT_TRUE(Eventually([&] { return written(false); }, 60s)) << c.Log();
  EXPECT_EQ(check(), "") << c.Log();
  std::set<std::string> removed;
  for (const auto& l : LogLines(c, "removing orphaned file")) {
    removed.insert(fs::path(l.value("path", "")).filename().string());
  }
  for (const char* link : {"o2-0.yaml", "o2-1.yaml", "o2-2.yaml", "o5-1.yaml", "o5-2.yaml"}) {
    EXPECT_TRUE(removed.contains(link)) << link << "\n" << c.Log();
  }
  EXPECT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();
  EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();

  // As an earlier run that did not look would have left them, in both forms.
  const std::vector<std::pair<std::string, std::string>> stale = {
      {"stale-abs.yaml", (instances / "default/o2/o2-1.yaml").string()},
      {"stale-rel.yaml", "../instances/default/gone/x.yaml"}};
  for (const auto& [link, target] : stale) fs::create_symlink(target, nodes / link);
  std::map<fs::path, ino_t> inodes;
  for (const auto& [link, doc] : docs) {
    struct stat st{};
    if (::stat(doc.c_str(), &st) == 0) inodes[doc] = st.st_ino;
  }
  Child& again = StartController(data, {}, "1h");
  // Every object's pass at the start writes its documents anew.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [doc, ino] : inodes) {
      struct stat st{};
      if (::stat(doc.c_str(), &st) != 0 || st.st_ino == ino) return false;
    }
    return written(false);
  }, 60s)) << again.Log();
  EXPECT_EQ(check(), "") << again.Log();
  EXPECT_TRUE(LogLines(again, "step unsuccessful").empty()) << again.Log();
  EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Log();
}

INSTANTIATE_TEST_SUITE_P(Rows, InstancesMadeAnewE2E,
                         ::testing::Values(MadeAnew{"another_users_removed_as_the_line_says", true},
                                           MadeAnew{"removed_by_hand", false}),
                         [](const auto& info) { return info.param.name; });

// A pod's emptyDir is root's and mode 0777 (with an fsGroup, group-owned by it and setgid):
// a controller of another user writes every document there, in directories of its own.
// Removed while it runs, in a directory that the controller cannot write, it cannot be made
// again: the passes of live objects fail, and a deleted object, whose documents went with
// it, is released.
TEST_F(ControllerE2E, NonRootControllerInARootOwnedWorldWritableDirectoryWritesEveryDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the controller as uid 65534 needs root";
  struct Case {
    std::string name;
    fs::perms mode;
    gid_t group;
    bool removed = false;
  };
  const std::vector<Case> cases = {
      {"emptyDir", fs::perms::all, 0},
      {"emptyDir with fsGroup", fs::perms::all | fs::perms::set_gid, 65534},
      {"emptyDir removed", fs::perms::all, 0, true},
  };
  std::string why;
  Env env = {{"PATH", "/usr/bin:/bin"}};
  const std::string binary = BinaryFor(User{65534, 65534}, env, why);
  if (binary.empty()) GTEST_SKIP() << why;
  KubectlOk({"apply", "-f", kSource + "/examples"});
  const fs::path kubeconfig = dir_ / "kubeconfig-public";
  fs::copy_file(kubeconfig_, kubeconfig);
  fs::permissions(kubeconfig,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path home = dir_ / "nobody-home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  env["HOME"] = home.string();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path data = dir_ / ("emptydir-" + std::to_string(i));
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), 0, cases[i].group), 0);
    fs::permissions(data, cases[i].mode);
    const std::vector<std::string> argv = {
        binary,            "--kubeconfig",     kubeconfig.string(), "--output-data-dir",
        data.string(),     "--metrics-address", "127.0.0.1:0",      "--health-address",
        "127.0.0.1:0",     "--log-format",     "json"};
    const std::string log = (dir_ / ("nobody-" + std::to_string(i) + ".log")).string();
    controllers_.push_back(std::make_unique<Child>(
        argv, env, log, User{65534, 65534}));
    Child& c = *controllers_.back();
    ASSERT_TRUE(Eventually([&] { return CountLinks(data / "nodes") == kExampleOwners.size(); }))
        << c.Log();
    for (const auto& [file, owner] : kExampleOwners) {
      const fs::path doc = data / "instances" / "default" / owner / file;
      EXPECT_EQ(ReadFile(doc), ReadFile(kSource + "/test/e2e/testdata/" + file)) << file;
      EXPECT_EQ(fs::read_symlink(data / "nodes" / file), doc) << file;
    }
    for (const char* own : {"instances", "instances/default", "instances/default/shop", "nodes"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((data / own).c_str(), &st), 0) << own;
      EXPECT_EQ(st.st_uid, 65534u) << own;
    }
    EXPECT_TRUE(LogLines(c, "step unsuccessful").empty()) << c.Log();
    if (cases[i].removed) {
      fs::remove_all(data);
      KubectlOk({"label", "--overwrite", "divoz", "inst-a", "removed=" + std::to_string(i)});
      const std::string cannot =
          "unable to create instance dir: mkdir " + data.string() + ": Permission denied";
      ASSERT_TRUE(Eventually([&] {
        for (const auto& l : LogLines(c, "step unsuccessful")) {
          if (l.value("Divoz", "") == "default/inst-a" && l.value("error", "") == cannot)
            return true;
        }
        return false;
      })) << c.Log();
      auto deleted = Kubectl({"delete", "divoz", "shop", "--timeout=60s"});
      EXPECT_EQ(deleted.status, 0) << deleted.output << c.Log();
      EXPECT_FALSE(fs::exists(data));
    }
    EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
  }
}

TEST_F(ControllerE2E, StartupFailuresEndWithStatusOneBeforeTheManagerStarts) {
  BusyPort busy;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"busy metrics address", {"--metrics-address", busy.Address()}, "unable to start manager: "},
      {"busy health address", {"--health-address", busy.Address()}, "unable to start manager: "},
      {"unreadable kubeconfig",
       {"--kubeconfig", (dir_ / "missing").string()},
       "unable to get config: "},
      {"malformed requeue", {"--requeue", "soon"}, "soon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child& c = StartController(dir_ / "data", tc.args);
    auto status = c.Wait(20s);
    ASSERT_TRUE(status.has_value()) << c.Log();
    EXPECT_EQ(*status, 1) << c.Log();
    EXPECT_NE(c.Log().find(tc.message), std::string::npos) << c.Log();
    EXPECT_EQ(c.Log().find("starting manager"), std::string::npos) << c.Log();
  }
}

// Unshares the mount namespace and mounts at argv[1]: with argv[2] "ro" the directory again
// read-only over itself, else a tmpfs with the options argv[2] ("mode=755"); then runs
// argv[4:] there as uid:gid argv[3] ("-": as it is). Status 77 where this process may not.
constexpr char kMountThen[] = R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 4096, 16384, 1 << 18
at, how, user = os.fsencode(sys.argv[1]), sys.argv[2], sys.argv[3]
def mount():
    if how == "ro":
        return (libc.mount(at, at, None, MS_BIND, None) == 0
                and libc.mount(None, at, None, MS_BIND | MS_REMOUNT | MS_RDONLY, None) == 0)
    return libc.mount(b"tmpfs", at, b"tmpfs", 0, how.encode()) == 0
if (libc.unshare(0x00020000) != 0
        or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0 or not mount()):
    sys.stderr.write("mount: %s\n" % os.strerror(ctypes.get_errno()))
    sys.exit(77)
if user != "-":
    uid, gid = (int(x) for x in user.split(":"))
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
os.execv(sys.argv[4], sys.argv[4:])
)";

// A data directory that the start cannot make or use, and what the line says to do: another
// user's run below a directory of root's (the default /tmp/trelvix made by root first), given
// as it is or relative to the working directory, or empty; a file system mounted read-only
// (the image with no volume at the data directory); a volume mounted there that the image's
// uid cannot write, and the volumes that the line names instead, with which it runs; another
// user's directory at instances in a data directory that every user may write (mode 1777),
// which only root or its owner can remove, or in one of root's that the uid cannot write.
TEST_F(ControllerE2E, DataDirectoryTheStartCannotMakeEndsItWithWhatToDo) {
  struct Case {
    std::string name;
    std::string data;  // below the test's directory, with the option relative to it
    std::string line;  // after "unable to create controller Divoz: unable to create data dir: ",
                       // or "": the controller starts
    std::string mount{};  // at the data directory, as kMountThen's argv[2]
    uid_t as = 0;         // as root, run as this uid (and gid); 0: as root
    bool relative = false;
    // The data directory of root's, of this mode ("1777" or "755", then with nodes of the
    // uid's), holding another user's instances.
    std::string shared{};
  };
  const std::string writable =
      ": give --output-data-dir (OUTPUT_DATA_DIR) a directory that you can write, or, in the "
      "image, mount a volume at <data>";
  const std::string not_ours =
      "<data>/instances is owned by nobody (uid 65534), not a directory of this controller's: "
      "nothing was written or removed there";
  const std::vector<Case> cases = {
      {"permission denied", "roots/data", "mkdir <data>: Permission denied" + writable, "", 65534},
      {"permission denied, a relative path", "rel/data",
       "mkdir <data>: Permission denied" + writable, "", 65534, true},
      {"permission denied, an empty path", "",
       "mkdir /instances: Permission denied: give --output-data-dir (OUTPUT_DATA_DIR) a directory "
       "that you can write (given empty, it is /)",
       "", 65534},
      {"read-only file system", "image/data",
       "mkdir <data>/instances: Read-only file system" + writable, "ro"},
      {"a volume uid 65532 cannot write", "volume/data",
       "mkdir <data>/instances: Permission denied: the volume mounted at <data> is not writable "
       "by uid 65532, gid 65532, as which this controller runs: mount one there that they can "
       "write (an emptyDir, or a volume with fsGroup: 65532 in the pod's securityContext), or "
       "give --output-data-dir (OUTPUT_DATA_DIR) a directory that they can write",
       "mode=755", 65532},
      {"an emptyDir instead", "emptydir/data", "", "mode=777", 65532},
      {"a volume with fsGroup instead", "fsgroup/data", "", "mode=2775,gid=65532", 65532},
      {"another user's directory at instances", "shared/data", not_ours + kRemoveIt, "", 0,
       false, "1777"},
      {"another user's directory at instances, as uid 65532", "sticky/data",
       not_ours + ": its owner, nobody (uid 65534), or root can remove it (the sticky bit of "
                  "<data> keeps others from it), or use another data directory",
       "", 65532, false, "1777"},
      {"another user's directory at instances of a directory uid 65532 cannot write",
       "roots-shared/data",
       not_ours + ": root can replace it with a directory of uid 65532 (who cannot write "
                  "<data>), or use another data directory",
       "", 65532, false, "755"},
  };
  const bool root = ::geteuid() == 0;
  Env env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}};
  std::string binary = TRELVIX_BINARY, why;
  const fs::path kubeconfig = dir_ / "kubeconfig-public";
  if (root) {  // run as other uids
    for (uid_t uid : {65534u, 65532u}) {
      binary = BinaryFor(User{uid, uid}, env, why);
      if (binary.empty()) GTEST_SKIP() << why;
    }
    fs::copy_file(kubeconfig_, kubeconfig);
    fs::permissions(kubeconfig,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  } else {
    fs::copy_file(kubeconfig_, kubeconfig);
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool empty = tc.data.empty();
    const fs::path data = empty ? fs::path("/") : dir_ / tc.data;
    const fs::path above = data.parent_path();
    if (!root && (!tc.mount.empty() || !tc.shared.empty())) {
      std::cout << "skipped \"" << tc.name << "\": needs root\n";
      continue;
    }
    std::optional<User> user;
    const std::string option = empty ? "" : tc.relative ? tc.data : data.string();
    std::vector<std::string> argv = {
        binary,        "--kubeconfig",      kubeconfig.string(), "--output-data-dir",
        option,        "--metrics-address", "127.0.0.1:0",       "--health-address",
        "127.0.0.1:0", "--log-format",      "json",              "--log-level",
        "info"};
    if (!empty) fs::create_directory(above);
    if (root && tc.as != 0) {
      if (tc.mount.empty()) {
        user = User{tc.as, tc.as};
      } else {
        argv.insert(argv.begin(), {"/usr/bin/python3", "-c", kMountThen, data.string(), tc.mount,
                                   std::to_string(tc.as) + ":" + std::to_string(tc.as)});
      }
    } else if (!root && !empty) {
      fs::permissions(above, fs::perms::owner_read | fs::perms::owner_exec);
    }
    if (!tc.mount.empty() || !tc.shared.empty()) {
      fs::create_directory(data);
      fs::permissions(data, fs::perms::all | fs::perms::sticky_bit);  // as the image's
      if (tc.shared == "755") {
        fs::permissions(data, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
        fs::create_directory(data / "nodes");
        ASSERT_EQ(::chown((data / "nodes").c_str(), tc.as, tc.as), 0);
      }
      if (!tc.shared.empty()) {
        fs::create_directory(data / "instances");
        ASSERT_EQ(::chown((data / "instances").c_str(), 65534, 65534), 0);
      }
      if (tc.mount == "ro") {
        argv.insert(argv.begin(), {"/usr/bin/python3", "-c", kMountThen, data.string(), "ro", "-"});
      }
    }
    if (tc.relative) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.string()});
    }
    const std::string log =
        (dir_ / ("start-" + std::to_string(&tc - cases.data()) + ".log")).string();
    controllers_.push_back(std::make_unique<Child>(argv, env, log, user));
    Child& c = *controllers_.back();
    if (tc.line.empty()) {
      std::optional<int> status;
      ASSERT_TRUE(Eventually([&] {
        return !LogLine(c, "starting manager").is_null() || (status = c.Wait(0ms)).has_value();
      })) << c.Log();
      if (status == 77) {
        std::cout << "skipped \"" << tc.name << "\": " << c.Log();
        continue;
      }
      EXPECT_FALSE(status.has_value()) << c.Log();
      EXPECT_EQ(c.Stop(SIGTERM), 0) << c.Log();
      continue;
    }
    auto status = c.Wait(20s);
    ASSERT_TRUE(status.has_value()) << c.Log();
    if (*status == 77 && !tc.mount.empty()) {
      std::cout << "skipped \"" << tc.name << "\": " << c.Log();
      continue;
    }
    EXPECT_EQ(*status, 1) << c.Log();
    std::string want = "unable to create controller Divoz: unable to create data dir: " + tc.line;
    for (size_t at; (at = want.find("<data>")) != std::string::npos;) {
      want.replace(at, 6, data.string());
    }
    json fatal = LogLine(c, want);
    EXPECT_EQ(fatal.is_object() ? fatal.value("level", "") : "", "fatal") << want << "\n"
                                                                         << c.Log();
    EXPECT_TRUE(LogLine(c, "starting manager").is_null()) << c.Log();
    if (!empty && fs::exists(data / "instances")) {
      EXPECT_TRUE(fs::is_empty(data / "instances"));
    }
    if (!empty) fs::permissions(above, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace trelvix::e2e
