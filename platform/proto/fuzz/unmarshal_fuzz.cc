// libFuzzer target: decoding arbitrary bytes into a kind or a status record must fail cleanly
// or give a message whose encoding decodes back to the same encoding. The first byte picks
// the message type, so the fuzzer learns each type's tables on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "apis/orvel/v1/divoz.pb.h"
#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/environment.pb.h"
#include "apis/service/v1/instance.pb.h"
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

template <class... Ms>
void CheckOne(std::uint8_t which, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  ((i++ == which % sizeof...(Ms) ? Check<Ms>(data) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v1 = trelvix::apis::service::v1;
  namespace orvel = trelvix::apis::orvel::v1;
  if (size == 0) return 0;
  CheckOne<orvel::Divoz, orvel::DivozList, v1::Cluster, v1::ClusterList, v1::Endpoint,
           v1::EndpointList, v1::Environment, v1::EnvironmentList, v1::Instance, v1::InstanceList,
           v1::Node, v1::NodeList, v1::NodeStatus, v1::ClusterStatusWithEndpoints,
           v1::EndpointStatusWithVo, v1::ExtensionEntry, v1::TopologyQuery>(
      data[0], std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
