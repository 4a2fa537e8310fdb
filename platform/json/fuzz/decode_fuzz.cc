// libFuzzer target: the typed JSON decoder on arbitrary text must fail cleanly or give a
// message whose JSON form decodes back to the same JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/node.pb.h"

namespace {

template <class M>
void Check(std::string_view text) {
  M m;
  if (!m.UnmarshalJSON(text)) return;
  auto json = m.MarshalJSON();
  if (!json) return;  // raw values that are not JSON text cannot be written
  M back;
  if (!back.UnmarshalJSON(*json) || back.MarshalJSON() != json) std::abort();
  (void)m.String();
  (void)m.Marshal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v1 = trelvix::apis::service::v1;
  std::string_view t(reinterpret_cast<const char*>(data), size);
  Check<v1::NodeStatus>(t);
  Check<v1::ClusterStatusWithEndpoints>(t);
  Check<v1::EndpointStatusWithVo>(t);
  Check<v1::ExtensionEntry>(t);
  Check<v1::KeyValue>(t);
  return 0;
}
