#include "platform/kube/api_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/base/nlohmann_json.h"
#include "platform/base/quote.h"

namespace trelvix::kube {
namespace {

StatusBody Failure(std::int32_t code, std::string_view reason, std::string message) {
  StatusBody s;
  s.Status = kStatusFailure;
  s.Code = code;
  s.Reason = std::string(reason);
  s.Message = std::move(message);
  return s;
}

template <typename T>
Status ReadField(const nlohmann::json& j, const char* key, T& out, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Failf("decoding {}: field {}: {}", where, key, e.what());
  }
  return {};
}

bool KnownReason(std::string_view r) {
  static const std::set<std::string_view> kKnown = {
      reason::kUnauthorized,
      reason::kForbidden,
      reason::kNotFound,
      reason::kAlreadyExists,
      reason::kConflict,
      reason::kGone,
      reason::kInvalid,
      reason::kServerTimeout,
      reason::kTimeout,
      reason::kTooManyRequests,
      reason::kBadRequest,
      reason::kMethodNotAllowed,
      reason::kNotAcceptable,
      reason::kRequestEntityTooLarge,
      reason::kUnsupportedMediaType,
      reason::kInternalError,
      reason::kExpired,
      reason::kServiceUnavailable,
  };
  return kKnown.contains(r);
}

// The reason matches, or the reason is not a known one and the code matches.
bool ReasonOrCode(const Error& err, std::string_view r, std::int32_t code) {
  const APIStatus* s = APIStatusOf(err);
  if (s == nullptr) return false;
  if (s->Status().Reason == r) return true;
  return code != 0 && !KnownReason(s->Status().Reason) && s->Status().Code == code;
}

bool ReasonIs(const Error& err, std::string_view r) {
  const APIStatus* s = APIStatusOf(err);
  return s != nullptr && s->Status().Reason == r;
}

}  // namespace

nlohmann::json StatusBody::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Kind.empty()) j["kind"] = Kind;
  if (!APIVersion.empty()) j["apiVersion"] = APIVersion;
  j["metadata"] = nlohmann::json::object();
  if (!ResourceVersion.empty()) j["metadata"]["resourceVersion"] = ResourceVersion;
  if (!Status.empty()) j["status"] = Status;
  if (!Message.empty()) j["message"] = Message;
  if (!Reason.empty()) j["reason"] = Reason;
  if (Details) {
    nlohmann::json d = nlohmann::json::object();
    if (!Details->Name.empty()) d["name"] = Details->Name;
    if (!Details->Group.empty()) d["group"] = Details->Group;
    if (!Details->Kind.empty()) d["kind"] = Details->Kind;
    if (!Details->UID.empty()) d["uid"] = Details->UID;
    if (!Details->Causes.empty()) {
      nlohmann::json causes = nlohmann::json::array();
      for (const auto& c : Details->Causes) {
        nlohmann::json cj = nlohmann::json::object();
        if (!c.Type.empty()) cj["reason"] = c.Type;
        if (!c.Message.empty()) cj["message"] = c.Message;
        if (!c.Field.empty()) cj["field"] = c.Field;
        causes.push_back(std::move(cj));
      }
      d["causes"] = std::move(causes);
    }
    if (Details->RetryAfterSeconds != 0) d["retryAfterSeconds"] = Details->RetryAfterSeconds;
    j["details"] = std::move(d);
  }
  if (Code != 0) j["code"] = Code;
  return j;
}

Result<StatusBody> StatusBody::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("decoding Status: not a JSON object");
  StatusBody s;
  s.Kind.clear();
  s.APIVersion.clear();
  constexpr std::string_view kWhere = "Status";
  for (auto st :
       {ReadField(j, "kind", s.Kind, kWhere), ReadField(j, "apiVersion", s.APIVersion, kWhere),
        ReadField(j, "status", s.Status, kWhere), ReadField(j, "message", s.Message, kWhere),
        ReadField(j, "reason", s.Reason, kWhere), ReadField(j, "code", s.Code, kWhere)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    if (auto st = ReadField(*m, "resourceVersion", s.ResourceVersion, "Status.metadata"); !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto d = j.find("details"); d != j.end() && !d->is_null()) {
    if (!d->is_object()) return Fail("decoding Status: field details: not an object");
    StatusDetails det;
    constexpr std::string_view kD = "Status.details";
    for (auto st : {ReadField(*d, "name", det.Name, kD), ReadField(*d, "group", det.Group, kD),
                    ReadField(*d, "kind", det.Kind, kD), ReadField(*d, "uid", det.UID, kD),
                    ReadField(*d, "retryAfterSeconds", det.RetryAfterSeconds, kD)}) {
      if (!st) return std::unexpected(st.error());
    }
    if (auto c = d->find("causes"); c != d->end() && !c->is_null()) {
      if (!c->is_array()) return Fail("decoding Status.details: field causes: not an array");
      for (const auto& cj : *c) {
        if (!cj.is_object()) return Fail("decoding Status.details.causes: not an object");
        StatusCause cause;
        constexpr std::string_view kC = "Status.details.causes";
        for (auto st :
             {ReadField(cj, "reason", cause.Type, kC), ReadField(cj, "message", cause.Message, kC),
              ReadField(cj, "field", cause.Field, kC)}) {
          if (!st) return std::unexpected(st.error());
        }
        det.Causes.push_back(std::move(cause));
      }
    }
    s.Details = std::move(det);
  }
  return s;
}

Error NewStatusError(StatusBody status) {
  std::string text = status.Message;
  if (text.empty()) text = fmt::format("the server responded with the status code {}", status.Code);
  return Error::WithDetail(std::move(text), std::make_shared<APIStatus>(std::move(status)));
}

const APIStatus* APIStatusOf(const Error& err) { return err.As<APIStatus>(); }

Error NewGenericServerResponse(int code, std::string_view verb, const GroupResource& resource,
                               std::string_view name, std::string_view server_message,
                               std::int32_t retry_after_seconds, bool unexpected_response) {
  std::string_view r = reason::kUnknown;
  std::string message = fmt::format(
      "the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 409:
      r = verb == "POST" ? reason::kAlreadyExists : reason::kConflict;
      message = "the server reported a conflict";
      break;
    case 404:
      r = reason::kNotFound;
      message = "the server could not find the requested resource";
      break;
    case 400:
      r = reason::kBadRequest;
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      r = reason::kUnauthorized;
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      r = reason::kForbidden;
      message = std::string(server_message);
      break;
    case 405:
      r = reason::kMethodNotAllowed;
      message = "the server does not allow this method on the requested resource";
      break;
    case 406:
      r = reason::kNotAcceptable;
      message =
          (server_message.empty() || server_message == "unknown")
              ? "the server was unable to respond with a content type that the client supports"
              : std::string(server_message);
      break;
    case 410:
      r = reason::kGone;
      message = "the server reported that the requested resource is gone";
      break;
    case 413:
      r = reason::kRequestEntityTooLarge;
      message = "the server rejected our request because the request entity is too large";
      break;
    case 415:
      r = reason::kUnsupportedMediaType;
      message = std::string(server_message);
      break;
    case 422:
      r = reason::kInvalid;
      message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      r = reason::kTooManyRequests;
      message = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      r = reason::kServiceUnavailable;
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      r = reason::kTimeout;
      message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the request";
      break;
    default:
      if (code >= 500) {
        r = reason::kInternalError;
        message =
            fmt::format("an error on the server ({}) has prevented the request from succeeding",
                        Quote(server_message));
      }
  }
  std::string lower_verb(verb);
  std::transform(lower_verb.begin(), lower_verb.end(), lower_verb.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!resource.Empty() && !name.empty()) {
    message = fmt::format("{} ({} {} {})", message, lower_verb, resource.String(), name);
  } else if (!resource.Empty()) {
    message = fmt::format("{} ({} {})", message, lower_verb, resource.String());
  }
  StatusBody s = Failure(static_cast<std::int32_t>(code), r, std::move(message));
  StatusDetails d;
  d.Group = resource.Group;
  d.Kind = resource.Resource;
  d.Name = std::string(name);
  d.RetryAfterSeconds = retry_after_seconds;
  if (unexpected_response) {
    d.Causes.push_back(
        {std::string(kCauseUnexpectedServerResponse), std::string(server_message), ""});
  }
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

Error ErrorFromResponse(int http_code, const nlohmann::json& body, std::string_view raw_body,
                        const ResponseContext& ctx) {
  if (body.is_object()) {
    auto kind = body.find("kind");
    bool is_status_kind = kind == body.end() || (kind->is_string() && *kind == "Status");
    auto status = body.find("status");
    if (is_status_kind && status != body.end() && status->is_string() &&
        !status->get<std::string>().empty()) {
      auto s = StatusBody::FromJSON(body);
      if (s) {
        if (s->Code == 0) s->Code = http_code;
        if (ctx.RetryAfterSeconds > 0) {
          if (!s->Details) s->Details.emplace();
          if (s->Details->RetryAfterSeconds == 0)
            s->Details->RetryAfterSeconds = ctx.RetryAfterSeconds;
        }
        return NewStatusError(std::move(*s));
      }
    }
  }
  // Not a Status: keep a bounded piece of a plain-text body as the server's message.
  constexpr size_t kMaxText = 2048;
  std::string message = "unknown";
  if (ctx.TextBody) {
    std::string_view t = raw_body.substr(0, std::min(raw_body.size(), kMaxText));
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    message = std::string(t);
  }
  return NewGenericServerResponse(http_code, ctx.Verb, ctx.Resource, ctx.Name, message,
                                  ctx.RetryAfterSeconds, true);
}

Error ErrorFromResponse(int http_code, std::string_view body, const ResponseContext& ctx) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return ErrorFromResponse(http_code, j, body, ctx);
}

Error NewNotFound(const GroupResource& resource, std::string_view name) {
  StatusBody s = Failure(404, reason::kNotFound,
                         fmt::format("{} {} not found", resource.String(), Quote(name)));
  s.Details = StatusDetails{std::string(name), resource.Group, resource.Resource, "", {}, 0};
  return NewStatusError(std::move(s));
}

Error NewAlreadyExists(const GroupResource& resource, std::string_view name) {
  StatusBody s = Failure(409, reason::kAlreadyExists,
                         fmt::format("{} {} already exists", resource.String(), Quote(name)));
  s.Details = StatusDetails{std::string(name), resource.Group, resource.Resource, "", {}, 0};
  return NewStatusError(std::move(s));
}

Error NewConflict(const GroupResource& resource, std::string_view name, const Error& cause) {
  StatusBody s = Failure(409, reason::kConflict,
                         fmt::format("Operation cannot be fulfilled on {} {}: {}",
                                     resource.String(), Quote(name), cause.What()));
  s.Details = StatusDetails{std::string(name), resource.Group, resource.Resource, "", {}, 0};
  return NewStatusError(std::move(s));
}

Error NewInvalid(const GroupKind& kind, std::string_view name, std::vector<StatusCause> causes) {
  std::vector<std::string> texts;
  for (const auto& c : causes) {
    texts.push_back(c.Field.empty() ? c.Message : c.Field + ": " + c.Message);
  }
  std::string message;
  if (texts.empty()) {
    message = fmt::format("{} {} is invalid", kind.String(), Quote(name));
  } else if (texts.size() == 1) {
    message = fmt::format("{} {} is invalid: {}", kind.String(), Quote(name), texts[0]);
  } else {
    message =
        fmt::format("{} {} is invalid: [{}]", kind.String(), Quote(name), fmt::join(texts, ", "));
  }
  StatusBody s = Failure(422, reason::kInvalid, std::move(message));
  s.Details = StatusDetails{std::string(name), kind.Group, kind.Kind, "", std::move(causes), 0};
  return NewStatusError(std::move(s));
}

Error NewGone(std::string_view message) {
  return NewStatusError(Failure(410, reason::kGone, std::string(message)));
}

Error NewResourceExpired(std::string_view message) {
  return NewStatusError(Failure(410, reason::kExpired, std::string(message)));
}

Error NewTooManyRequests(std::string_view message, std::int32_t retry_after_seconds) {
  StatusBody s = Failure(429, reason::kTooManyRequests, std::string(message));
  s.Details = StatusDetails{};
  s.Details->RetryAfterSeconds = retry_after_seconds;
  return NewStatusError(std::move(s));
}

Error NewInternalError(const Error& cause) {
  StatusBody s = Failure(500, reason::kInternalError,
                         fmt::format("Internal error occurred: {}", cause.What()));
  s.Details = StatusDetails{};
  s.Details->Causes.push_back({"", cause.What(), ""});
  return NewStatusError(std::move(s));
}

Error NewBadRequest(std::string_view message) {
  return NewStatusError(Failure(400, reason::kBadRequest, std::string(message)));
}

Error NewUnauthorized(std::string_view message) {
  return NewStatusError(Failure(401, reason::kUnauthorized,
                                message.empty() ? "not authorized" : std::string(message)));
}

Error NewForbidden(const GroupResource& resource, std::string_view name, const Error& cause) {
  std::string message;
  if (resource.Empty()) {
    message = fmt::format("forbidden: {}", cause.What());
  } else if (name.empty()) {
    message = fmt::format("{} is forbidden: {}", resource.String(), cause.What());
  } else {
    message = fmt::format("{} {} is forbidden: {}", resource.String(), Quote(name), cause.What());
  }
  StatusBody s = Failure(403, reason::kForbidden, std::move(message));
  s.Details = StatusDetails{std::string(name), resource.Group, resource.Resource, "", {}, 0};
  return NewStatusError(std::move(s));
}

Error NewServiceUnavailable(std::string_view message) {
  return NewStatusError(Failure(503, reason::kServiceUnavailable, std::string(message)));
}

Error NewTimeoutError(std::string_view message, std::int32_t retry_after_seconds) {
  StatusBody s = Failure(504, reason::kTimeout, fmt::format("Timeout: {}", message));
  s.Details = StatusDetails{};
  s.Details->RetryAfterSeconds = retry_after_seconds;
  return NewStatusError(std::move(s));
}

Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                       std::int32_t retry_after_seconds) {
  StatusBody s = Failure(
      500, reason::kServerTimeout,
      fmt::format("The {} operation against {} could not be completed at this time, please try "
                  "again.",
                  operation, resource.String()));
  s.Details = StatusDetails{"", resource.Group, resource.Resource, "", {}, retry_after_seconds};
  return NewStatusError(std::move(s));
}

bool IsNotFound(const Error& e) { return ReasonOrCode(e, reason::kNotFound, 404); }
bool IsAlreadyExists(const Error& e) { return ReasonIs(e, reason::kAlreadyExists); }
bool IsConflict(const Error& e) { return ReasonOrCode(e, reason::kConflict, 409); }
bool IsInvalid(const Error& e) { return ReasonOrCode(e, reason::kInvalid, 422); }
bool IsGone(const Error& e) { return ReasonOrCode(e, reason::kGone, 410); }
bool IsResourceExpired(const Error& e) { return ReasonIs(e, reason::kExpired); }
bool IsTooManyRequests(const Error& e) {
  // A 429 counts whatever the reason says.
  const APIStatus* s = APIStatusOf(e);
  return s != nullptr &&
         (s->Status().Reason == reason::kTooManyRequests || s->Status().Code == 429);
}
bool IsServerTimeout(const Error& e) { return ReasonIs(e, reason::kServerTimeout); }
bool IsTimeout(const Error& e) { return ReasonOrCode(e, reason::kTimeout, 504); }
bool IsInternalError(const Error& e) { return ReasonOrCode(e, reason::kInternalError, 500); }
bool IsServiceUnavailable(const Error& e) {
  return ReasonOrCode(e, reason::kServiceUnavailable, 503);
}
bool IsUnauthorized(const Error& e) { return ReasonOrCode(e, reason::kUnauthorized, 401); }
bool IsForbidden(const Error& e) { return ReasonOrCode(e, reason::kForbidden, 403); }
bool IsBadRequest(const Error& e) { return ReasonOrCode(e, reason::kBadRequest, 400); }
bool IsMethodNotAllowed(const Error& e) { return ReasonOrCode(e, reason::kMethodNotAllowed, 405); }
bool IsNotAcceptable(const Error& e) { return ReasonOrCode(e, reason::kNotAcceptable, 406); }
bool IsRequestEntityTooLarge(const Error& e) {
  return ReasonOrCode(e, reason::kRequestEntityTooLarge, 413);
}
bool IsUnsupportedMediaType(const Error& e) {
  return ReasonOrCode(e, reason::kUnsupportedMediaType, 415);
}

std::string ReasonForError(const Error& e) {
  const APIStatus* s = APIStatusOf(e);
  return s ? s->Status().Reason : std::string();
}

std::int32_t CodeForError(const Error& e) {
  const APIStatus* s = APIStatusOf(e);
  return s ? s->Status().Code : 0;
}

std::optional<std::int32_t> SuggestsClientDelay(const Error& e) {
  const APIStatus* s = APIStatusOf(e);
  if (s == nullptr || !s->Status().Details) return std::nullopt;
  const auto& st = s->Status();
  if (st.Reason == reason::kServerTimeout) return st.Details->RetryAfterSeconds;
  if (st.Details->RetryAfterSeconds > 0) return st.Details->RetryAfterSeconds;
  return std::nullopt;
}

}  // namespace trelvix::kube
