#pragma once

// Small helpers on the metadata of JSON objects.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

// The text at metadata.<field>, "" when absent or not a string.
std::string MetaString(const nlohmann::json& object, const char* field);
// metadata, created as an empty object when missing or not an object.
nlohmann::json& Meta(nlohmann::json& object);

// Removes the members of metadata (and of its owner references and managed fields entries)
// that ObjectMeta does not have, as a real server's typed decoding drops them, and appends
// their paths ("metadata.x") to `unknown`.
void PruneObjectMeta(nlohmann::json& object, std::vector<std::string>& unknown);

// The JSON text of a value; bytes that are not UTF-8 (a name taken from a URL, say) become
// U+FFFD instead of failing the whole response.
std::string DumpJson(const nlohmann::json& value);

// The current time as RFC 3339 UTC with whole seconds ("2024-01-02T03:04:05Z").
std::string NowRfc3339();
// A random version 4 UUID in its text form.
std::string NewUid();
// `length` random characters of the alphabet the real server uses for generateName.
std::string RandomSuffix(size_t length);

// "" when valid, else the published reason text of the DNS-1123 check that failed.
std::string CheckDnsSubdomain(std::string_view name);
std::string CheckDnsLabel(std::string_view name);

// Unpadded-free standard base64 (with padding).
std::string Base64Encode(std::string_view data);
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace trelvix::devserver
