#pragma once

// Helpers the store's source files share; not part of its interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/resource_type.h"
#include "devserver/store.h"
#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver::store_internal {

// The object as answered in `version` of its type.
nlohmann::json WithVersion(nlohmann::json object, const ResourceType& type,
                           const std::string& version);
bool Deleting(const nlohmann::json& object);
std::vector<std::string> Finalizers(const nlohmann::json& object);
bool ParseVersion(const std::string& text, uint64_t& out);
// The microseconds since the epoch: where a fresh counter starts.
uint64_t ClockVersion();
// A block of `n` bytes as glibc's malloc hands it out: 8 bytes of header, 16-byte steps,
// 32 at least.
size_t Heap(size_t n);
// The heap a std::string's characters take beyond the string itself: none while they fit in
// its own buffer.
size_t Chars(const std::string& s);
// About the heap memory a copy of `value` takes, allocator overhead included: what the
// event history counts. A walk of the tree, cheaper than encoding it.
size_t JsonFootprint(const nlohmann::json& value);
// Custom resources are every type outside the core group; their registry refuses
// unconditional updates and answers an immediate delete with a Status.
bool IsCustom(const ResourceType& type);
// Checks kind, apiVersion, metadata and the namespace of a request body (`sent`: of a create
// or update, whose `body` is the text sent) in the request's `version`.
Status CheckBody(const ResourceType& type, const std::string& version, const std::string& ns,
                 nlohmann::json& object, std::string_view body, bool sent);
// A custom object of another kind: 422, where a real server validates the object.
Status CheckKind(const ResourceType& type, const nlohmann::json& object, const std::string& name);
// An object too large for the real server's storage (kStorageRequestLimit), counted as it
// would store it.
Status CheckStoredSize(const ResourceType& type, const std::string& ns, const std::string& name,
                       const nlohmann::json& object);
// Prunes and validates a write against the schema of the version it was sent in, and brings
// its numbers into their stored form.
// `from_patch`: a patch's strict error does not name the kind, as the patch handler words it.
Status Admit(const ResourceType& type, const std::string& version, const std::string& name,
             nlohmann::json& object, const WriteOptions& write, bool from_patch = false);

}  // namespace trelvix::devserver::store_internal
