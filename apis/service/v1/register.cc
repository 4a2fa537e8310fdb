/*
 * Drives the package's start-up from one table of per-file function pointers. Init walks the table
 * twice, first for the error values and then for messages, descriptors and kinds, and in between
 * binds the function that AddToScheme forwards to. The group version, the builder and that
 * function are function-local statics, built on first use, so they do not depend on initialisation
 * order across translation units. Init has to finish before AddToScheme can succeed.
 */
#include "apis/service/v1/register.h"

#include <functional>
#include <mutex>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/config.pb.h"
#include "apis/service/v1/definition.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/environment.pb.h"
#include "apis/service/v1/instance.pb.h"
#include "apis/service/v1/node.pb.h"
#include "apis/service/v1/provision.pb.h"
#include "apis/service/v1/settings.pb.h"
#include "apis/service/v1/state.pb.h"

namespace trelvix::apis::service::v1 {

namespace {

// One row per proto file, in file-name order; a file without a kind has no kinds entry.
struct FileRegistration {
  const char* file;
  const proto::FileErrors& (*errors)();
  void (*register_proto)();                      // messages and map entries, then the descriptor
  void (*register_kinds)(kube::SchemeBuilder&);  // null for a file without a kind
};

template <class Kind, class List>
void Kinds(kube::SchemeBuilder& b) {
  b.RegisterKinds<Kind, List>();
}

constexpr FileRegistration kFiles[] = {
    {"cluster.proto", &ErrorsCluster, &RegisterClusterProto, &Kinds<Cluster, ClusterList>},
    {"common.proto", &ErrorsCommon, &RegisterCommonProto, nullptr},
    {"config.proto", &ErrorsConfig, &RegisterConfigProto, &Kinds<Config, ConfigList>},
    {"definition.proto", &ErrorsDefinition, &RegisterDefinitionProto,
     &Kinds<Definition, DefinitionList>},
    {"endpoint.proto", &ErrorsEndpoint, &RegisterEndpointProto, &Kinds<Endpoint, EndpointList>},
    {"environment.proto", &ErrorsEnvironment, &RegisterEnvironmentProto,
     &Kinds<Environment, EnvironmentList>},
    {"instance.proto", &ErrorsInstance, &RegisterInstanceProto, &Kinds<Instance, InstanceList>},
    {"node.proto", &ErrorsNode, &RegisterNodeProto, &Kinds<Node, NodeList>},
    {"provision.proto", &ErrorsProvision, &RegisterProvisionProto,
     &Kinds<Provision, ProvisionList>},
    {"settings.proto", &ErrorsSettings, &RegisterSettingsProto,
     &Kinds<Settings, SettingsList>},
    {"state.proto", &ErrorsState, &RegisterStateProto, &Kinds<State, StateList>},
};

// Empty until Init assigns it, which is how AddToScheme detects a call made too early.
std::function<Status(kube::Scheme&)>& BoundAddToScheme() {
  static std::function<Status(kube::Scheme&)> fn;
  return fn;
}

}  // namespace

const kube::GroupVersion& SchemeGroupVersion() {
  static const kube::GroupVersion gv{std::string(kGroupName), std::string(kVersion)};
  return gv;
}

kube::SchemeBuilder& SchemeBuilder() {
  static kube::SchemeBuilder builder(SchemeGroupVersion());
  return builder;
}

Status AddToScheme(kube::Scheme& scheme) {
  const auto& fn = BoundAddToScheme();
  if (!fn) return Fail("service.orvel.corvane.io/v1: AddToScheme called before Init");
  return fn(scheme);
}

void Init() {
  static std::once_flag once;
  // A repeated call registers nothing more, and a concurrent caller waits until the first has
  // finished.
  std::call_once(once, [] {
    for (const auto& f : kFiles) f.errors();
    SchemeBuilder();
    // The lambda asks for the builder only when called, so kinds registered by the loop below are
    // included although the binding comes first.
    BoundAddToScheme() = [](kube::Scheme& s) { return SchemeBuilder().AddToScheme(s); };
    for (const auto& f : kFiles) {
      f.register_proto();
      // The common.proto row holds a null here, and calling through it would crash at start-up.
      if (f.register_kinds != nullptr) f.register_kinds(SchemeBuilder());
    }
  });
}

}  // namespace trelvix::apis::service::v1
