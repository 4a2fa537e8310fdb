#include "apis/kubefed/v1alpha1/endpoint.h"
#include "platform/proto/box.h"
#include "platform/proto/list.h"
#include "utils/merge/rules.h"

namespace trelvix::utils::merge {

// Lists of DNS endpoints of the multicluster DNS records, matched by their DNS name.
void InstallDNSRules(Options& o) {
  using apis::kubefed::v1alpha1::Endpoint;
  o.SetTypeMergeFunc<proto::List<proto::Box<Endpoint>>>(mergeSliceByField{"DNSName"}.Func());
}

}  // namespace trelvix::utils::merge
