#include "platform/kube/client/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/client/base64.h"
#include "platform/kube/client/resolve.h"
#include "platform/kube/client/test_util.h"
#include "platform/kube/client/token_file.h"

namespace trelvix::kube::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr char kFileA[] = R"(apiVersion: v1
kind: Config
current-context: ctx-a
clusters:
- name: c1
  cluster:
    server: https://a.example:6443
contexts:
- name: ctx-a
  context: {cluster: c1, user: u1, namespace: ns-a}
users:
- name: u1
  user: {token: token-a}
)";

constexpr char kFileB[] = R"(current-context: ctx-b
clusters:
- name: c1
  cluster: {server: https://shadowed.example}
- name: c2
  cluster:
    server: b2.example:443/
    certificate-authority: certs/ca.pem
contexts:
- name: ctx-a
  context: {cluster: c2, user: u2}
- name: ctx-b
  context: {cluster: c2, user: u2}
users:
- name: u2
  user: {tokenFile: tok}
)";

TEST(KubeconfigTest, MergeAndSelection) {
  TempDir dir;
  std::string a = dir.Write("a/config", kFileA);
  std::string b = dir.Write("b/config", kFileB);
  std::string missing = dir.File("missing");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string context;
    std::string host, token, token_file, ns, ca_file;
  };
  std::vector<Case> cases = {
      {"first file wins", {a, b}, "", "https://a.example:6443", "token-a", "", "ns-a", ""},
      {"other order",
       {b, a},
       "",
       "https://b2.example:443",
       "",
       dir.File("b/tok"),
       "",
       dir.File("b/certs/ca.pem")},
      {"missing file skipped",
       {missing, a},
       "",
       "https://a.example:6443",
       "token-a",
       "",
       "ns-a",
       ""},
      {"explicit context",
       {a, b},
       "ctx-b",
       "https://b2.example:443",
       "",
       dir.File("b/tok"),
       "",
       dir.File("b/certs/ca.pem")},
      {"first definition of a context wins",
       {b, a},
       "ctx-a",
       "https://b2.example:443",
       "",
       dir.File("b/tok"),
       "",
       dir.File("b/certs/ca.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = LoadKubeconfigFiles(c.files);
    ASSERT_TRUE(merged) << merged.error().What();
    auto cfg = ConfigForContext(*merged, c.context);
    ASSERT_TRUE(cfg) << cfg.error().What();
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->bearer_token, c.token);
    EXPECT_EQ(cfg->bearer_token_file, c.token_file);
    EXPECT_EQ(cfg->default_namespace, c.ns);
    EXPECT_EQ(cfg->ca_file, c.ca_file);
  }
}

TEST(KubeconfigTest, NoFileAtAll) {
  TempDir dir;
  auto merged = LoadKubeconfigFiles({dir.File("x"), dir.File("y")});
  ASSERT_FALSE(merged);
  EXPECT_THAT(merged.error().What(), HasSubstr(dir.File("x")));
  EXPECT_THAT(merged.error().What(), HasSubstr(dir.File("y")));
}

TEST(KubeconfigTest, DataIsDecodedAndKeptBesideFiles) {
  TempDir dir;
  std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::string text =
      "current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\n"
      "    certificate-authority: /etc/ca.pem\n    certificate-authority-data: " +
      Base64Encode(pem) +
      "\n    tls-server-name: api.internal\n    proxy-url: http://proxy:3128\n"
      "    disable-compression: true\n"
      "contexts:\n- name: x\n  context: {cluster: c, user: u}\n"
      "users:\n- name: u\n  user:\n    client-certificate-data: " +
      Base64Encode("CERT") + "\n    client-key-data: " + Base64Encode("KEY") + "\n";
  auto cfg = ConfigForContext(*ParseKubeconfig(text, dir.File("cfg")));
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->ca_data, pem);
  EXPECT_EQ(cfg->ca_file, "/etc/ca.pem");
  EXPECT_EQ(cfg->cert_data, "CERT");
  EXPECT_EQ(cfg->key_data, "KEY");
  EXPECT_EQ(cfg->tls_server_name, "api.internal");
  EXPECT_EQ(cfg->proxy_url, "http://proxy:3128");
  EXPECT_TRUE(cfg->disable_compression);
  EXPECT_FALSE(ConfigForContext(*ParseKubeconfig(kFileA, dir.File("a")))->disable_compression);
}

TEST(KubeconfigTest, ExecStanza) {
  std::string text = R"(current-context: x
clusters: [{name: c, cluster: {server: "https://h"}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/plugin
      args: [get-token, --cluster, one]
      env: [{name: REGION, value: eu}]
      provideClusterInfo: true
)";
  auto cfg = ConfigForContext(*ParseKubeconfig(text, "/conf/dir/config"));
  ASSERT_TRUE(cfg) << cfg.error().What();
  ASSERT_TRUE(cfg->exec);
  EXPECT_EQ(cfg->exec->command, "./bin/plugin");
  EXPECT_EQ(cfg->exec->base_dir, "/conf/dir");
  EXPECT_THAT(cfg->exec->args, ::testing::ElementsAre("get-token", "--cluster", "one"));
  ASSERT_EQ(cfg->exec->env.size(), 1u);
  EXPECT_EQ(cfg->exec->env[0], std::make_pair(std::string("REGION"), std::string("eu")));
  EXPECT_TRUE(cfg->exec->provide_cluster_info);
}

// Every file of this table carries secrets; none may surface in an error text.
constexpr char kSecretUser[] = "- name: s\n  user: {token: SECRET-TOKEN, password: SECRET-PASS}\n";

TEST(KubeconfigTest, MalformedFilesNameFileAndField) {
  struct Case {
    std::string name, text, want;
  };
  std::vector<Case> cases = {
      {"syntax", "users:\n" + std::string(kSecretUser) + "clusters: [", "line "},
      {"not a mapping", "- a\n- b\n", "must be a mapping"},
      {"list is a map", "users:\n" + std::string(kSecretUser) + "clusters: {a: 1}\n",
       "clusters: must be a list"},
      {"server not a string", "clusters:\n- name: c\n  cluster: {server: [1]}\n",
       "clusters[name=c].cluster.server: must be a string"},
      {"entry without name", "clusters:\n- cluster: {server: x}\n", "clusters[0].name: missing"},
      {"entry without body", "contexts:\n- name: k\n", "contexts[name=k].context: missing"},
      {"bad base64", "users:\n- name: u\n  user: {client-key-data: 'SECRET!!'}\n",
       "users[name=u].user.client-key-data: not valid base64"},
      {"bad boolean",
       "clusters:\n- name: c\n  cluster: {server: x, insecure-skip-tls-verify: maybe}\n",
       "clusters[name=c].cluster.insecure-skip-tls-verify: must be a boolean"},
      {"exec without version", "users:\n- name: u\n  user: {exec: {command: x}}\n",
       "users[name=u].user.exec.apiVersion: missing"},
      {"exec old version",
       "users:\n- name: u\n  user: {exec: {command: x, apiVersion: "
       "client.authentication.k8s.io/v1alpha1}}\n",
       "unsupported version"},
      {"exec env entry",
       "users:\n- name: u\n  user: {exec: {command: x, apiVersion: "
       "client.authentication.k8s.io/v1, env: [{value: SECRET-X}]}}\n",
       "users[name=u].user.exec.env[0].name: missing"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(c.name, c.text);
    auto got = LoadKubeconfigFiles({path});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), HasSubstr("kubeconfig " + path + ": "));
    EXPECT_THAT(got.error().What(), HasSubstr(c.want));
    EXPECT_THAT(got.error().What(), Not(HasSubstr("SECRET")));
  }
}

TEST(KubeconfigTest, BadSelectionNamesFileAndField) {
  auto file = [](std::string cluster, std::string user, std::string ctx = "current-context: x\n") {
    return ctx + "clusters:\n- name: c\n  cluster: " + cluster +
           "\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
           "- name: dangling\n  context: {cluster: nope, user: u}\n"
           "users:\n- name: u\n  user: " +
           user + "\n";
  };
  struct Case {
    std::string name, text, context, want;
  };
  std::vector<Case> cases = {
      {"no current context", file("{server: h}", "{token: SECRET-T}", ""), "",
       "current-context is not set"},
      {"unknown context", file("{server: h}", "{token: SECRET-T}"), "other",
       "context \"other\" not found"},
      {"dangling cluster", file("{server: h}", "{token: SECRET-T}"), "dangling",
       "contexts[name=dangling].context.cluster: cluster \"nope\" not found"},
      {"no server", file("{insecure-skip-tls-verify: true}", "{token: SECRET-T}"), "",
       "clusters[name=c].cluster.server: missing"},
      {"bad scheme", file("{server: 'ftp://h'}", "{token: SECRET-T}"), "",
       "clusters[name=c].cluster.server: scheme must be http or https"},
      {"insecure with CA",
       file("{server: h, insecure-skip-tls-verify: true, certificate-authority: /ca}",
            "{token: SECRET-T}"),
       "", "clusters[name=c].cluster: certificate-authority together with insecure"},
      {"cert without key", file("{server: h}", "{client-certificate: /c.pem}"), "",
       "users[name=u].user: client-certificate given without client-key"},
      {"token and password",
       file("{server: h}", "{token: SECRET-T, username: me, password: SECRET-P}"), "",
       "users[name=u].user: more than one authentication method"},
      {"auth provider",
       file("{server: h}", "{auth-provider: {name: gcp, config: {access-token: SECRET-A}}}"), "",
       "users[name=u].user.auth-provider: not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseKubeconfig(c.text, "/k/config");
    ASSERT_TRUE(parsed) << parsed.error().What();
    auto cfg = ConfigForContext(*parsed, c.context);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().What(), HasSubstr("kubeconfig /k/config: "));
    EXPECT_THAT(cfg.error().What(), HasSubstr(c.want));
    EXPECT_THAT(cfg.error().What(), Not(HasSubstr("SECRET")));
  }
}

// What kubectl reads of a kubeconfig user (`kubectl config view`), or null when it is not
// installed.
nlohmann::json KubectlUser(const TempDir& dir, const std::string& path) {
  std::string kubectl;
  for (const char* k : {"/usr/bin/kubectl", "/usr/local/bin/kubectl"}) {
    if (::access(k, X_OK) == 0) kubectl = k;
  }
  if (kubectl.empty()) return nullptr;
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + dir.path() + "' KUBECONFIG='" + path +
                    "' " + kubectl + " config view --raw -o json";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  nlohmann::json view = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(view.is_object()) << out;
  if (!view.is_object() || !view["users"].is_array() || view["users"].empty()) return {};
  return view["users"][0]["user"];
}

// A user who impersonates another is refused where the configuration is resolved, before any
// client exists: acting with the credentials' own rights would pass an RBAC trial that the
// identity named would fail. The field named is the one kubectl reads and acts on.
TEST(KubeconfigTest, ImpersonationIsRefusedNamingTheField) {
  struct Case {
    std::string name, user, field;  // field "": accepted
  };
  std::vector<Case> cases = {
      {"user", "as: trelvix-limited", "as"},
      {"groups", "as-groups: [limited]", "as-groups"},
      {"uid", "as-uid: '1234'", "as-uid"},
      {"extra", "as-user-extra: {reason: [testing]}", "as-user-extra"},
      {"user and groups", "as: trelvix-limited, as-groups: [limited, other]", "as"},
      {"empty values impersonate no one", "as: '', as-groups: [], as-user-extra: {}", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text =
        "apiVersion: v1\nkind: Config\ncurrent-context: x\n"
        "clusters: [{name: c, cluster: {server: 'https://127.0.0.1:1'}}]\n"
        "contexts: [{name: x, context: {cluster: c, user: u}}]\n"
        "users: [{name: u, user: {token: SECRET-T, " +
        c.user + "}}]\n";
    std::string path = dir.Write("kc-" + std::to_string(&c - cases.data()), text);
    auto cfg = ResolveConfig({.getenv = [&](const std::string& k) -> std::optional<std::string> {
      if (k == "KUBECONFIG") return path;
      return std::nullopt;
    }});
    nlohmann::json kubectl = KubectlUser(dir, path);
    if (c.field.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().What();
      EXPECT_EQ(cfg->bearer_token, "SECRET-T");
      if (!kubectl.is_null()) {
        for (const char* key : {"as", "as-uid", "as-groups", "as-user-extra"}) {
          EXPECT_FALSE(kubectl.contains(key)) << key << " " << kubectl.dump();
        }
      }
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().What(), HasSubstr("kubeconfig " + path + ": users[name=u].user." +
                                              c.field + ": impersonation is not supported"));
    EXPECT_THAT(cfg.error().What(), Not(HasSubstr("SECRET")));
    if (!kubectl.is_null()) {
      EXPECT_TRUE(kubectl.contains(c.field)) << kubectl.dump();
    }
  }
}

TEST(KubeconfigTest, SplitPath) {
  EXPECT_THAT(SplitKubeconfigPath("/a::/b:"), ::testing::ElementsAre("/a", "/b"));
  EXPECT_TRUE(SplitKubeconfigPath("").empty());
}

TEST(RESTConfigTest, DisplayFormHidesSecrets) {
  RESTConfig cfg;
  cfg.host = "https://h:6443";
  cfg.bearer_token = "SECRET-TOKEN";
  cfg.password = "SECRET-PASS";
  cfg.username = "admin";
  cfg.key_data = "SECRET-KEY";
  cfg.proxy_url = "http://user:SECRET-PROXY@proxy:3128";
  std::string s = cfg.String();
  EXPECT_THAT(s, Not(HasSubstr("SECRET")));
  EXPECT_THAT(s, HasSubstr("host=https://h:6443"));
  EXPECT_THAT(s, HasSubstr("token=[redacted]"));
  EXPECT_THAT(s, HasSubstr("username=admin"));
  EXPECT_THAT(s, HasSubstr("proxy-url=http://[redacted]@proxy:3128"));
}

class FakeEnv {
 public:
  std::map<std::string, std::string> vars;
  Getenv Fn() {
    return [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ResolveTest, InCluster) {
  TempDir sa;
  sa.Write("token", "sa-token\n");
  sa.Write("ca.crt", "CA");
  sa.Write("namespace", "team-a\n");
  FakeEnv env;
  ResolveOptions o{.getenv = env.Fn(), .service_account_dir = sa.path()};

  auto none = InClusterConfig(o);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().What(), HasSubstr("KUBERNETES_SERVICE_HOST"));

  env.vars = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  auto cfg = InClusterConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->host, "https://10.0.0.1:443");
  EXPECT_EQ(cfg->bearer_token_file, sa.File("token"));
  EXPECT_EQ(cfg->ca_file, sa.File("ca.crt"));
  EXPECT_EQ(cfg->default_namespace, "team-a");

  env.vars["KUBERNETES_SERVICE_HOST"] = "fd00::1";
  EXPECT_EQ(InClusterConfig(o)->host, "https://[fd00::1]:443");

  env.vars["KUBERNETES_SERVICE_PORT"] = "443/x";
  EXPECT_FALSE(InClusterConfig(o));
  env.vars["KUBERNETES_SERVICE_PORT"] = "443";

  std::filesystem::remove(sa.File("token"));
  auto no_token = InClusterConfig(o);
  ASSERT_FALSE(no_token);
  EXPECT_THAT(no_token.error().What(), HasSubstr(sa.File("token")));
}

TEST(ResolveTest, Chain) {
  TempDir home, sa, other;
  home.Write(".kube/config",
             "current-context: h\nclusters: [{name: c, cluster: {server: 'https://home'}}]\n"
             "contexts: [{name: h, context: {cluster: c}}]\n");
  std::string explicit_file = other.Write(
      "cfg",
      "current-context: e\nclusters: [{name: c, cluster: {server: 'https://explicit'}}]\n"
      "contexts: [{name: e, context: {cluster: c}}]\n");
  sa.Write("token", "t");
  sa.Write("ca.crt", "CA");
  std::map<std::string, std::string> cluster_env = {{"KUBERNETES_SERVICE_HOST", "10.1.1.1"},
                                                    {"KUBERNETES_SERVICE_PORT", "6443"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_host;  // "" for an error
  };
  auto with = [](std::map<std::string, std::string> m, std::string k, std::string v) {
    m[k] = v;
    return m;
  };
  std::vector<Case> cases = {
      {"KUBECONFIG first",
       with(with(cluster_env, "KUBECONFIG", explicit_file), "HOME", home.path()),
       "https://explicit"},
      {"empty KUBECONFIG, in cluster",
       with(with(cluster_env, "KUBECONFIG", ""), "HOME", home.path()), "https://10.1.1.1:6443"},
      {"home last", {{"KUBECONFIG", ""}, {"HOME", home.path()}}, "https://home"},
      {"KUBECONFIG naming a missing file",
       {{"KUBECONFIG", other.File("nope")}, {"HOME", home.path()}},
       ""},
      {"nothing", {{"HOME", other.path()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.vars = c.env;
    auto cfg = ResolveConfig({.getenv = env.Fn(), .service_account_dir = sa.path()});
    if (c.want_host.empty()) {
      EXPECT_FALSE(cfg);
    } else {
      ASSERT_TRUE(cfg) << cfg.error().What();
      EXPECT_EQ(cfg->host, c.want_host);
    }
  }
}

TEST(TokenFileTest, RereadAtMostOncePerPeriod) {
  TempDir dir;
  std::string path = dir.Write("token", "first\n");
  auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  auto now = t0;
  TokenFile file(path, [&] { return now; });
  EXPECT_EQ(file.Token().value(), "first");
  dir.Write("token", "second");
  now = t0 + std::chrono::seconds(59);
  EXPECT_EQ(file.Token().value(), "first");
  now = t0 + std::chrono::seconds(61);
  EXPECT_EQ(file.Token().value(), "second");
  // A file gone during rotation keeps the last good token.
  std::filesystem::remove(path);
  now = t0 + std::chrono::minutes(5);
  EXPECT_EQ(file.Token().value(), "second");

  TokenFile empty(dir.Write("empty", " \n"));
  ASSERT_FALSE(empty.Token());
  EXPECT_THAT(empty.Token().error().What(), HasSubstr("empty"));
}

TEST(Base64Test, RejectsMalformed) {
  EXPECT_EQ(Base64Decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(Base64Decode("aGVs\nbG8=").value(), "hello");
  for (const char* bad : {"aGVsbG8", "a=GV", "aGVsbG8=x===", "!!!!"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace trelvix::kube::client
