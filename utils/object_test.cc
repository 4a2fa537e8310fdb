/*
 * Checks how an object is identified and how that identity enters an error text, using an
 * in-memory object in place of a real API kind. Tests set the object's string fields directly,
 * then read them back through Identifiers or NewObjectError, which see just the ClientObject
 * interface.
 */
#include "utils/object.h"

#include <gtest/gtest.h>

#include "platform/kube/meta/generated.pb.h"

namespace trelvix::utils {
namespace {

// The least object that names itself; the generated kinds come with the resource model.
class FakeObject : public kube::ClientObject {
 public:
  // These five strings are the object's whole state. All but kind start empty, so a test that sets
  // no name takes the generate-name path, and the expected texts below rely on the default kind.
  std::string ns, name, generate_name, uid, kind = "Divoz";
  std::string GetAPIVersion() const override { return ""; }
  std::string GetKind() const override { return kind; }
  void SetAPIVersion(std::string) override {}
  void SetKind(std::string k) override { kind = std::move(k); }
  // The copy constructor is enough for a deep copy, because the strings own their contents and
  // there are no pointers to follow.
  std::unique_ptr<kube::RuntimeObject> DeepCopyObject() const override {
    return std::make_unique<FakeObject>(*this);
  }
  std::string GetNamespace() const override { return ns; }
  void SetNamespace(std::string v) override { ns = std::move(v); }
  std::string GetName() const override { return name; }
  void SetName(std::string v) override { name = std::move(v); }
  std::string GetGenerateName() const override { return generate_name; }
  void SetGenerateName(std::string v) override { generate_name = std::move(v); }
  std::string GetUID() const override { return uid; }
  void SetUID(std::string v) override { uid = std::move(v); }
  // From here on the getters return fixed empty values and the setters drop their argument, so
  // setting one and reading it back does not round-trip. A test that depends on one of these needs
  // a field for it first.
  std::string GetResourceVersion() const override { return ""; }
  void SetResourceVersion(std::string) override {}
  std::int64_t GetGeneration() const override { return 0; }
  void SetGeneration(std::int64_t) override {}
  std::string GetSelfLink() const override { return ""; }
  void SetSelfLink(std::string) override {}
  std::string GetClusterName() const override { return ""; }
  void SetClusterName(std::string) override {}
  kube::Time GetCreationTimestamp() const override { return {}; }
  void SetCreationTimestamp(kube::Time) override {}
  std::optional<kube::Time> GetDeletionTimestamp() const override { return {}; }
  void SetDeletionTimestamp(std::optional<kube::Time>) override {}
  std::optional<std::int64_t> GetDeletionGracePeriodSeconds() const override { return {}; }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t>) override {}
  kube::Labels GetLabels() const override { return {}; }
  void SetLabels(kube::Labels) override {}
  std::map<std::string, std::string> GetAnnotations() const override { return {}; }
  void SetAnnotations(std::map<std::string, std::string>) override {}
  std::vector<std::string> GetFinalizers() const override { return {}; }
  void SetFinalizers(std::vector<std::string>) override {}
  std::vector<kube::meta::v1::OwnerReference> GetOwnerReferences() const override { return {}; }
  void SetOwnerReferences(std::vector<kube::meta::v1::OwnerReference>) override {}
  std::vector<kube::meta::v1::ManagedFieldsEntry> GetManagedFields() const override { return {}; }
  void SetManagedFields(std::vector<kube::meta::v1::ManagedFieldsEntry>) override {}
};

TEST(Identifiers, GenerateNameStandsInForAnEmptyName) {
  FakeObject o;
  o.ns = "default";
  // name stays empty, so "web-" plus "..." becomes the reported name.
  o.generate_name = "web-";
  o.uid = "u1";
  const ObjectIdentifiers ids = Identifiers(o);
  EXPECT_EQ(ids.Name, "web-...");
  EXPECT_EQ(ids.Namespace, "default");
  EXPECT_EQ(ids.UID, "u1");
  // Identifiers asks GetObjectKind() for the kind, which this class does not override, so this
  // also checks that the inherited route ends at GetKind above.
  EXPECT_EQ(ids.Kind, "Divoz");
}

TEST(NewObjectError, NamesKindAndObjectAndWrapsTheCause) {
  FakeObject o;
  o.ns = "default";
  o.name = "shop";
  const Error cause = Error::Sentinel("conflict");
  const Error e = NewObjectError("unable to update", o, cause);
  // The message, kind, quoted namespace and name, and cause text appear in this order. The
  // caller's message carries no colon or trailing space, since the format adds them.
  EXPECT_EQ(e.What(), "unable to update Divoz \"default/shop\": conflict");
  // The text alone would not prove wrapping; callers that test for a particular cause depend on
  // this match.
  EXPECT_TRUE(e.Is(cause));
}

}  // namespace
}  // namespace trelvix::utils
