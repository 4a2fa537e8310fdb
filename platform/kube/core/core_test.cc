// Pod and service records: published JSON form against realistic specs and against the
// python3-kubernetes models, protobuf form against libprotobuf, copies and equality.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/core/core.pb.h"
#include "platform/kube/core/register.h"
#include "platform/proto/testing/oracle.h"
#include "platform/reflect/type.h"

namespace trelvix::kube::core::v1 {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

// The text must come back unchanged from a decode and encode, so it is written in the form the
// encoder publishes. For example, the init container carries an empty resources object because
// Container always writes that key. Several zeros and falses, such as priority 0,
// tolerationSeconds 0 and optional false, check that a set zero isn't dropped.
constexpr std::string_view kPodSpec = R"({
  "volumes": [
    {"name": "data", "persistentVolumeClaim": {"claimName": "data-0", "readOnly": true}},
    {"name": "cfg", "configMap": {"name": "cfg", "items": [{"key": "a", "path": "a.yaml", "mode": 420}],
      "defaultMode": 292, "optional": false}},
    {"name": "scratch", "emptyDir": {"medium": "Memory", "sizeLimit": "64Mi"}},
    {"name": "info", "downwardAPI": {"items": [{"path": "labels",
      "fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.labels"}}]}},
    {"name": "tok", "projected": {"sources": [{"serviceAccountToken": {"audience": "api",
      "expirationSeconds": 3600, "path": "token"}}, {"secret": {"name": "s1"}}]}}
  ],
  "initContainers": [{"name": "init", "image": "busybox:1.36", "command": ["sh", "-c", "echo hi > /d/x"],
    "resources": {}, "volumeMounts": [{"name": "data", "mountPath": "/d"}]}],
  "containers": [{
    "name": "app", "image": "registry.local/app:2.1", "args": ["--port=8080"],
    "ports": [{"name": "http", "containerPort": 8080, "protocol": "TCP"},
              {"containerPort": 9090, "protocol": "UDP"}],
    "env": [{"name": "POD_IP", "valueFrom": {"fieldRef": {"apiVersion": "v1", "fieldPath": "status.podIP"}}},
            {"name": "LIMIT", "valueFrom": {"resourceFieldRef": {"containerName": "app",
              "resource": "limits.memory", "divisor": "1Mi"}}},
            {"name": "PLAIN", "value": "x<&>y"}],
    "envFrom": [{"prefix": "C_", "configMapRef": {"name": "cfg", "optional": true}}],
    "resources": {"limits": {"cpu": "1500m", "memory": "2Gi"}, "requests": {"cpu": "250m", "memory": "1Gi"}},
    "volumeMounts": [{"name": "cfg", "readOnly": true, "mountPath": "/etc/app", "subPath": "a.yaml"}],
    "livenessProbe": {"httpGet": {"path": "/healthz", "port": "http", "scheme": "HTTP",
      "httpHeaders": [{"name": "X-Probe", "value": "1"}]}, "initialDelaySeconds": 5, "periodSeconds": 10},
    "readinessProbe": {"tcpSocket": {"port": 8080}, "timeoutSeconds": 2, "failureThreshold": 3},
    "startupProbe": {"exec": {"command": ["cat", "/tmp/ready"]}, "terminationGracePeriodSeconds": 0},
    "lifecycle": {"preStop": {"exec": {"command": ["sleep", "5"]}}},
    "terminationMessagePath": "/dev/termination-log", "terminationMessagePolicy": "File",
    "imagePullPolicy": "IfNotPresent",
    "securityContext": {"capabilities": {"drop": ["ALL"]}, "privileged": false, "runAsUser": 1000,
      "runAsNonRoot": true, "readOnlyRootFilesystem": true, "allowPrivilegeEscalation": false,
      "seccompProfile": {"type": "RuntimeDefault"}}
  }],
  "restartPolicy": "Always", "terminationGracePeriodSeconds": 30, "dnsPolicy": "ClusterFirst",
  "nodeSelector": {"disk": "ssd", "Zone": "b"}, "serviceAccountName": "app",
  "securityContext": {"fsGroup": 2000, "supplementalGroups": [3000, -1], "sysctls": [{"name": "net.core.somaxconn", "value": "1024"}]},
  "imagePullSecrets": [{"name": "reg"}],
  "affinity": {
    "nodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": {"nodeSelectorTerms": [
      {"matchExpressions": [{"key": "kubernetes.io/arch", "operator": "In", "values": ["amd64", "arm64"]}]}]},
      "preferredDuringSchedulingIgnoredDuringExecution": [{"weight": 10, "preference": {"matchFields": [
        {"key": "metadata.name", "operator": "NotIn", "values": ["n1"]}]}}]},
    "podAntiAffinity": {"preferredDuringSchedulingIgnoredDuringExecution": [{"weight": 100,
      "podAffinityTerm": {"labelSelector": {"matchLabels": {"app": "web"},
        "matchExpressions": [{"key": "tier", "operator": "Exists"}]},
        "namespaces": ["prod"], "topologyKey": "kubernetes.io/hostname"}}]}
  },
  "schedulerName": "default-scheduler",
  "tolerations": [{"key": "dedicated", "operator": "Equal", "value": "db", "effect": "NoSchedule"},
                  {"operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 0}],
  "hostAliases": [{"ip": "10.0.0.1", "hostnames": ["db.local"]}],
  "priority": 0, "enableServiceLinks": true, "preemptionPolicy": "PreemptLowerPriority",
  "topologySpreadConstraints": [{"maxSkew": 1, "topologyKey": "zone", "whenUnsatisfiable": "DoNotSchedule",
    "labelSelector": {"matchLabels": {"app": "web"}}}]
})";

// targetPort appears once as a name and once as a number, so both forms of the field are covered,
// and allocateLoadBalancerNodePorts false must not be dropped as if it were absent.
constexpr std::string_view kServiceSpec = R"({
  "ports": [{"name": "http", "protocol": "TCP", "port": 80, "targetPort": "http"},
            {"name": "metrics", "protocol": "TCP", "appProtocol": "http", "port": 9090, "targetPort": 9090, "nodePort": 30090}],
  "selector": {"app": "web"}, "clusterIP": "10.96.0.10", "clusterIPs": ["10.96.0.10"],
  "type": "NodePort", "externalIPs": ["192.0.2.1"], "sessionAffinity": "ClientIP",
  "externalTrafficPolicy": "Local",
  "sessionAffinityConfig": {"clientIP": {"timeoutSeconds": 10800}},
  "ipFamilies": ["IPv4"], "ipFamilyPolicy": "SingleStack", "allocateLoadBalancerNodePorts": false,
  "internalTrafficPolicy": "Cluster"
})";

// EXPECT is used since ASSERT can't appear in a function that returns a value; a failed decode is
// recorded and the test goes on with what was filled in. The error text is evaluated only on
// failure, when st does hold an error.
template <class M>
M Decode(std::string_view text) {
  M m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st) << st.error().What();
  return m;
}

// Returns parsed JSON, so comparisons ignore key order and white space. A failed encode gives
// null, which can't equal an object.
template <class M>
json Encode(const M& m) {
  auto out = m.MarshalJSON();
  EXPECT_TRUE(out) << out.error().What();
  return out ? json::parse(*out) : json();
}

TEST(CoreJSON, RealisticSpecsRoundTrip) {
  struct Case {
    const char* name;
    std::string_view text;
    json got;
  };
  // The specs are decoded and encoded while this table is built, so decode failures are reported
  // before the loop and without a case name.
  const Case cases[] = {
      {"pod spec", kPodSpec, Encode(Decode<PodSpec>(kPodSpec))},
      {"service spec", kServiceSpec, Encode(Decode<ServiceSpec>(kServiceSpec))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, json::parse(c.text)) << c.name << "\n"
                                          << json::diff(json::parse(c.text), c.got).dump();
  }
}

TEST(CoreJSON, DecodedValuesAndPublishedEmptyForms) {
  PodSpec spec = Decode<PodSpec>(kPodSpec);
  const Container& app = spec.Containers[0];
  EXPECT_EQ(app.Resources.Limits.find("memory")->second.String(), "2Gi");
  EXPECT_EQ(app.Resources.Limits.find("cpu")->second.String(), "1500m");
  // The handler is embedded in the probe: it can be reached as the ProbeHandler member or, as on
  // the next line, through an accessor on the probe itself. A port given as text is read with
  // StrVal(), a numeric one with IntVal().
  EXPECT_EQ(app.LivenessProbe->ProbeHandler.HTTPGet->Port.StrVal(), "http");
  EXPECT_EQ(app.ReadinessProbe->GetTCPSocket()->Port.IntVal(), 8080);
  EXPECT_EQ(app.Ports[0].ContainerPortNumber, 8080);
  EXPECT_EQ(spec.Volumes[2].VolumeSource.EmptyDir->SizeLimit->String(), "64Mi");
  EXPECT_EQ(spec.Volumes[1].GetConfigMap()->GetName(), "cfg");  // embedded reference
  // The input holds tolerationSeconds 0; has_value() tells that from an absent key, which a plain
  // integer couldn't.
  ASSERT_TRUE(spec.Tolerations[1].TolerationSeconds.has_value());

  // Records held by value are never left out; lists without omitempty are null.
  EXPECT_EQ(Encode(Container{}), json::parse(R"({"name":"","resources":{}})"));
  EXPECT_EQ(Encode(PodSpec{}), json::parse(R"({"containers":null})"));
  EXPECT_EQ(Encode(ServicePort{}), json::parse(R"({"port":0,"targetPort":0})"));
  EXPECT_EQ(Encode(PodStatus{}), json::parse("{}"));
  EXPECT_EQ(Encode(ContainerStatus{}),
            json::parse(R"({"name":"","state":{},"lastState":{},"ready":false,"restartCount":0,
                            "image":"","imageID":""})"));
}

TEST(CoreJSON, ErrorsNameTheFieldAndUnknownKeysAreIgnored) {
  struct Case {
    const char* json;
    const char* needle;  // nullptr: decodes
  };
  // Errors name the record that holds the field and its JSON key, not the path from the root: a
  // bad port deep in a pod spec gives ContainerPort.containerPort. The quantity 1x fails since x
  // isn't a known suffix. The last case has unknown keys at two levels, with a nested value that
  // must be skipped whole.
  const Case cases[] = {
      {R"({"containers":[{"name":"a","ports":[{"containerPort":"80"}]}]})",
       "ContainerPort.containerPort"},
      {R"({"containers":[{"name":"a","resources":{"limits":{"cpu":"1x"}}}]})",
       "ResourceRequirements.limits"},
      {R"({"hostNetwork":"yes"})", "PodSpec.hostNetwork"},
      {R"({"tolerations":{"key":"a"}})", "PodSpec.tolerations"},
      {R"({"containers":[{"name":"a","futureField":[1,{"x":null}]}],"alsoNew":7})", nullptr},
  };
  for (const auto& c : cases) {
    PodSpec m;
    auto st = m.UnmarshalJSON(c.json);
    if (c.needle == nullptr) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().What();
      continue;
    }
    ASSERT_FALSE(st) << c.json;
    EXPECT_NE(st.error().What().find(c.needle), std::string::npos) << st.error().What();
  }
  ServiceSpec svc;
  auto st = svc.UnmarshalJSON(R"({"ports":[{"port":80,"targetPort":true}]})");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("targetPort"), std::string::npos) << st.error().What();
}

// Fixture for the tests that put our protobuf bytes before libprotobuf. Each test gets its own
// oracle, and the ASSERT in SetUp keeps the body from running when the oracle isn't usable.
class CoreWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    oracle_ = std::make_unique<proto::testing::Oracle>();
    ASSERT_TRUE(oracle_->ok());
  }
  std::unique_ptr<pb::Message> Oracle(const std::string& name, const std::vector<std::uint8_t>& b) {
    return oracle_->Parse(name, b);
  }
  std::unique_ptr<proto::testing::Oracle> oracle_;
};

// Checks the wire form in two ways: our own Unmarshal must restore the record, and libprotobuf
// must read the same bytes under the published field numbers. The first alone would miss a wrong
// number, because writer and reader could share the mistake.
TEST_F(CoreWireTest, RoundTripAndLibprotobufReadsThePublishedNumbers) {
  PodSpec spec = Decode<PodSpec>(kPodSpec);
  auto bytes = spec.Marshal();
  ASSERT_TRUE(bytes);
  PodSpec back;
  ASSERT_TRUE(back.Unmarshal(*bytes));
  // The wire form can't tell an empty list from an absent one while operator== does, so the JSON
  // forms are compared.
  EXPECT_EQ(Encode(back), Encode(spec));

  auto m = Oracle("k8s.io.api.core.v1.PodSpec", *bytes);
  // libprotobuf re-encodes deterministically in field-number order, as we do.
  std::string again;
  ASSERT_TRUE(m->SerializeToString(&again));
  EXPECT_EQ(again, std::string(bytes->begin(), bytes->end()));
  // From here on fields are read through reflection. References such as c and entry point into m,
  // so m has to stay alive while they are used.
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  EXPECT_EQ(d->FindFieldByName("containers")->number(), 2);
  EXPECT_EQ(d->FindFieldByName("initContainers")->number(), 20);
  const auto& c = r->GetRepeatedMessage(*m, d->FindFieldByName("containers"), 0);
  const pb::Descriptor* cd = c.GetDescriptor();
  EXPECT_EQ(c.GetReflection()->GetString(c, cd->FindFieldByNumber(2)), "registry.local/app:2.1");
  // resources(8).limits(1) is a map of Quantity {string = 1}.
  const auto& res = c.GetReflection()->GetMessage(c, cd->FindFieldByNumber(8));
  // A protobuf map is a repeated entry message with the key in field 1 and the value in field 2.
  // Entry 0 is expected to be cpu, which sorts before memory.
  const auto& entry =
      res.GetReflection()->GetRepeatedMessage(res, res.GetDescriptor()->FindFieldByNumber(1), 0);
  EXPECT_EQ(entry.GetReflection()->GetString(entry, entry.GetDescriptor()->FindFieldByNumber(1)),
            "cpu");
  const auto& q =
      entry.GetReflection()->GetMessage(entry, entry.GetDescriptor()->FindFieldByNumber(2));
  EXPECT_EQ(q.GetReflection()->GetString(q, q.GetDescriptor()->FindFieldByNumber(1)), "1500m");

  ServiceSpec svc = Decode<ServiceSpec>(kServiceSpec);
  auto sb = svc.Marshal();
  ASSERT_TRUE(sb);
  ServiceSpec sback;
  ASSERT_TRUE(sback.Unmarshal(*sb));
  EXPECT_EQ(Encode(sback), Encode(svc));
  auto sm = Oracle("k8s.io.api.core.v1.ServiceSpec", *sb);
  // targetPort (4) of the first port: IntOrString {type = 1 (String), strVal = "http"}.
  const auto& port =
      sm->GetReflection()->GetRepeatedMessage(*sm, sm->GetDescriptor()->FindFieldByNumber(1), 0);
  const auto& tp =
      port.GetReflection()->GetMessage(port, port.GetDescriptor()->FindFieldByNumber(4));
  EXPECT_EQ(tp.GetReflection()->GetInt64(tp, tp.GetDescriptor()->FindFieldByNumber(1)), 1);
  EXPECT_EQ(tp.GetReflection()->GetString(tp, tp.GetDescriptor()->FindFieldByNumber(3)), "http");
}

TEST_F(CoreWireTest, NonPointerFieldsAlwaysWrittenPointersOnlyWhenSet) {
  struct Case {
    const char* name;
    Result<std::vector<std::uint8_t>> got;
    std::string want;
  };
  Toleration tol;
  tol.TolerationSeconds = 0;
  // Prints the bytes as lower-case hex. Each field starts with a tag, the field number times 8
  // plus the wire type: 0a is field 1 with a length, and 28 is field 5 as a varint. So 0a00 is an
  // empty string in field 1 and 2800 a zero in field 5.
  const auto hex = [](const std::vector<std::uint8_t>& b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  const Case cases[] = {
      // name "", hostPort 0, containerPort 0, protocol "", hostIP "".
      {"container port", ContainerPort{}.Marshal(),
       "0a00100018002200"
       "2a00"},
      // key, operator, value, effect, then tolerationSeconds 0 because it is set.
      {"toleration", tol.Marshal(),
       "0a0012001a002200"
       "2800"},
      // name, protocol, port, targetPort {type 0, intVal 0, strVal ""}, nodePort, appProtocol
      // absent.
      {"service port", ServicePort{}.Marshal(),
       "0a001200"
       "1800"
       "2206080010001a00"
       "2800"},
      {"pointer message absent", LocalObjectReference{}.Marshal(), "0a00"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(hex(*c.got), c.want) << c.name;
  }
}

TEST(CoreValues, DeepCopyEqualityAndAccessors) {
  PodSpec a = Decode<PodSpec>(kPodSpec);
  auto copy = a.DeepCopy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, a);
  // FieldPath sits two pointers deep, and NodeSelector is a map: a copy that shared either would
  // change a as well. The checks on a come after both edits to catch that.
  copy->Containers[0].Env[0].ValueFrom->FieldRef->FieldPath = "spec.nodeName";
  copy->NodeSelector.Ensure()["disk"] = "hdd";
  EXPECT_EQ(a.Containers[0].Env[0].ValueFrom->FieldRef->FieldPath, "status.podIP");
  EXPECT_EQ(a.NodeSelector.find("disk")->second, "ssd");
  EXPECT_NE(*copy, a);

  PodSpec empty, absent;
  // Ensure() makes the list present but leaves it empty; the other record is never touched and
  // stays nil.
  empty.Volumes.Ensure();
  EXPECT_NE(empty, absent);  // absent and empty lists are different values
  PodSpec into;
  // DeepCopyInto must carry the empty but present state over, which a copy that only loops over
  // elements would lose.
  empty.DeepCopyInto(&into);
  EXPECT_FALSE(into.Volumes.IsNil());

  // The accessor hands out the message's own list.
  a.GetTolerations().clear();
  EXPECT_TRUE(a.Tolerations.empty());
}

TEST(CoreValues, ReflectionListsTheGoFieldsInOrder) {
  // The order is that of the record, not of the wire: AppProtocol comes third here although port
  // has field number 3, as the 1800 in the service port bytes shows.
  const auto& t = reflect::TypeOf<ServicePort>();
  std::vector<std::string> names;
  for (const auto& f : t.fields) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Protocol", "AppProtocol", "Port",
                                             "TargetPort", "NodePort"}));
}

// The published client's own serialiser writes the objects; we must read them and write
// the same JSON back.
TEST(CoreJSON, PythonKubernetesModelsDecodeAndReencode) {
  const std::string script = std::string(TRELVIX_CORE_TESTDATA) + "/k8s_models.py";
  // Standard error is merged in, so a Python traceback ends up in out and in the failure message.
  // pclose as the deleter closes the pipe on every way out, the skip and failed asserts included.
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen(("/usr/bin/python3 " + script + " 2>&1").c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // rfind with position 0 can match only at the start, so this tests for a SKIP prefix. The
  // script's text then becomes the reason for skipping.
  if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
  // With exceptions off, output that isn't JSON gives a discarded value, and the next line reports
  // it with the raw text.
  json docs = json::parse(out, nullptr, false);
  ASSERT_FALSE(docs.is_discarded()) << out;
  // Guards against an empty array, with which the loop would check nothing and the test would
  // pass.
  ASSERT_GE(docs.size(), 2u);
  for (const auto& doc : docs) {
    const std::string kind = doc["kind"];
    const std::string spec = doc["spec"].dump();
    const std::string status = doc.value("status", json::object()).dump();
    // Any kind other than Pod is decoded as a service.
    if (kind == "Pod") {
      EXPECT_EQ(Encode(Decode<PodSpec>(spec)), doc["spec"]) << spec;
      EXPECT_EQ(Encode(Decode<PodStatus>(status)), doc["status"]) << status;
    } else {
      EXPECT_EQ(Encode(Decode<ServiceSpec>(spec)), doc["spec"]) << spec;
      EXPECT_EQ(Encode(Decode<ServiceStatus>(status)), doc["status"]) << status;
    }
  }
}

}  // namespace
}  // namespace trelvix::kube::core::v1
