#pragma once

// kubectl's typed client sends a new Namespace in the protobuf form (the "k8s\0" envelope
// around a runtime.Unknown). This reads the parts of it that a create uses: name,
// generateName, labels, annotations and finalizers.

#include <string_view>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

inline constexpr const char* kProtobufMediaType = "application/vnd.kubernetes.protobuf";

Result<nlohmann::json> NamespaceFromProtobuf(std::string_view body);

}  // namespace trelvix::devserver
