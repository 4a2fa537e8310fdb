/*
 * Checks that an API object seen through its base interfaces and through its plain fields is one
 * and the same: values go in on one side and are read on the other, using the fake Widget and
 * WidgetList kinds. Other tests change a deep copy or its source and confirm that the other side
 * keeps its values. The deletion and finalizer helpers run directly on a Widget. Each test builds
 * its own objects, so the tests don't depend on order.
 */
#include "platform/kube/object.h"

#include <gtest/gtest.h>

#include "testdata/fake_kinds.h"

namespace trelvix::kube {
namespace {

using testkinds::Widget;
using testkinds::WidgetList;

TEST(ObjectTest, TypeMetadataAccess) {
  Widget w;
  RuntimeObject& obj = w;
  obj.GetObjectKind().SetGroupVersionKind({"example.io", "v1", "Widget"});
  EXPECT_EQ(w.TypeMeta.APIVersion, "example.io/v1");
  EXPECT_EQ(w.TypeMeta.Kind, "Widget");
  // An empty kind clears both fields; joining the empty group and version must give "" and not a
  // lone "/".
  obj.SetGroupVersionKind({});
  EXPECT_EQ(w.TypeMeta.APIVersion, "");
  EXPECT_EQ(w.TypeMeta.Kind, "");
  // The braces fill Kind first, then APIVersion. Two slashes fit neither "version" nor
  // "group/version", so group and version read back empty while Kind survives.
  w.TypeMeta = {"Widget", "a/b/c"};
  EXPECT_EQ(obj.GetGroupVersionKind(), (GroupVersionKind{"", "", "Widget"}));
  // Without a slash the whole text is the version and the group is empty.
  w.TypeMeta = {"Pod", "v1"};
  EXPECT_EQ(obj.GetGroupVersionKind(), (GroupVersionKind{"", "v1", "Pod"}));
}

TEST(ObjectTest, DeepCopySharesNothing) {
  Widget w;
  w.ObjectMeta.Name = "a";
  w.ObjectMeta.Labels = std::map<std::string, std::string>{{"k", "v"}};
  w.Parts = {"x"};
  std::unique_ptr<RuntimeObject> copy = w.DeepCopyObject();
  // DeepCopyObject returns the base type, so the cast proves that the copy is still a Widget;
  // ASSERT stops here because the next lines dereference it.
  auto* c = dynamic_cast<Widget*>(copy.get());
  ASSERT_NE(c, nullptr);
  AddFinalizer(*c, "example.io/trelvix");
  c->SetLabels({{"k", "changed"}});
  c->Parts.push_back("y");
  EXPECT_TRUE(w.ObjectMeta.Finalizers.empty());
  EXPECT_EQ(w.GetLabels().at("k"), "v");
  EXPECT_EQ(w.Parts.size(), 1u);
  EXPECT_EQ(c->GetName(), "a");
}

TEST(ObjectTest, MetadataForwarding) {
  Widget w;
  ClientObject& obj = w;
  obj.SetNamespace("ns");
  obj.SetResourceVersion("42");
  obj.SetGeneration(3);
  obj.SetUID("u");
  EXPECT_EQ(w.ObjectMeta.Namespace, "ns");
  EXPECT_EQ(obj.GetResourceVersion(), "42");
  EXPECT_EQ(obj.GetGeneration(), 3);
  // An absent label map reads as empty; setting one makes it present.
  EXPECT_TRUE(obj.GetLabels().empty());
  EXPECT_FALSE(w.ObjectMeta.Labels.has_value());
  obj.SetLabels({});
  EXPECT_TRUE(w.ObjectMeta.Labels.has_value());
  EXPECT_FALSE(obj.GetDeletionTimestamp().has_value());
  obj.SetDeletionTimestamp(Time::Unix(100));
  EXPECT_EQ(w.ObjectMeta.DeletionTimestamp, Time::Unix(100));
  obj.SetDeletionTimestamp(std::nullopt);
  EXPECT_FALSE(w.ObjectMeta.DeletionTimestamp.has_value());
}

TEST(ObjectTest, OwnerReferencesAndManagedFields) {
  Widget w;
  ClientObject& obj = w;
  EXPECT_TRUE(obj.GetOwnerReferences().empty());
  // The getter turns an absent list into an empty one, so the field is checked directly for the
  // difference.
  EXPECT_TRUE(w.ObjectMeta.OwnerReferences.IsNil());

  meta::v1::OwnerReference owner;
  owner.APIVersion = "apps/v1";
  owner.Kind = "ReplicaSet";
  owner.Name = "web-1";
  owner.UID = "u-1";
  owner.Controller = true;
  obj.SetOwnerReferences({owner});
  ASSERT_EQ(w.ObjectMeta.OwnerReferences.size(), 1u);
  EXPECT_EQ(w.ObjectMeta.OwnerReferences[0], owner);
  // The getter hands out a copy: changing it leaves the object as it was.
  auto refs = obj.GetOwnerReferences();
  refs[0].Name = "changed";
  EXPECT_EQ(obj.GetOwnerReferences()[0].Name, "web-1");
  // Setting an empty list leaves a present, empty one.
  obj.SetOwnerReferences({});
  EXPECT_FALSE(w.ObjectMeta.OwnerReferences.IsNil());
  EXPECT_TRUE(obj.GetOwnerReferences().empty());

  meta::v1::ManagedFieldsEntry entry;
  entry.Manager = "kubectl";
  entry.Operation = "Apply";
  entry.Time = proto::Box<Time>(Time::Unix(7));
  obj.SetManagedFields({entry, entry});
  ASSERT_EQ(obj.GetManagedFields().size(), 2u);
  EXPECT_EQ(obj.GetManagedFields()[1].Manager, "kubectl");
  EXPECT_EQ(*obj.GetManagedFields()[1].Time, Time::Unix(7));
  auto copy = w.DeepCopyObject();
  // Cleared only after the copy was taken: the copy must still hold both entries.
  obj.SetManagedFields({});
  EXPECT_EQ(dynamic_cast<ClientObject&>(*copy).GetManagedFields().size(), 2u);
}

TEST(ObjectTest, Deletion) {
  Widget w;
  EXPECT_FALSE(IsBeingDeleted(w));
  w.ObjectMeta.DeletionTimestamp = Time();  // present but zero: not being deleted
  EXPECT_FALSE(IsBeingDeleted(w));
  w.ObjectMeta.DeletionTimestamp = Time::Unix(1);
  EXPECT_TRUE(IsBeingDeleted(w));
}

TEST(ObjectTest, Finalizers) {
  Widget w;
  // The duplicate "f" shows that removal takes out every match and keeps the order of the rest;
  // the add after it then appends at the end.
  w.ObjectMeta.Finalizers = {"a", "f", "b", "f"};
  EXPECT_TRUE(ContainsFinalizer(w, "f"));
  EXPECT_FALSE(AddFinalizer(w, "f"));
  EXPECT_EQ(w.ObjectMeta.Finalizers.size(), 4u);
  EXPECT_TRUE(RemoveFinalizer(w, "f"));
  EXPECT_EQ(w.ObjectMeta.Finalizers, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(RemoveFinalizer(w, "f"));
  EXPECT_TRUE(AddFinalizer(w, "f"));
  EXPECT_EQ(w.ObjectMeta.Finalizers, (std::vector<std::string>{"a", "b", "f"}));
}

TEST(ObjectTest, ListAccess) {
  WidgetList l;
  ListObject& list = l;
  EXPECT_EQ(list.ItemCount(), 0u);
  // Items starts absent and counts as 0; emplace(2) makes it present with two default widgets.
  l.Items.emplace(2);
  l.Items->at(1).ObjectMeta.Name = "second";
  ASSERT_EQ(list.ItemCount(), 2u);
  EXPECT_EQ(dynamic_cast<const ClientObject&>(list.ItemAt(1)).GetName(), "second");
  list.SetContinue("tok");
  list.SetRemainingItemCount(5);
  EXPECT_EQ(l.ListMeta.Continue, "tok");
  EXPECT_EQ(l.ListMeta.RemainingItemCount, 5);
  auto copy = list.DeepCopyObject();
  l.Items->clear();
  EXPECT_EQ(dynamic_cast<ListObject&>(*copy).ItemCount(), 2u);
}

}  // namespace
}  // namespace trelvix::kube
