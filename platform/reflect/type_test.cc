/*
 * Drives real records through untyped pointers and checks the result against their typed members.
 * A field is looked up by name, its addr() turns a record pointer into a field pointer, and the
 * field's Type then works on that pointer. The tests also fix the field order and tell apart
 * absent, empty and zero values.
 */
#include "platform/reflect/type.h"

#include <gtest/gtest.h>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/node.pb.h"

namespace trelvix::reflect {
namespace {

namespace v1 = apis::service::v1;

TEST(Reflect, StructFieldsInDeclarationOrder) {
  const Type& t = TypeOf<v1::NodeStatus>();
  EXPECT_EQ(t.kind, Kind::kStruct);
  EXPECT_EQ(t.name, "NodeStatus");
  EXPECT_EQ(t.id, std::type_index(typeid(v1::NodeStatus)));
  std::vector<std::string_view> names;
  for (const auto& f : t.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"CommonStatus", "PodPhase", "Ready", "Minion",
                                                   "EndpointAddress", "Ports"}));
  const FieldInfo* embedded = t.FieldByName("EndpointAddress");
  ASSERT_NE(embedded, nullptr);
  EXPECT_TRUE(embedded->embedded);
  EXPECT_TRUE(embedded->exported);
  // Compares addresses, not contents: TypeOf must hand out one shared descriptor per type.
  EXPECT_EQ(&embedded->type(), &TypeOf<v1::EndpointAddress>());
  EXPECT_EQ(t.FieldByName("Nope"), nullptr);
}

TEST(Reflect, AccessThroughListsMapsAndPointers) {
  v1::NodeStatus n;
  const Type& t = TypeOf<v1::NodeStatus>();
  const FieldInfo* ports = t.FieldByName("Ports");
  const Type& lt = ports->type();
  ASSERT_EQ(lt.kind, Kind::kList);
  void* list = ports->addr(&n);
  EXPECT_TRUE(lt.is_null(list));
  EXPECT_TRUE(lt.is_zero(list));
  // Returns the address of the new element. Here that is a nil pointer, so ensure() has to supply
  // a record before a field of it can be set.
  void* elem = lt.append(list);
  EXPECT_FALSE(lt.is_null(list));
  const Type& pt = lt.elem();
  ASSERT_EQ(pt.kind, Kind::kPtr);
  EXPECT_TRUE(pt.is_nil(elem));
  void* port = pt.ensure(elem);
  const Type& port_t = pt.elem();
  const auto* name = port_t.FieldByName("Name");
  name->type().set_text(name->addr(port), "http");
  ASSERT_EQ(n.Ports.size(), 1u);
  EXPECT_EQ(n.Ports[0]->Name, "http");

  v1::ClusterStatusWithEndpoints c;
  const FieldInfo* ep = TypeOf<v1::ClusterStatusWithEndpoints>().FieldByName("Endpoints");
  const Type& mt = ep->type();
  ASSERT_EQ(mt.kind, Kind::kMap);
  void* m = ep->addr(&c);
  mt.insert(m, "b");
  mt.insert(m, "a");
  // "b" was inserted first, so this order shows that keys() sorts.
  EXPECT_EQ(mt.keys(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(mt.find(m, "a"), nullptr);
  EXPECT_TRUE(mt.erase(m, "a"));
  EXPECT_EQ(mt.find(m, "a"), nullptr);
}

TEST(Reflect, ZeroEmptyAndEqual) {
  v1::NodeStatus a, b;
  const Type& t = TypeOf<v1::NodeStatus>();
  EXPECT_TRUE(t.is_zero(&a));
  EXPECT_FALSE(t.is_empty(&a));  // a record is never empty in the JSON sense
  // The list is now present without elements: empty, yet no longer zero. The one in `a` stays
  // null.
  b.Ports.Ensure();
  EXPECT_FALSE(DeepEqual(t, &a, &b));  // absent and empty lists differ
  const Type& lt = t.FieldByName("Ports")->type();
  EXPECT_TRUE(lt.is_empty(&b.Ports));
  EXPECT_FALSE(lt.is_zero(&b.Ports));
  t.assign(&a, &b);
  EXPECT_TRUE(DeepEqual(t, &a, &b));
}

}  // namespace
}  // namespace trelvix::reflect
