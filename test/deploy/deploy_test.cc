// deploy/ applied with kubectl to the development API server, serving the built-in kinds the
// manifests use; then the objects as the server stored them are checked against each other
// and against the binary's own flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "devserver/server.h"
#include "platform/base/nlohmann_json.h"
#include "test/e2e/process.h"

namespace trelvix {
namespace {

namespace fs = std::filesystem;
using e2e::Env;
using e2e::RunCommand;
using nlohmann::json;

const std::string kSource = TRELVIX_SOURCE_DIR;

devserver::ResourceType Kind(std::string group, std::string plural, std::string kind, bool namespaced) {
  devserver::ResourceType t;
  t.group = std::move(group);
  t.versions = {"v1"};
  t.plural = std::move(plural);
  t.singular = kind;
  for (auto& c : t.singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.kind = kind;
  t.list_kind = kind + "List";
  t.namespaced = namespaced;
  return t;
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"/usr/bin/kubectl", "/usr/local/bin/kubectl"}) {
      if (::access(k, X_OK) == 0) kubectl_ = k;
    }
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not installed";
    char tmpl[] = "/tmp/trelvix-deploy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    devserver::ServerOptions o;
    // Namespaces are not made on demand, as in a real cluster: one must come first.
    o.types = {
        Kind("apps", "deployments", "Deployment", true),
        Kind("", "services", "Service", true),
        Kind("", "serviceaccounts", "ServiceAccount", true),
        Kind("rbac.authorization.k8s.io", "clusterroles", "ClusterRole", false),
        Kind("rbac.authorization.k8s.io", "clusterrolebindings", "ClusterRoleBinding", false),
        Kind("apiextensions.k8s.io", "customresourcedefinitions", "CustomResourceDefinition", false),
    };
    server_ = std::make_unique<devserver::DevServer>(o);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().What();
    kubeconfig_ = (dir_ / "kubeconfig").string();
    ASSERT_TRUE(server_->WriteKubeconfig(kubeconfig_));
  }

  void TearDown() override {
    if (server_) server_->Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  e2e::Finished Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), kubectl_);
    Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}, {"KUBECONFIG", kubeconfig_}};
    return RunCommand(args, env);
  }

  fs::path dir_;
  std::string kubectl_;
  std::string kubeconfig_;
  std::unique_ptr<devserver::DevServer> server_;
};

const json& Only(const std::vector<json>& items, const std::string& kind) {
  static const json none;
  const json* found = &none;
  int n = 0;
  for (const auto& i : items) {
    if (i.value("kind", "") == kind) {
      found = &i;
      ++n;
    }
  }
  EXPECT_EQ(n, 1) << kind;
  return *found;
}

TEST_F(DeployTest, AppliesAsIsAndHangsTogether) {
  auto first = Kubectl({"apply", "-f", kSource + "/deploy"});
  ASSERT_EQ(first.status, 0) << first.output;
  auto again = Kubectl({"apply", "-f", kSource + "/deploy"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("configured"), std::string::npos) << "a second apply changes nothing:\n"
                                                                  << again.output;

  auto got = Kubectl({"get", "-f", kSource + "/deploy", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.output;
  json list = json::parse(got.output, nullptr, false);
  ASSERT_TRUE(list.is_object() && list["items"].is_array()) << got.output;
  std::vector<json> items(list["items"].begin(), list["items"].end());

  const json& ns = Only(items, "Namespace");
  const json& sa = Only(items, "ServiceAccount");
  const json& role = Only(items, "ClusterRole");
  const json& binding = Only(items, "ClusterRoleBinding");
  const json& deploy = Only(items, "Deployment");
  const json& service = Only(items, "Service");
  const json& crd = Only(items, "CustomResourceDefinition");
  const std::string namespace_name = ns["metadata"]["name"];
  for (const json* o : {&sa, &deploy, &service}) {
    EXPECT_EQ((*o)["metadata"]["namespace"], namespace_name) << (*o)["kind"];
  }

  // Who the controller runs as, and what it may do.
  const json& pod = deploy["spec"]["template"];
  EXPECT_EQ(pod["spec"]["serviceAccountName"], sa["metadata"]["name"]);
  EXPECT_EQ(binding["roleRef"]["name"], role["metadata"]["name"]);
  EXPECT_EQ(binding["subjects"][0]["name"], sa["metadata"]["name"]);
  EXPECT_EQ(binding["subjects"][0]["namespace"], namespace_name);
  bool divozes = false;
  for (const auto& rule : role["rules"]) {
    if (rule["apiGroups"] == json::array({crd["spec"]["group"]}) &&
        rule["resources"] == json::array({crd["spec"]["names"]["plural"]})) {
      divozes = true;
      // What the controller sends (the end-to-end test measures it): no get, as it reads
      // from its cache; patch releases an object that no longer decodes.
      EXPECT_EQ(rule["verbs"], json::array({"list", "watch", "update", "patch"}));
    }
  }
  EXPECT_TRUE(divozes) << role.dump(2);

  // Selector, pod labels and the Service agree.
  for (const auto& [k, v] : deploy["spec"]["selector"]["matchLabels"].items()) {
    EXPECT_EQ(pod["metadata"]["labels"][k], v) << k;
  }
  for (const auto& [k, v] : service["spec"]["selector"].items()) EXPECT_EQ(pod["metadata"]["labels"][k], v) << k;

  ASSERT_EQ(pod["spec"]["containers"].size(), 1u);
  const json& c = pod["spec"]["containers"][0];
  std::set<std::string> port_names;
  for (const auto& p : c["ports"]) port_names.insert(p["name"]);
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"], "metrics");
  EXPECT_TRUE(port_names.count("metrics"));

  // Liveness only asks whether the process serves; readiness waits for the caches.
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"], "/healthz");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"], "/readyz");
  for (const char* probe : {"livenessProbe", "readinessProbe"}) {
    EXPECT_TRUE(port_names.count(c[probe]["httpGet"]["port"].get<std::string>())) << probe;
  }

  // Hardening as the scaffolds of controller projects have it.
  EXPECT_EQ(pod["spec"]["securityContext"]["runAsNonRoot"], true);
  EXPECT_EQ(pod["spec"]["securityContext"]["runAsUser"], 65532);
  EXPECT_EQ(pod["spec"]["securityContext"]["seccompProfile"]["type"], "RuntimeDefault");
  EXPECT_EQ(c["securityContext"]["readOnlyRootFilesystem"], true);
  EXPECT_EQ(c["securityContext"]["allowPrivilegeEscalation"], false);
  EXPECT_EQ(c["securityContext"]["capabilities"]["drop"], json::array({"ALL"}));
  for (const char* kind : {"requests", "limits"}) {
    for (const char* r : {"cpu", "memory"}) EXPECT_TRUE(c["resources"][kind].contains(r)) << kind << " " << r;
  }

  // A side-loaded image is used as it is, never pulled.
  EXPECT_EQ(c["image"], "trelvix:latest");
  EXPECT_NE(c.value("imagePullPolicy", "Always"), "Always");

  // Every mount is an emptyDir volume; /tmp is one, so profiles can be written.
  std::map<std::string, std::string> mounts;
  for (const auto& m : c["volumeMounts"]) mounts[m["mountPath"]] = m["name"];
  ASSERT_TRUE(mounts.count("/tmp"));
  for (const auto& [path, name] : mounts) {
    bool found = false;
    for (const auto& v : pod["spec"]["volumes"]) found = found || (v["name"] == name && v.contains("emptyDir"));
    EXPECT_TRUE(found) << path;
  }

  // The arguments are flags the binary has, and the data directory is mounted.
  auto help = RunCommand({TRELVIX_BINARY, "--help"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(help.status, 0) << help.output;
  for (const auto& arg : c["args"]) {
    std::string a = arg;
    std::string flag = a.substr(0, a.find('='));
    EXPECT_NE(help.output.find(flag + " "), std::string::npos) << flag;
    if (flag == "--output-data-dir") {
      EXPECT_TRUE(mounts.count(a.substr(a.find('=') + 1))) << a;
    }
  }
}

}  // namespace
}  // namespace trelvix
