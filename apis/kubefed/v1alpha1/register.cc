/*
 * Holds the package's registration state in function-local statics, created on first use, so no
 * caller depends on the order in which globals are initialised. Init must run before AddToScheme:
 * it binds the function that AddToScheme forwards to and fills the builder that this function
 * reads.
 */
#include "apis/kubefed/v1alpha1/register.h"

#include <functional>
#include <mutex>
#include <string>

#include "apis/kubefed/v1alpha1/dns_endpoint.h"
#include "apis/kubefed/v1alpha1/domain.h"
#include "apis/kubefed/v1alpha1/ingress_dns_record.h"
#include "apis/kubefed/v1alpha1/service_dns_record.h"

namespace trelvix::apis::kubefed::v1alpha1 {

namespace {

// Returned by mutable reference so that Init can assign it; until then the function is empty.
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
  // Calling an empty std::function would throw, so a call that comes too early is turned into an
  // ordinary error.
  if (!fn) return Fail("multiclusterdns.kubefed.io/v1alpha1: AddToScheme called before Init");
  return fn(scheme);
}

void Init() {
  static std::once_flag once;
  // Later calls return without registering anything again, and concurrent ones wait until the
  // first has finished.
  std::call_once(once, [] {
    // The lambda fetches the builder when it is called, not when it is bound, so the steps added
    // below are still included.
    BoundAddToScheme() = [](kube::Scheme& s) { return SchemeBuilder().AddToScheme(s); };
    SchemeBuilder().RegisterKinds<DNSEndpoint, DNSEndpointList>();
    SchemeBuilder().RegisterKinds<Domain, DomainList>();
    SchemeBuilder().RegisterKinds<IngressDNSRecord, IngressDNSRecordList>();
    SchemeBuilder().RegisterKinds<ServiceDNSRecord, ServiceDNSRecordList>();
  });
}

}  // namespace trelvix::apis::kubefed::v1alpha1
