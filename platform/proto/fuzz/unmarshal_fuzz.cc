// libFuzzer target: decoding arbitrary bytes into every status record must fail cleanly or
// give a message whose encoding decodes back to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/node.pb.h"

namespace {

template <class M>
void Check(std::span<const std::uint8_t> data) {
  M m;
  if (!m.Unmarshal(data)) return;
  auto bytes = m.Marshal();
  if (!bytes || bytes->size() != m.Size()) std::abort();
  // Present-but-empty values come back absent, so compare the encodings.
  M back;
  if (!back.Unmarshal(*bytes) || back.Marshal() != bytes) std::abort();
  (void)m.String();
  (void)m.MarshalJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v1 = trelvix::apis::service::v1;
  std::span<const std::uint8_t> d(data, size);
  Check<v1::NodeStatus>(d);
  Check<v1::ClusterStatusWithEndpoints>(d);
  Check<v1::EndpointStatusWithVo>(d);
  Check<v1::ExtensionEntry>(d);
  Check<v1::TopologyQuery>(d);
  return 0;
}
