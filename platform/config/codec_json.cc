#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"

namespace trelvix::config::internal {

using nlohmann::json;

Result<json> DecodeJson(std::string_view text, std::string_view file) {
  try {
    json v = json::parse(text);
    if (!v.is_object()) return std::unexpected(ParseFailure(file, 1, "top level is not an object"));
    return v;
  } catch (const json::parse_error& e) {
    // The library's text repeats the position; keep only its reason.
    std::string what = e.what();
    auto colon = what.find(": ", what.find("parse error"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    return std::unexpected(ParseFailure(file, LineOf(text, e.byte > 0 ? e.byte - 1 : 0), reason));
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure(file, 0, e.what()));
  }
}

Result<std::string> EncodeJson(const json& settings) {
  try {
    return settings.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return Failf("encoding json: {}", e.what());
  }
}

}  // namespace trelvix::config::internal
