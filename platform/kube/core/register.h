#pragma once

namespace trelvix::kube::core::v1 {

// Registers the core schema with the process-wide protobuf registry (after the metadata
// schemas it imports). Safe to call more than once.
void Init();

}  // namespace trelvix::kube::core::v1
