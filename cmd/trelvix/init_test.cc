// The message operations that reach the protobuf runtime, in a process set up exactly as the
// controller's: InitPackages and nothing else. libprotobuf serves as the independent oracle.

#include "cmd/trelvix/init.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <fmt/format.h>
#include <zlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apis/orvel/v1/divoz.pb.def.h"
#include "apis/service/v1/cluster.pb.def.h"
#include "apis/service/v1/endpoint.pb.def.h"
#include "apis/service/v1/instance.pb.def.h"
#include "apis/service/v1/node.pb.def.h"
#include "platform/proto/registry.h"

namespace trelvix {
namespace {

namespace pb = google::protobuf;
namespace ov1 = apis::orvel::v1;
namespace sv1 = apis::service::v1;
using proto::Box;
using proto::kDef;
using proto::RawJSON;

std::string HexOf(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x} ", c);
  return out;
}

std::string Gunzip(std::span<const std::uint8_t> gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

class StartUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitPackages();
    pool_ = new pb::DescriptorPool();
    // Every import of a registered file must be registered too, for libprotobuf to build it.
    std::vector<pb::FileDescriptorProto> pending;
    std::set<std::string> registered;
    for (const auto& [name, gz] : proto::GlobalRegistry().Files()) {
      pb::FileDescriptorProto fdp;
      ASSERT_TRUE(fdp.ParseFromString(Gunzip(gz))) << name;
      registered.insert(fdp.name());
      files_.push_back(name);
      pending.push_back(std::move(fdp));
    }
    for (auto& fdp : pending) {
      // Our options file is not registered; libprotobuf needs no options to read.
      auto* deps = fdp.mutable_dependency();
      for (int i = deps->size() - 1; i >= 0; --i) {
        const std::string& dep = (*deps)[i];
        if (dep == "trelvix/options.proto" || dep.rfind("google/protobuf/", 0) == 0) {
          deps->erase(deps->begin() + i);
        } else {
          EXPECT_TRUE(registered.count(dep)) << fdp.name() << " imports " << dep
                                             << ", which is not registered";
        }
      }
      StripOptions(fdp);
    }
    for (bool progress = true; progress && !pending.empty();) {
      progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        bool ready = true;
        for (const auto& dep : it->dependency()) ready = ready && pool_->FindFileByName(dep);
        if (!ready) {
          ++it;
          continue;
        }
        EXPECT_NE(pool_->BuildFile(*it), nullptr) << it->name();
        it = pending.erase(it);
        progress = true;
      }
    }
    for (const auto& fdp : pending) ADD_FAILURE() << fdp.name() << " cannot be built";
    factory_ = new pb::DynamicMessageFactory(pool_);
  }

  static void StripOptions(pb::FileDescriptorProto& fdp) {
    fdp.clear_options();
    for (auto& m : *fdp.mutable_message_type()) StripMessage(m);
  }
  static void StripMessage(pb::DescriptorProto& m) {
    for (auto& f : *m.mutable_field()) f.clear_options();
    for (auto& n : *m.mutable_nested_type()) {
      const bool entry = n.options().map_entry();
      StripMessage(n);
      n.clear_options();
      if (entry) n.mutable_options()->set_map_entry(true);
    }
    m.clear_options();
  }

  // Our bytes read by libprotobuf and written back by its deterministic encoder.
  static std::unique_ptr<pb::Message> Parse(std::string_view full_name,
                                            const std::vector<std::uint8_t>& bytes) {
    const pb::Descriptor* d = pool_->FindMessageTypeByName(std::string(full_name));
    EXPECT_NE(d, nullptr) << full_name;
    if (d == nullptr) return nullptr;
    std::unique_ptr<pb::Message> m(factory_->GetPrototype(d)->New());
    EXPECT_TRUE(m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << full_name;
    return m;
  }
  static std::vector<std::uint8_t> Deterministic(const pb::Message& m) {
    std::string s;
    {
      pb::io::StringOutputStream sos(&s);
      pb::io::CodedOutputStream cos(&sos);
      cos.SetSerializationDeterministic(true);
      m.SerializeToCodedStream(&cos);
    }
    return {s.begin(), s.end()};
  }

  static inline pb::DescriptorPool* pool_ = nullptr;
  static inline pb::DynamicMessageFactory* factory_ = nullptr;
  static inline std::vector<std::string> files_;
};

sv1::Limits Limits(const char* cpu) {
  sv1::Limits l;
  l.CPU = Box(*kube::Quantity::Parse(cpu));
  return l;
}

// A Divoz with the states the merge must keep apart: an absent and a present-empty map, an
// absent list, an absent map value, an empty raw value.
ov1::Divoz Target() {
  ov1::Divoz d;
  d.TypeMeta.Kind = "Divoz";
  d.ObjectMeta.Name = "db";
  d.ObjectMeta.Labels["app"] = "db";
  auto& meta = d.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
  meta.Actual = "kept";
  meta.Labels.Ensure();  // present and empty
  meta.Flags["empty"] = RawJSON::Empty();
  meta.Flags["port"] = RawJSON("5432");
  d.Instance.Dependencies["none"] = nullptr;
  d.Instance.InstanceStatus.CommonStatus.Phase = "waiting";
  return d;
}

ov1::Divoz Source() {
  ov1::Divoz s;
  s.ObjectMeta.Labels["tier"] = "1";
  auto& meta = s.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
  meta.UID = "u-1";
  meta.Flags["port"] = RawJSON("6543");
  s.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.Limits = Box(Limits("500m"));
  auto& c = s.Instance.Clusters.emplace_back().emplace();
  c.Name = "main";
  c.Nodes.push_back(nullptr);  // an absent element stays absent
  s.Instance.Dependencies["dep"].emplace().Actual = "x";
  s.Instance.InstanceStatus.CommonStatus.Reason = "started";
  return s;
}

TEST_F(StartUp, EveryRegisteredFileBuildsWithItsImports) {
  EXPECT_FALSE(files_.empty());
  for (const char* name : {"corvane.divoz.v1.Divoz", "corvane.service.v1.Cluster",
                           "corvane.service.v1.Endpoint", "corvane.service.v1.Instance",
                           "corvane.service.v1.Node"}) {
    EXPECT_NE(pool_->FindMessageTypeByName(name), nullptr) << name;
  }
}

TEST_F(StartUp, MergeKeepsWhatTheSourceDoesNotSay) {
  ov1::Divoz dst = Target();
  ov1::Divoz want = Target();
  const ov1::Divoz src = Source();
  want.ObjectMeta.Labels["tier"] = "1";
  auto& wm = want.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta;
  wm.DivozMeta.UID = "u-1";
  wm.DivozMeta.Flags["port"] = RawJSON("6543");
  wm.Limits = Box(Limits("500m"));
  want.Instance.Clusters = src.Instance.Clusters;
  want.Instance.Dependencies["dep"] = src.Instance.Dependencies.find("dep")->second;
  want.Instance.InstanceStatus.CommonStatus.Reason = "started";

  testing::internal::CaptureStderr();
  dst.XXX_Merge(src);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dst, want) << dst.String();
  const auto& meta = dst.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta;
  EXPECT_FALSE(meta.Labels.IsNil());
  EXPECT_TRUE(meta.Annotations.IsNil());
  EXPECT_FALSE(meta.Flags.find("empty")->second.IsNil());
  EXPECT_FALSE(dst.Instance.Dependencies.find("none")->second.has_value());
  ASSERT_EQ(dst.Instance.Clusters[0]->Nodes.size(), 1u);
  EXPECT_FALSE(dst.Instance.Clusters[0]->Nodes[0].has_value());

  // Merging an empty source changes nothing; merging into an empty target copies all but
  // the present-empty map, which says nothing.
  ov1::Divoz same = Target();
  same.XXX_Merge(ov1::Divoz{});
  EXPECT_EQ(same, Target());
  ov1::Divoz copy;
  copy.XXX_Merge(Target());
  ov1::Divoz copied = Target();
  copied.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Labels.SetNil();
  EXPECT_EQ(copy, copied) << copy.String();
}

TEST_F(StartUp, MergeAgreesWithLibprotobuf) {
  // Where neither side holds an absent element or value, libprotobuf's merge of our bytes
  // gives our merge's bytes.
  ov1::Divoz dst = Target();
  dst.Instance.Dependencies.erase("none");
  dst.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Flags.erase("empty");
  dst.Instance.Clusters.emplace_back().emplace().Name = "first";
  ov1::Divoz src = Source();
  src.TypeMeta.Kind = "Divoz";  // proto2 texts: libprotobuf copies an empty one too
  src.ObjectMeta.Name = "db";
  src.Instance.Clusters[0]->Nodes.clear();
  src.Instance.Clusters[0]->Nodes.emplace_back().emplace().NodeStatus.Ready = true;
  // libprotobuf's dynamic maps keep both entries of a key that both sides hold.
  auto& flags = src.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Flags;
  flags.erase("port");
  flags["host"] = RawJSON("\"h\"");

  auto theirs = Parse(kDef<ov1::Divoz>.full_name, *dst.Marshal());
  theirs->MergeFrom(*Parse(kDef<ov1::Divoz>.full_name, *src.Marshal()));
  dst.XXX_Merge(src);
  EXPECT_EQ(HexOf(*dst.Marshal()), HexOf(Deterministic(*theirs)));
}

// A time as a record may hold it: zero (unset), or any second of the years 1 to 9999, the
// Unix epoch included (its encoding still carries the seconds), with a fraction the
// encoding drops.
kube::Time AnyTime() {
  if (*rc::gen::arbitrary<bool>()) return kube::Time();
  const auto seconds = *rc::gen::oneOf(rc::gen::element<std::int64_t>(0, -1, -62135596799),
                                       rc::gen::inRange<std::int64_t>(-62135596799, 253402300800));
  return kube::Time::Unix(seconds, *rc::gen::inRange<std::int32_t>(0, 1000000000));
}

ov1::Divoz WithTimes() {
  ov1::Divoz d;
  d.TypeMeta.Kind = "Divoz";
  // Set on both sides: libprotobuf copies a proto2 text or number also when empty or zero.
  d.ObjectMeta.Name = *rc::gen::element<std::string>("a", "b");
  d.ObjectMeta.Generation = *rc::gen::inRange<std::int64_t>(1, 4);
  d.ObjectMeta.CreationTimestamp = AnyTime();
  switch (*rc::gen::inRange(0, 3)) {
    case 0:
      break;
    case 1:
      d.ObjectMeta.DeletionTimestamp = Box(kube::Time());  // present, unset
      break;
    default:
      d.ObjectMeta.DeletionTimestamp = Box(AnyTime());
  }
  if (*rc::gen::arbitrary<bool>()) {
    auto& entry = d.ObjectMeta.ManagedFields.emplace_back();
    entry.Manager = "m";
    entry.Time = Box(AnyTime());
  }
  return d;
}

// An unset time in the source says nothing; a set one replaces the destination's.
TEST_F(StartUp, MergeOfTimesAgreesWithLibprotobuf) {
  EXPECT_TRUE(rc::check("merged times", [] {
    ov1::Divoz dst = WithTimes();
    const ov1::Divoz src = WithTimes();
    auto theirs = Parse(kDef<ov1::Divoz>.full_name, *dst.Marshal());
    theirs->MergeFrom(*Parse(kDef<ov1::Divoz>.full_name, *src.Marshal()));
    const ov1::Divoz before = dst;
    dst.XXX_Merge(src);
    RC_ASSERT(HexOf(*dst.Marshal()) == HexOf(Deterministic(*theirs)));
    const kube::Time& created = src.ObjectMeta.CreationTimestamp;
    RC_ASSERT(dst.ObjectMeta.CreationTimestamp ==
              (created.IsZero() ? before.ObjectMeta.CreationTimestamp : created.Truncated()));
  }));
}

TEST_F(StartUp, DiscardUnknownChangesNothing) {
  ov1::Divoz d = Target();
  d.XXX_Merge(Source());
  const ov1::Divoz before = d;
  testing::internal::CaptureStderr();
  d.XXX_DiscardUnknown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d, before);
}

TEST_F(StartUp, DeterministicMarshalIsMarshalAppended) {
  ov1::Divoz d = Target();
  d.XXX_Merge(Source());
  for (const char* k : {"zeta", "alpha", "mid"}) {
    d.ObjectMeta.Annotations[k] = k;
    d.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Labels[k] = k;
  }
  sv1::Cluster cluster;
  cluster.ObjectMeta.Name = "c";
  cluster.Spec.Ensure().TopologyQueries.emplace_back().emplace().GroupBy = {"b", ""};
  cluster.Status.Ensure().Endpoints["web"].Addresses.push_back(nullptr);
  sv1::Endpoint endpoint;
  endpoint.Status.Ensure().EndpointStatus.CommonStatus.Phase = "ready";
  sv1::Instance instance;
  instance.Spec.Ensure().Dependencies["b"] = "2";
  instance.Spec->Dependencies["a"] = "1";
  sv1::Node node;
  node.Status.Ensure().Ready = true;

  auto check = [](const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    const std::vector<std::uint8_t> prefix{0xaa, 0xbb};
    auto own = m.Marshal();
    ASSERT_TRUE(own.has_value()) << kDef<M>.name;
    std::vector<std::uint8_t> want = prefix;
    want.insert(want.end(), own->begin(), own->end());
    testing::internal::CaptureStderr();
    auto det = m.XXX_Marshal(prefix, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(det.has_value()) << kDef<M>.name << ": " << det.error().What();
    EXPECT_EQ(*det, want) << kDef<M>.name;
    EXPECT_EQ(*m.XXX_Marshal(prefix, false), want) << kDef<M>.name;
  };
  check(d);
  check(cluster);
  check(endpoint);
  check(instance);
  check(node);

  // Ascending keys, as libprotobuf's deterministic encoder writes them.
  // (libprotobuf writes an empty byte value, which we leave out, and reads no absent one.)
  ov1::Divoz plain = d;
  plain.Instance.Dependencies.erase("none");
  plain.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Flags.erase("empty");
  plain.Instance.Clusters[0]->Nodes.clear();
  auto bytes = *plain.Marshal();
  EXPECT_EQ(HexOf(Deterministic(*Parse(kDef<ov1::Divoz>.full_name, bytes))), HexOf(bytes));

  // A text that is not UTF-8 passes through, silently.
  ov1::Divoz raw = d;
  raw.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Actual = "\xff\xfe";
  check(raw);
  ov1::Divoz merged;
  testing::internal::CaptureStderr();
  merged.XXX_Merge(raw);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(merged.Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Actual, "\xff\xfe");
}

}  // namespace
}  // namespace trelvix
