#pragma once

namespace trelvix::kube::meta::v1 {

// Registers the metadata schemas (and the resource, intstr and runtime carriers) with the
// process-wide protobuf registry, in file-name order. Safe to call more than once.
void Init();

}  // namespace trelvix::kube::meta::v1
