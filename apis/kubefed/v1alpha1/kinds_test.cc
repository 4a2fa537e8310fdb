/*
 * Tests the multicluster DNS kinds through their public surface: exact JSON text, round trips and
 * decode errors, independence of deep copies, access through the generic object interfaces, scheme
 * registration and reflected fields. Two helpers turn records into JSON and back and report any
 * failure themselves, so the tests can work with plain values. A recurring theme is that an absent
 * container and a present but empty one are different values, although an omitted JSON key hides
 * the difference. The registration test works on process-wide state filled by Init, while the
 * others build their own records.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "apis/kubefed/v1alpha1/dns_endpoint.h"
#include "apis/kubefed/v1alpha1/domain.h"
#include "apis/kubefed/v1alpha1/ingress_dns_record.h"
#include "apis/kubefed/v1alpha1/object.h"
#include "apis/kubefed/v1alpha1/register.h"
#include "apis/kubefed/v1alpha1/service_dns_record.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/scheme.h"
#include "platform/reflect/type.h"

namespace trelvix::apis::kubefed::v1alpha1 {
namespace {

using proto::Box;

// Uses EXPECT because a function that returns a value cannot contain ASSERT. After a failed encode
// it returns an empty string, and the test goes on with the failure recorded.
template <class M>
std::string Json(const M& m) {
  auto j = m.MarshalJSON();
  // error() may be read only when there is no value, hence the conditional in the message.
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().What());
  return j.value_or("");
}

// On a decode error the failure is recorded together with the input text, and the record is
// returned in whatever state decoding left it.
template <class M>
M FromJson(std::string_view text) {
  M m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().What());
  return m;
}

// Sets every field to a non-empty value, so no omit rule applies and the full JSON or a copy can
// be checked key by key.
Endpoint MakeEndpoint(std::string name) {
  Endpoint e;
  e.DNSName = std::move(name);
  e.Targets = {"10.0.0.1", "10.0.0.2"};
  e.RecordType = "A";
  e.RecordTTL = 300;
  e.Labels = {{"owner", "shop"}};
  return e;
}

// Pins the exact text, including key order, against a table of cases. Changing a key, a flag or
// the order of entries in a describe table shows up here.
TEST(DNSRecordsJSON, KeysOmissionAndAlwaysWrittenFields) {
  Domain named;
  named.Domain = "example.org";
  named.NameServer = "ns1.example.org";
  Endpoint bare;
  bare.DNSName = "a.example.org";
  bare.RecordType = "CNAME";
  bare.Targets.Ensure();  // present but empty: omitted like an absent one
  bare.Labels.Ensure();
  ClusterDNS cluster;
  cluster.Cluster = "c1";
  // All five fields differ from their defaults, so all five keys must appear; a zero TTL or a
  // false flag would be dropped.
  ServiceDNSRecordSpec spec_full{.DomainRef = "d",
                                 .RecordTTL = 60,
                                 .DNSPrefix = "p",
                                 .ExternalName = "x.example.org",
                                 .AllowServiceWithoutEndpoints = true};
  // The two lists differ only in whether Items is present, which must show as null against [].
  DNSEndpointList absent_items;
  DNSEndpointList empty_items;
  empty_items.Items.Ensure();
  Domain typed;
  typed.TypeMeta.Kind = "Domain";
  typed.TypeMeta.APIVersion = "multiclusterdns.kubefed.io/v1alpha1";
  typed.ObjectMeta.Name = "d1";

  // The json column is computed while the array is built, so an encode failure is reported before
  // the loop starts. The loop then uses name to tell which case differs.
  const struct {
    const char* name;
    std::string json;
    const char* want;
  } cases[] = {
      {"empty domain writes domain", Json(Domain{}),
       R"({"metadata":{"creationTimestamp":null},"domain":""})"},
      {"domain with name server", Json(named),
       R"({"metadata":{"creationTimestamp":null},"domain":"example.org","nameServer":"ns1.example.org"})"},
      {"type metadata inline", Json(typed),
       R"({"kind":"Domain","apiVersion":"multiclusterdns.kubefed.io/v1alpha1","metadata":{"name":"d1","creationTimestamp":null},"domain":""})"},
      {"empty DNSEndpoint", Json(DNSEndpoint{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"},
      {"empty IngressDNSRecord", Json(IngressDNSRecord{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"},
      {"empty ServiceDNSRecord writes domainRef", Json(ServiceDNSRecord{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"domainRef":""},"status":{}})"},
      {"full service spec", Json(spec_full),
       R"({"domainRef":"d","recordTTL":60,"dnsPrefix":"p","externalName":"x.example.org","allowServiceWithoutEndpoints":true})"},
      {"endpoint without ttl, targets, labels", Json(bare),
       R"({"dnsName":"a.example.org","recordType":"CNAME"})"},
      {"full endpoint", Json(MakeEndpoint("b.example.org")),
       R"({"dnsName":"b.example.org","targets":["10.0.0.1","10.0.0.2"],"recordType":"A","recordTTL":300,"labels":{"owner":"shop"}})"},
      {"cluster DNS with empty load balancer", Json(cluster),
       R"({"cluster":"c1","loadBalancer":{}})"},
      {"cluster ingress DNS with empty load balancer", Json(ClusterIngressDNS{}),
       R"({"loadBalancer":{}})"},
      {"status with observed generation", Json(DNSEndpointStatus{.ObservedGeneration = 7}),
       R"({"observedGeneration":7})"},
      {"list with absent items", Json(absent_items), R"({"metadata":{},"items":null})"},
      {"list with empty items", Json(empty_items), R"({"metadata":{},"items":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

// An endpoint list may hold empty slots. They must survive encoding as null and decoding as
// absent, not be dropped, or later elements would move to a lower index.
TEST(DNSRecordsJSON, AbsentEndpointElementIsNull) {
  DNSEndpointSpec spec;
  spec.Endpoints.Ensure().emplace_back();  // absent
  // The second, filled element shows that the slot before it kept its place.
  spec.Endpoints.Ensure().emplace_back(MakeEndpoint("a"));
  const std::string json = Json(spec);
  // Parsed rather than matched as text; the comparison with nullptr holds only for a JSON null.
  EXPECT_EQ(nlohmann::json::parse(json)["endpoints"][0], nullptr);

  auto back = FromJson<DNSEndpointSpec>(json);
  // Stops the test if the size is wrong, since the next line indexes the list.
  ASSERT_EQ(back.Endpoints.size(), 2u);
  EXPECT_FALSE(back.Endpoints[0].has_value());
  EXPECT_EQ(back, spec);
}

// Decodes hand-written objects, encodes them again and compares the results, which catches keys
// that are ignored on reading or lost on writing.
TEST(DNSRecordsJSON, RealisticObjectsRoundTrip) {
  // Holds a null between two endpoints, and its last endpoint has no recordTTL or labels, so both
  // an absent element and omitted fields pass through the round trip.
  const std::string dns_endpoint = R"({
    "apiVersion": "multiclusterdns.kubefed.io/v1alpha1", "kind": "DNSEndpoint",
    "metadata": {"name": "shop", "namespace": "web", "generation": 3,
                 "labels": {"app": "shop"}, "creationTimestamp": "2024-05-01T10:00:00Z"},
    "spec": {"endpoints": [
      {"dnsName": "shop.example.org", "targets": ["192.0.2.10"], "recordType": "A",
       "recordTTL": 180, "labels": {"cluster": "c1"}},
      null,
      {"dnsName": "www.shop.example.org", "targets": ["shop.example.org"],
       "recordType": "CNAME"}]},
    "status": {"observedGeneration": 3}})";
  // Spells out what the encoder always writes, such as "creationTimestamp": null and the empty
  // loadBalancer of c2. Without them the re-encoded document would hold more keys than the source
  // and the comparison would fail.
  const std::string service_record = R"({
    "apiVersion": "multiclusterdns.kubefed.io/v1alpha1", "kind": "ServiceDNSRecord",
    "metadata": {"name": "shop", "namespace": "web", "creationTimestamp": null},
    "spec": {"domainRef": "example", "recordTTL": 60, "dnsPrefix": "eu",
             "allowServiceWithoutEndpoints": true},
    "status": {"domain": "example.org", "dns": [
      {"cluster": "c1", "loadBalancer": {"ingress": [{"ip": "192.0.2.10"}]},
       "zones": ["eu-west-1a", "eu-west-1b"], "region": "eu-west-1"},
      {"cluster": "c2", "loadBalancer": {}}]}})";
  // Gives kind but no apiVersion, so it also checks that the missing one is not added on output.
  const std::string ingress_record = R"({
    "kind": "IngressDNSRecord", "metadata": {"name": "shop", "creationTimestamp": null},
    "spec": {"hosts": ["shop.example.org", "api.example.org"], "recordTTL": 30},
    "status": {"dns": [{"cluster": "c1",
      "loadBalancer": {"ingress": [{"hostname": "lb.example.net"}]}}]}})";
  const std::string domain = R"({"kind": "Domain", "metadata": {"name": "example",
    "creationTimestamp": null}, "domain": "example.org", "nameServer": "ns.example.org"})";

  // Makes two comparisons. The first, on parsed documents, ignores spacing and key order: the
  // DNSEndpoint source puts apiVersion before kind, while the encoder writes kind first. The
  // second decodes the new text and requires an equal record.
  auto check = [](const auto& decoded, const std::string& source) {
    const std::string again = Json(decoded);
    EXPECT_EQ(nlohmann::json::parse(again), nlohmann::json::parse(source)) << again;
    // The parameter is a const reference, so its type must be stripped before FromJson can create
    // a fresh record of it.
    auto twice = FromJson<std::remove_cvref_t<decltype(decoded)>>(again);
    EXPECT_EQ(twice, decoded);
  };
  auto e = FromJson<DNSEndpoint>(dns_endpoint);
  ASSERT_EQ(e.Spec.Endpoints.size(), 3u);
  EXPECT_FALSE(e.Spec.Endpoints[1].has_value());
  // The arrow goes through the Box, which is valid because element 0 is a filled one; element 1
  // was just found to be absent.
  EXPECT_EQ(e.Spec.Endpoints[0]->RecordTTL, 180);
  EXPECT_EQ(e.GetName(), "shop");
  EXPECT_EQ(e.GetGeneration(), 3);
  check(e, dns_endpoint);

  auto s = FromJson<ServiceDNSRecord>(service_record);
  ASSERT_EQ(s.Status.DNS.size(), 2u);
  // Looks inside the nested load balancer, which shows that the platform's own type is decoded as
  // part of the record.
  EXPECT_EQ(s.Status.DNS[0].LoadBalancer.Ingress.size(), 1u);
  EXPECT_EQ(s.Status.DNS[0].Zones.size(), 2u);
  check(s, service_record);

  check(FromJson<IngressDNSRecord>(ingress_record), ingress_record);
  check(FromJson<Domain>(domain), domain);

  // Nests an already decoded object in a list. Only the values are compared here, since no source
  // text exists for the list.
  DNSEndpointList list;
  list.ListMeta.ResourceVersion = "42";
  list.Items.Ensure().push_back(e);
  auto list_back = FromJson<DNSEndpointList>(Json(list));
  EXPECT_EQ(list_back, list);
}

// Each input breaks the decoder in a different place, and the message must name the struct and key
// where that happened, not just report a failure.
TEST(DNSRecordsJSON, BadInputIsAnError) {
  const struct {
    const char* json;
    const char* want;  // a part of the error text
  } cases[] = {
      {R"({"spec":{"endpoints":[{"recordTTL":"long"}]}})", "Endpoint.recordTTL of type int64"},
      {R"({"spec":{"endpoints":{}}})", "DNSEndpointSpec.endpoints"},
      {R"({"status":{"observedGeneration":1.5}})", "observedGeneration"},
      {R"({"spec":{"endpoints":[{"labels":{"a":1}}]}})", "Endpoint.labels"},
      {R"({"spec":)", ""},
      {R"([])", "DNSEndpoint"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so nothing decoded from one input can affect the next.
    DNSEndpoint e;
    auto st = e.UnmarshalJSON(c.json);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_NE(st.error().What().find(c.want), std::string::npos) << st.error().What();
  }
}

// Endpoints are held in boxes, so a shallow copy could leave both objects sharing them. The test
// edits the copy at three levels and checks that the source stays as it was.
TEST(DNSRecordsCopy, SpecCopyOwnsItsEndpoints) {
  DNSEndpoint src;
  src.ObjectMeta.Name = "shop";
  src.Spec.Endpoints.Ensure().emplace_back(MakeEndpoint("a"));
  src.Spec.Endpoints.Ensure().emplace_back();  // absent element
  src.Status.ObservedGeneration = 2;

  Box<DNSEndpoint> copy = src.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  // Compared before the edits below, while copy and source should still be equal.
  EXPECT_EQ(*copy, src);
  EXPECT_FALSE(copy->Spec.Endpoints[1].has_value());

  // Reaches into a map, a list and a plain string, each of which would need its own copy.
  copy->Spec.Endpoints[0]->Labels["owner"] = "changed";
  copy->Spec.Endpoints[0]->Targets.push_back("10.9.9.9");
  copy->ObjectMeta.Name = "other";
  EXPECT_EQ(src.Spec.Endpoints[0]->Labels["owner"], "shop");
  EXPECT_EQ(src.Spec.Endpoints[0]->Targets.size(), 2u);
  EXPECT_EQ(src.ObjectMeta.Name, "shop");

  DNSEndpointSpec into;
  // Starts with one old endpoint while the source has two elements, so equality afterwards proves
  // that the content was replaced and not appended.
  into.Endpoints = {Box<Endpoint>(MakeEndpoint("old"))};
  src.Spec.DeepCopyInto(&into);
  EXPECT_EQ(into, src.Spec);
}

// JSON omits both states alike, so only IsNil() on the copies can show that DeepCopy keeps them
// distinct.
TEST(DNSRecordsCopy, AbsentAndEmptyStayApart) {
  Endpoint absent;
  Endpoint empty;
  empty.Targets.Ensure();
  empty.Labels.Ensure();
  EXPECT_TRUE(absent.DeepCopy()->Targets.IsNil());
  EXPECT_TRUE(absent.DeepCopy()->Labels.IsNil());
  EXPECT_FALSE(empty.DeepCopy()->Targets.IsNil());
  EXPECT_FALSE(empty.DeepCopy()->Labels.IsNil());

  // The same rule for lists of records: an absent list must not come back as an empty one.
  DNSEndpointSpec no_list;
  EXPECT_TRUE(no_list.DeepCopy()->Endpoints.IsNil());
  ServiceDNSRecordStatus no_dns;
  EXPECT_TRUE(no_dns.DeepCopy()->DNS.IsNil());
  IngressDNSRecordStatus no_ingress_dns;
  EXPECT_TRUE(no_ingress_dns.DeepCopy()->DNS.IsNil());
  DomainList no_items;
  EXPECT_TRUE(no_items.DeepCopy()->Items.IsNil());
}

// The free functions for Targets and Labels differ on absent input: DeepCopyInto leaves a present,
// empty container, while DeepCopy returns an absent one.
TEST(DNSRecordsCopy, ValueTypesIntoGivesPresent) {
  Targets absent_targets;
  Targets into_targets;
  DeepCopyInto(absent_targets, &into_targets);
  EXPECT_FALSE(into_targets.IsNil());
  EXPECT_TRUE(into_targets.empty());
  EXPECT_TRUE(DeepCopy(absent_targets).IsNil());

  Labels absent_labels;
  // Begins with a stale entry, which must be gone afterwards: the map is replaced, not merged.
  Labels into_labels{{"stale", "x"}};
  DeepCopyInto(absent_labels, &into_labels);
  EXPECT_FALSE(into_labels.IsNil());
  EXPECT_TRUE(into_labels.empty());
  EXPECT_TRUE(DeepCopy(absent_labels).IsNil());

  Targets targets{"a", "b"};
  Targets copy = DeepCopy(targets);
  // Changing the copy must not reach the source, which shows that the elements were copied as
  // well.
  copy[0] = "z";
  EXPECT_EQ(targets[0], "a");
  Labels labels{{"k", "v"}};
  Labels labels_copy = DeepCopy(labels);
  labels_copy["k"] = "w";
  EXPECT_EQ(labels["k"], "v");
}

// Repeats the independence check for the per-cluster entries, whose zones and load-balancer
// ingress lie in lists inside a list.
TEST(DNSRecordsCopy, ClusterRecordsOwnLoadBalancerAndZones) {
  ServiceDNSRecord src;
  ClusterDNS c;
  c.Cluster = "c1";
  c.Zones = {"z1"};
  // emplace_back() returns the new element, so its address can be set in the same statement.
  c.LoadBalancer.Ingress.Ensure().emplace_back().IP = "192.0.2.1";
  src.Status.DNS = {c};
  auto copy = src.DeepCopy();
  copy->Status.DNS[0].Zones[0] = "z2";
  copy->Status.DNS[0].LoadBalancer.Ingress[0].IP = "192.0.2.2";
  EXPECT_EQ(src.Status.DNS[0].Zones[0], "z1");
  EXPECT_EQ(src.Status.DNS[0].LoadBalancer.Ingress[0].IP, "192.0.2.1");

  IngressDNSRecord ing;
  ing.Spec.Hosts = {"h"};
  ing.Status.DNS = {ClusterIngressDNS{.Cluster = "c1"}};
  auto ing_copy = ing.DeepCopy();
  ing_copy->Spec.Hosts[0] = "other";
  EXPECT_EQ(ing.Spec.Hosts[0], "h");
  // Takes a new copy because ing_copy was changed just above and no longer equals the source.
  EXPECT_EQ(*ing.DeepCopy(), ing);
}

// Takes the value by copy and keeps it as the reference to compare with, while a second copy goes
// into the box. An ASSERT that fails in here ends only this helper, so the calls for the other
// kinds still run.
template <class K>
void ExpectObjectCopy(K value) {
  // An absent box must give a null pointer and not a default object. typeid names the kind in the
  // message, as all kinds share this line.
  EXPECT_EQ(DeepCopyObject(Box<K>()), nullptr) << typeid(K).name();
  Box<K> box(value);
  auto obj = DeepCopyObject(box);
  ASSERT_NE(obj, nullptr);
  // The result is typed as the general runtime object; the cast proves that the concrete kind was
  // kept.
  auto* typed = dynamic_cast<K*>(obj.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, value);
  // Changes the copy and then reads the boxed original, which must still hold its own Kind.
  typed->TypeMeta.Kind = "Changed";
  EXPECT_EQ(box->TypeMeta.Kind, value.TypeMeta.Kind);
}

// Runs the same check on the four kinds and their four list kinds.
TEST(DNSRecordsObjects, DeepCopyObjectOfEveryKind) {
  // Sets a non-empty Kind so that the equality check compares real content and not two default
  // objects.
  auto named = [](auto k) {
    k.TypeMeta.Kind = "K";
    return k;
  };
  ExpectObjectCopy(named(DNSEndpoint{}));
  ExpectObjectCopy(named(DNSEndpointList{}));
  ExpectObjectCopy(named(Domain{}));
  ExpectObjectCopy(named(DomainList{}));
  ExpectObjectCopy(named(IngressDNSRecord{}));
  ExpectObjectCopy(named(IngressDNSRecordList{}));
  ExpectObjectCopy(named(ServiceDNSRecord{}));
  ExpectObjectCopy(named(ServiceDNSRecordList{}));
}

// Writes through the generic interfaces and reads the struct members directly, which proves that
// both refer to the same data.
TEST(DNSRecordsObjects, MetadataAccessorsReachTheRecords) {
  Domain d;
  kube::ClientObject& obj = d;
  obj.SetName("example");
  obj.SetNamespace("dns");
  obj.SetLabels({{"a", "b"}});
  // Group and version are stored joined by a slash in APIVersion, as checked below.
  obj.SetGroupVersionKind(SchemeGroupVersion().WithKind("Domain"));
  EXPECT_EQ(d.ObjectMeta.Name, "example");
  EXPECT_EQ(d.ObjectMeta.Namespace, "dns");
  EXPECT_EQ(d.ObjectMeta.Labels.size(), 1u);
  EXPECT_EQ(d.TypeMeta.APIVersion, "multiclusterdns.kubefed.io/v1alpha1");
  // The object has no finalizers yet, so this call adds one and reports the change.
  EXPECT_TRUE(kube::AddFinalizer(obj, "f"));
  EXPECT_EQ(d.ObjectMeta.Finalizers.size(), 1u);

  ServiceDNSRecordList list;
  list.Items = {ServiceDNSRecord{}, ServiceDNSRecord{}};
  list.Items[1].ObjectMeta.Name = "second";
  kube::ListObject& lo = list;
  lo.SetRemainingItemCount(5);
  EXPECT_EQ(list.ListMeta.RemainingItemCount, 5);
  ASSERT_EQ(lo.ItemCount(), 2u);
  // ItemAt() returns a more general reference. Casting a reference throws if the element is no
  // client object, so a wrong type fails the test instead of giving a null.
  EXPECT_EQ(dynamic_cast<const kube::ClientObject&>(lo.ItemAt(1)).GetName(), "second");
}

// Init fills process-wide state, so the second call is what could go wrong: without the once guard
// the builder would hold eight steps, not four.
TEST(DNSRecordsRegistration, FourStepsUnderTheMulticlusterDNSGroup) {
  Init();
  Init();  // once only
  EXPECT_EQ(SchemeGroupVersion().String(), "multiclusterdns.kubefed.io/v1alpha1");
  EXPECT_EQ(SchemeBuilder().StepCount(), 4u);

  // A local scheme keeps the registered types within this test, although the builder that fills it
  // is shared.
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // Eight names for four steps, because each step registers a kind together with its list kind.
  const char* kinds[] = {"DNSEndpoint",      "DNSEndpointList",     "Domain",
                         "DomainList",       "IngressDNSRecord",    "IngressDNSRecordList",
                         "ServiceDNSRecord", "ServiceDNSRecordList"};
  for (const char* kind : kinds) {
    EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
  }
  // ListOptions belongs to none of the package's headers; it comes with the common types that are
  // added under the same group version.
  EXPECT_EQ(scheme.KnownTypes(SchemeGroupVersion()).count("ListOptions"), 1u);
  // Goes from a kind name to a new object, and the lookup below goes the other way, from C++ type
  // to kind name.
  auto obj = scheme.New(SchemeGroupVersion().WithKind("ServiceDNSRecord"));
  ASSERT_TRUE(obj.has_value());
  EXPECT_NE(dynamic_cast<ServiceDNSRecord*>(obj->get()), nullptr);
  auto gvks = scheme.KindsFor<DNSEndpoint>();
  ASSERT_TRUE(gvks.has_value());
  ASSERT_EQ(gvks->size(), 1u);
  EXPECT_EQ((*gvks)[0].Kind, "DNSEndpoint");
}

// Checks that code working through reflection sees the endpoint's fields under their member names,
// in the order of the describe table.
TEST(DNSRecordsReflection, EndpointFieldsForTheMergeRules) {
  const reflect::Type& t = reflect::TypeOf<proto::List<Box<Endpoint>>>();
  ASSERT_EQ(t.kind, reflect::Kind::kList);
  // Two steps down: the first elem() is the list's Box, the second the Endpoint in it.
  const reflect::Type& rec = t.elem().elem();
  ASSERT_EQ(rec.kind, reflect::Kind::kStruct);
  ASSERT_EQ(rec.fields.size(), 5u);
  const char* names[] = {"DNSName", "Targets", "RecordType", "RecordTTL", "Labels"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.fields[i].name, names[i]);
    EXPECT_TRUE(rec.fields[i].exported);
  }
  // The reflected kind is the underlying one: TTL is an alias, so RecordTTL appears as a plain
  // int64.
  EXPECT_EQ(rec.FieldByName("DNSName")->type().kind, reflect::Kind::kString);
  EXPECT_EQ(rec.FieldByName("RecordTTL")->type().kind, reflect::Kind::kInt64);
}

}  // namespace
}  // namespace trelvix::apis::kubefed::v1alpha1
