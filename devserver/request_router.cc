/*
 * Maps HTTP requests onto an object store and discovery documents, answering the way a Kubernetes
 * API server would. RouteRequest splits the path and either answers a discovery or health request
 * itself or hands the rest of the path to ServeResource, which finds the type, negotiates the
 * answer's format and passes on to ServeCollection or ServeItem. Those read the parameters and
 * body, call the store and give its Result to SendResult, while a watch leaves a stream behind
 * that runs after the handler has returned. The context carries per-request state between these
 * steps: status_media has to be set before an error can be sent, and media and type before
 * SendResult is used. Failures travel as Error values and become a status body in SendError.
 */
#include "devserver/request_router.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "devserver/api_status.h"
#include "devserver/discovery.h"
#include "devserver/json_body.h"
#include "devserver/namespace_protobuf.h"
#include "devserver/object_meta.h"
#include "devserver/openapi.h"
#include "devserver/watch_stream.h"
#include "platform/base/quote.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

constexpr const char* kJson = "application/json";

// Empty parts are dropped, so "/api//v1/" gives {"api", "v1"} and both "" and "/" give an empty
// vector. Callers can therefore index by position without meeting an empty name.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    // The last part has no slash after it; taking the end of the string makes i pass path.size()
    // below, which ends the loop.
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The same media drives the encoding and the Content-Type, so the header cannot disagree with the
// bytes.
void SendBody(httplib::Response& res, int code, const OutputMedia& media, const json& body) {
  res.status = code;
  res.set_content(EncodeAnswer(media, body), ContentTypeOf(media));
}

// Discovery documents: JSON whatever the client accepts.
void SendJson(httplib::Response& res, int code, const json& body) {
  SendBody(res, code, OutputMedia{}, body);
}

// Uses status_media, not media: errors such as an unknown path are sent before ServeResource has
// negotiated media, and a status has its own negotiation in RouteRequest.
void SendError(const RouterContext& ctx, httplib::Response& res, const Error& error) {
  ApiStatus s = StatusOf(error);
  // The header is left out when the error suggests no wait.
  if (s.retry_after_seconds > 0)
    res.set_header("Retry-After", std::to_string(s.retry_after_seconds));
  SendBody(res, s.code, ctx.status_media, StatusBody(s));
}

// The code applies to success alone; an error in r, or one from shaping the answer, brings its own
// code through SendError.
void SendResult(const RouterContext& ctx, httplib::Response& res, int code, Result<json> r) {
  if (!r) return SendError(ctx, res, r.error());
  // An empty "as" means the object goes out as the store returned it. Otherwise it is reshaped for
  // ctx.type, which ServeResource must have set, since it is dereferenced here.
  if (!ctx.media.as.empty()) {
    r = ShapeAnswer(ctx.media, *ctx.type, std::move(*r));
    if (!r) return SendError(ctx, res, r.error());
  }
  SendBody(res, code, ctx.media, *r);
}

// Strips parameters and the spaces before them: "application/json ; charset=utf-8" becomes
// "application/json". A missing header gives "", which POST and PUT take as JSON but PATCH
// refuses.
std::string MediaType(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  size_t semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  return ct;
}

// The limit is inclusive: a body of exactly kMaxRequestBodyBytes passes. It stands apart from
// ParseBody because the protobuf path needs the same limit without JSON decoding.
Status CheckBodySize(const httplib::Request& req) {
  if (req.body.size() <= kMaxRequestBodyBytes) return {};
  return std::unexpected(RequestEntityTooLarge(kMaxRequestBodyBytes));
}

Result<DecodedBody> ParseBody(const httplib::Request& req) {
  // Checked before decoding, so no parsing work is spent on an oversized body.
  if (auto ok = CheckBodySize(req); !ok) return std::unexpected(ok.error());
  auto body = DecodeJsonBody(req.body);
  if (!body) {
    return std::unexpected(
        BadRequest(fmt::format("the request body is not valid JSON: {}", body.error().What())));
  }
  return body;
}

// A boolean parameter as the real server converts one: given, it is true unless "0" or
// "false" in any case (an empty value is true).
std::optional<bool> BoolParam(const httplib::Request& req, const char* name) {
  // Absent stays distinct from false, because sendInitialEvents has three meanings in ServeWatch
  // and its mere presence matters in CheckListOptions.
  if (!req.has_param(name)) return std::nullopt;
  std::string v = req.get_param_value(name);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v != "0" && v != "false";
}

// For parameters where absent and false mean the same.
bool Truthy(const httplib::Request& req, const char* name) {
  return BoolParam(req, name).value_or(false);
}

// An integer parameter as the real server's decoder reads one, with Go's strconv.ParseInt
// (a sign, then decimal digits) and its error as the message; 0 when not given.
Result<int64_t> IntParam(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  std::string v = req.get_param_value(name);
  std::string_view digits = v;
  // from_chars does not accept a leading plus, so it is removed: "+5" reads as 5. It stays when a
  // minus follows, so that "+-5" fails instead of reading as -5.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Success also requires that all characters were used. "12a" parses 12 but stops at the "a" and
  // is refused, and an empty value is invalid syntax too, unlike an absent parameter, which gives
  // 0.
  if (ec == std::errc() && p == digits.data() + digits.size()) return out;
  std::string_view why =
      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return std::unexpected(
      BadRequest(fmt::format("strconv.ParseInt: parsing {}: {}", Quote(v), why)));
}

// dryRun (the query, and for a delete also the DeleteOptions body) and fieldValidation.
Result<WriteOptions> WriteOptionsOf(const httplib::Request& req, const json& delete_options) {
  // Values from the query and the body are gathered into one list first, so both pass the same
  // check below.
  WriteOptions w;
  std::vector<std::string> dry;
  for (size_t i = 0; i < req.get_param_value_count("dryRun"); ++i)
    dry.push_back(req.get_param_value("dryRun", i));
  // Callers without delete options pass null, which is_object filters out. The contains test must
  // come before the indexing, because operator[] on a const json object requires the key to exist.
  if (delete_options.is_object() && delete_options.contains("dryRun") &&
      delete_options["dryRun"].is_array()) {
    for (const auto& v : delete_options["dryRun"]) {
      if (!v.is_string()) return std::unexpected(BadRequest("dryRun entries must be strings"));
      dry.push_back(v.get<std::string>());
    }
  }
  // One "All" is enough to set dry_run, and repeats are harmless. Any other value, including the
  // empty one from "?dryRun=", refuses the request, so a mistyped dry run does not turn into a
  // real write.
  for (const auto& v : dry) {
    if (v != "All") {
      return std::unexpected(BadRequest(
          fmt::format("dryRun: Unsupported value: {:?}: supported values: \"All\"", v)));
    }
    w.dry_run = true;
  }
  std::string fv = req.get_param_value("fieldValidation");
  if (fv == "Ignore") {
    w.field_validation = FieldValidation::kIgnore;
  } else if (fv == "Strict") {
    w.field_validation = FieldValidation::kStrict;
  } else if (fv.empty() || fv == "Warn") {
    // Absent and empty both mean Warn, the default.
    w.field_validation = FieldValidation::kWarn;
  } else {
    return std::unexpected(BadRequest(
        fmt::format("fieldValidation: Unsupported value: {:?}: supported values: \"Ignore\", "
                    "\"Strict\", \"Warn\"",
                    fv)));
  }
  return w;
}

// Warn's texts as Warning headers (code 299), which kubectl prints.
void SendWarnings(httplib::Response& res, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) {
    std::string quoted;
    for (char c : w) {
      // Quotes and backslashes are escaped because the text sits inside a quoted string: the
      // warning unknown field "x" is sent as 299 - "unknown field \"x\"".
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    // The library's set_header adds to a multimap instead of replacing, so several warnings give
    // several headers.
    res.set_header("Warning", "299 - \"" + quoted + "\"");
  }
}

// The list and watch options a real server refuses (422, as ListOptions) before it looks at
// any object. A watch's initial events are a streamed list, ended by a bookmark, from a
// version not older than the one given; a list has no such events.
Status CheckListOptions(bool watch, const httplib::Request& req) {
  // Kept as an optional because the rules below test whether it was given, not its value:
  // sendInitialEvents=false on a list is refused just like true.
  std::optional<bool> send_initial = BoolParam(req, "sendInitialEvents");
  bool bookmarks = Truthy(req, "allowWatchBookmarks");
  std::string match = req.get_param_value("resourceVersionMatch");
  std::string version = req.get_param_value("resourceVersion");
  bool continuing = !req.get_param_value("continue").empty();
  // Problems are collected, not returned at the first one, so the client sees them together. A
  // list with resourceVersionMatch=Foo and no resourceVersion gets two causes: the missing version
  // and the unsupported value.
  std::vector<FieldError> errors;
  auto forbidden = [&errors](const char* field, std::string detail) {
    errors.push_back({.reason = "FieldValueForbidden",
                      .field = field,
                      .message = "Forbidden: " + std::move(detail)});
  };
  auto not_supported = [&errors, &match](std::string_view supported) {
    errors.push_back({.reason = "FieldValueNotSupported",
                      .field = "resourceVersionMatch",
                      .message = fmt::format("Unsupported value: {:?}: supported values: {}", match,
                                             supported)});
  };
  if (!watch) {
    if (!match.empty()) {
      if (version.empty()) {
        forbidden("resourceVersionMatch",
                  "resourceVersionMatch is forbidden unless resourceVersion is provided");
      }
      if (continuing) {
        forbidden("resourceVersionMatch",
                  "resourceVersionMatch is forbidden when continue is provided");
      }
      if (match != "Exact" && match != "NotOlderThan")
        not_supported("\"Exact\", \"NotOlderThan\", \"\"");
      // Version "0" accepts whatever state is at hand, so it names no exact version to match.
      if (match == "Exact" && version == "0") {
        forbidden("resourceVersionMatch",
                  "resourceVersionMatch \"exact\" is forbidden for resourceVersion \"0\"");
      }
    }
    if (send_initial) forbidden("sendInitialEvents", "sendInitialEvents is forbidden for list");
  } else {
    if (send_initial) {
      // This and the check on the match value below can both fire: sendInitialEvents=true with
      // resourceVersionMatch=Exact yields a forbidden cause and an unsupported value for the same
      // field.
      if (match != "NotOlderThan") {
        forbidden("resourceVersionMatch",
                  "sendInitialEvents requires setting resourceVersionMatch to NotOlderThan");
      }
      if (!bookmarks) {
        forbidden("allowWatchBookmarks",
                  "sendInitialEvents requires setting allowWatchBookmarks to true");
      }
    }
    if (!match.empty()) {
      if (!send_initial) {
        forbidden(
            "resourceVersionMatch",
            "resourceVersionMatch is forbidden for watch unless sendInitialEvents is provided");
      }
      if (match != "NotOlderThan") not_supported("\"NotOlderThan\"");
      if (continuing) {
        forbidden("resourceVersionMatch",
                  "resourceVersionMatch is forbidden when continue is provided");
      }
    }
  }
  if (errors.empty()) return {};
  return std::unexpected(InvalidCauses("meta.k8s.io", "ListOptions", "", errors));
}

// Expects CheckListOptions to have passed, so a request with sendInitialEvents also has bookmarks
// on and resourceVersionMatch=NotOlderThan. Neither is checked again here.
void ServeWatch(RouterContext& ctx, const httplib::Request& req, httplib::Response& res,
                const ResourceType& type, const std::string& version, const std::string& ns,
                int64_t timeout_seconds, LabelSelector labels, FieldSelector fields) {
  std::chrono::seconds limit = ctx.max_watch_timeout;
  // The client can shorten the watch but not extend it. With a maximum of 60 seconds,
  // timeoutSeconds=10 gives 10, while 300, 0 or a negative number leave 60.
  if (timeout_seconds > 0 && std::chrono::seconds(timeout_seconds) < limit)
    limit = std::chrono::seconds(timeout_seconds);
  std::optional<bool> send_initial = BoolParam(req, "sendInitialEvents");
  bool bookmarks = Truthy(req, "allowWatchBookmarks");
  // Comes before BeginWatch so that a format a watch cannot use is refused without starting one.
  if (auto ok = CheckWatchable(ctx.media); !ok) return SendError(ctx, res, ok.error());

  WatchFilter filter{
      .type_id = TypeId(type), .ns = ns, .labels = std::move(labels), .fields = std::move(fields)};
  const std::atomic<bool>& stopping = ctx.stopping;
  using Initial = Store::InitialEvents;
  // Absent keeps the older behaviour, true asks for the whole current state as events, and false
  // asks for none.
  Initial initial = !send_initial   ? Initial::kLegacy
                    : *send_initial ? Initial::kAll
                                    : Initial::kNone;
  auto start = ctx.store.BeginWatch(
      filter, req.get_param_value("resourceVersion"), ctx.fresh_wait,
      [&stopping] { return stopping.load(); }, initial);
  int code = start ? 200 : StatusOf(start.error()).code;
  // Too old and too large are, as from the real server, the one event of an accepted watch.
  bool expired = code == 410 || code == 504;
  // Two cases end as a plain HTTP error: a failure other than 410 or 504, and a 410 when the fault
  // setting asks for it. A 504 still goes into the stream even with that setting on.
  if (!start && (!expired || (code == 410 && ctx.faults.expired_as_http_error)))
    return SendError(ctx, res, start.error());

  WatchSettings settings{.bookmarks = bookmarks,
                         .bookmark_interval = ctx.bookmark_interval,
                         .deadline = std::chrono::steady_clock::now() + limit,
                         .media = ctx.media,
                         .chunked = req.version != "HTTP/1.0"};
  // Shared ownership keeps the stream alive in the content provider after this function returns.
  // For an expired start there is no watch to follow, so it gets a null watch and position 0 and
  // carries just the error event.
  auto stream = std::make_shared<WatchStream>(ctx.store, ctx.faults, ctx.stopping, type, version,
                                              start ? start->watch : nullptr,
                                              start ? start->position : 0, settings);
  if (expired) {
    // As the real server does: the watch itself is accepted and its only event is the error.
    stream->AddError(StatusBody(StatusOf(start.error())));
  } else {
    // Queued before the provider is attached, so the initial objects and their end marker are in
    // place when the stream is first asked for data.
    for (const auto& o : start->initial) stream->AddInitial(o);
    if (initial == Initial::kAll) stream->AddInitialEventsEnd();
  }
  res.status = 200;
  std::atomic<int>* open = &ctx.open_watches;
  // Counted from the first write on, which comes after the request was logged: a test that
  // sees the watch open finds it in the log too.
  auto counted = std::make_shared<bool>(false);
  // Captures a pointer to the counter, not the context reference, as it runs after the handler has
  // returned. The counter itself must outlive the response.
  auto provide = [stream, open, counted](size_t, httplib::DataSink& sink) {
    if (!*counted) {
      *counted = true;
      (*open)++;
    }
    return stream->Provide(sink);
  };
  // Decrements only what provide incremented. A connection dropped before the first write never
  // raised the count, and lowering it then would push it below the true number.
  auto release = [open, counted](bool) {
    if (*counted) (*open)--;
  };
  // "application/json" would be gzip-compressed by the HTTP library, which holds events back.
  constexpr const char* kWatchType = "application/json;stream=watch";
  // HTTP/1.0 has no chunked encoding. There the body is sent without a length, and the end of the
  // connection marks its end.
  if (settings.chunked) {
    res.set_chunked_content_provider(kWatchType, provide, release);
  } else {
    res.set_content_provider(kWatchType, provide, release);
  }
}

void ServeCollection(RouterContext& ctx, const httplib::Request& req, httplib::Response& res,
                     const ResourceType& type, const std::string& version, const std::string& ns,
                     bool all_namespaces) {
  if (req.method == "GET") {
    // In the order of the real server: values that cannot be read (400), the numbers before
    // the selectors, then options that do not go together (422), then fields a field
    // selector names that the type does not have (400).
    bool watch = Truthy(req, "watch");
    auto timeout = IntParam(req, "timeoutSeconds");
    if (!timeout) return SendError(ctx, res, timeout.error());
    auto limit = IntParam(req, "limit");
    if (!limit) return SendError(ctx, res, limit.error());
    auto labels = LabelSelector::Parse(req.get_param_value("labelSelector"));
    if (!labels) return SendError(ctx, res, BadRequest(labels.error().What()));
    auto fields = FieldSelector::ParseSyntax(req.get_param_value("fieldSelector"));
    if (!fields) return SendError(ctx, res, BadRequest(fields.error().What()));
    if (auto ok = CheckListOptions(watch, req); !ok) return SendError(ctx, res, ok.error());
    if (auto ok = fields->Supported(); !ok)
      return SendError(ctx, res, BadRequest(ok.error().What()));
    if (watch) {
      return ServeWatch(ctx, req, res, type, version, ns, *timeout, std::move(*labels),
                        std::move(*fields));
    }
    // The list gets the selectors as text; the parsing above has already turned away malformed
    // ones with a 400.
    ListOptions options{.label_selector = req.get_param_value("labelSelector"),
                        .field_selector = req.get_param_value("fieldSelector"),
                        .limit = *limit,
                        .continue_token = req.get_param_value("continue"),
                        .resource_version = req.get_param_value("resourceVersion"),
                        .resource_version_match = req.get_param_value("resourceVersionMatch"),
                        .fresh_wait = ctx.fresh_wait};
    return SendResult(ctx, res, 200, ctx.store.List(type, version, ns, options));
  }
  // Creating needs a definite namespace, so a POST to a namespaced type's collection across all
  // namespaces falls through to the method error at the end.
  if (req.method == "POST" && !all_namespaces) {
    auto write = WriteOptionsOf(req, nullptr);
    if (!write) return SendError(ctx, res, write.error());
    std::vector<std::string> warnings;
    // A pointer to a local: the vector has to live until the store call is over and SendWarnings
    // has read it.
    write->warnings = &warnings;
    std::string media = MediaType(req);
    // Protobuf is accepted for namespaces alone. For another type the same media type reaches the
    // check below and is refused as unsupported.
    if (media == kProtobufMediaType && TypeId(type) == TypeId(NamespaceType())) {
      if (auto ok = CheckBodySize(req); !ok) return SendError(ctx, res, ok.error());
      auto body = NamespaceFromProtobuf(req.body);
      if (!body) return SendError(ctx, res, BadRequest(body.error().What()));
      return SendResult(ctx, res, 201,
                        ctx.store.Create(type, version, ns, std::move(*body), *write));
    }
    if (!media.empty() && media != kJson) {
      return SendError(
          ctx, res,
          UnsupportedMediaType("the body of the request was in an unknown format - accepted "
                               "media types include: application/json"));
    }
    auto body = ParseBody(req);
    if (!body) return SendError(ctx, res, body.error());
    write->duplicate_fields = std::move(body->duplicate_fields);
    // The original text travels with the parsed value, and so do the duplicate fields, which a
    // parsed JSON object can no longer show.
    write->body = req.body;
    auto created = ctx.store.Create(type, version, ns, std::move(body->value), *write);
    SendWarnings(res, warnings);
    return SendResult(ctx, res, 201, std::move(created));
  }
  SendError(ctx, res, MethodNotAllowed());
}

void ServeItem(RouterContext& ctx, const httplib::Request& req, httplib::Response& res,
               const ResourceType& type, const std::string& version, const std::string& ns,
               const std::string& name, bool status) {
  // The status flag plays no part in a read: a GET of the status subresource returns the same
  // object as a GET of the item.
  if (req.method == "GET") {
    GetOptions options{.resource_version = req.get_param_value("resourceVersion"),
                       .fresh_wait = ctx.fresh_wait};
    return SendResult(ctx, res, 200, ctx.store.Get(type, version, ns, name, options));
  }
  std::vector<std::string> warnings;
  if (req.method == "PUT") {
    auto write = WriteOptionsOf(req, nullptr);
    if (!write) return SendError(ctx, res, write.error());
    write->warnings = &warnings;
    std::string media = MediaType(req);
    if (!media.empty() && media != kJson) {
      return SendError(
          ctx, res,
          UnsupportedMediaType("the body of the request was in an unknown format - accepted "
                               "media types include: application/json"));
    }
    auto body = ParseBody(req);
    if (!body) return SendError(ctx, res, body.error());
    write->duplicate_fields = std::move(body->duplicate_fields);
    write->body = req.body;
    auto updated =
        ctx.store.Update(type, version, ns, name, std::move(body->value), status, *write);
    SendWarnings(res, warnings);
    return SendResult(ctx, res, 200, std::move(updated));
  }
  if (req.method == "PATCH") {
    auto write = WriteOptionsOf(req, nullptr);
    if (!write) return SendError(ctx, res, write.error());
    write->warnings = &warnings;
    std::string media = MediaType(req);
    // Left unset on purpose: each branch below either assigns it or returns.
    PatchType kind;
    if (media == "application/merge-patch+json") {
      kind = PatchType::kMerge;
    } else if (media == "application/json-patch+json") {
      kind = PatchType::kJson;
    } else if (media == "application/strategic-merge-patch+json" && type.group.empty()) {
      kind = PatchType::kMerge;  // built-in namespaces: nothing strategic in them
    } else if (media == "application/apply-patch+yaml") {
      // A real server serves it; this one keeps no managed fields to apply against.
      return SendError(
          ctx, res,
          UnsupportedMediaType("server-side apply is not served by this development server: "
                               "use a merge patch, a JSON patch or an update (kubectl apply "
                               "without --server-side)"));
    } else {
      return SendError(
          ctx, res,
          UnsupportedMediaType("the body of the request was in an unknown format - accepted "
                               "media types include: application/json-patch+json, "
                               "application/merge-patch+json"));
    }
    // Run for a JSON patch as well, even though that is read again from the text, because this is
    // where its size and JSON syntax are checked.
    auto body = ParseBody(req);
    if (!body) return SendError(ctx, res, body.error());
    Result<json> patched;
    if (kind == PatchType::kJson) {
      // Read from the text: a test compares values as the client wrote them.
      auto patch = JsonPatch::Read(req.body, write->field_validation != FieldValidation::kIgnore);
      patched = ctx.store.Patch(type, version, ns, name, patch, status, *write);
    } else {
      write->duplicate_fields = std::move(body->duplicate_fields);
      patched = ctx.store.Patch(type, version, ns, name, kind, body->value, status, *write);
    }
    SendWarnings(res, warnings);
    return SendResult(ctx, res, 200, std::move(patched));
  }
  if (req.method == "DELETE" && !status) {
    // Stays null without a body, which WriteOptionsOf treats as no delete options. The body is
    // parsed before the query options because it may carry dryRun values of its own.
    json options;
    if (!req.body.empty()) {
      auto body = ParseBody(req);
      if (!body) return SendError(ctx, res, body.error());
      options = std::move(body->value);
    }
    auto write = WriteOptionsOf(req, options);
    if (!write) return SendError(ctx, res, write.error());
    return SendResult(ctx, res, 200, ctx.store.Delete(type, version, ns, name, options, *write));
  }
  SendError(ctx, res, MethodNotAllowed());
}

// rest: what follows /api/v1 or /apis/<group>/<version>.
void ServeResource(RouterContext& ctx, const httplib::Request& req, httplib::Response& res,
                   const std::string& group, const std::string& version,
                   const std::vector<std::string>& rest) {
  // The exception for "status" separates two paths of equal length: namespaces/foo/status is the
  // status of the namespace foo, while namespaces/foo/widgets is a collection inside foo. The
  // two-part namespaces/foo is too short for this form and names the namespace itself.
  bool namespaced_form = rest.size() >= 3 && rest[0] == "namespaces" && rest[2] != "status";
  std::string ns, plural, name, sub;
  if (namespaced_form) {
    // The longest valid form has five parts: namespaces, the namespace, the plural, the name and
    // the subresource. Without a namespace it is three.
    if (rest.size() > 5) return SendError(ctx, res, PathNotFound());
    ns = rest[1];
    plural = rest[2];
    if (rest.size() > 3) name = rest[3];
    if (rest.size() > 4) sub = rest[4];
  } else {
    if (rest.size() > 3) return SendError(ctx, res, PathNotFound());
    // Safe to index because RouteRequest calls this with at least one part left.
    plural = rest[0];
    if (rest.size() > 1) name = rest[1];
    if (rest.size() > 2) sub = rest[2];
  }
  auto type = ctx.store.FindType(group, version, plural);
  if (!type) return SendError(ctx, res, PathNotFound());
  // A cluster-wide type is not found under a namespace. A namespaced type without one is allowed
  // for the collection, meaning all namespaces, but not with a name, since the same name may exist
  // in several namespaces.
  if (namespaced_form != type->namespaced &&
      !(type->namespaced && name.empty() && !namespaced_form)) {
    return SendError(ctx, res, PathNotFound());
  }
  if (!sub.empty() && (sub != "status" || !type->status_subresource)) {
    return SendError(ctx, res, PathNotFound());
  }
  // Negotiated after the path checks, so an unknown path is a 404 whatever the client accepts.
  auto media = NegotiateOutput(req.get_header_value("Accept"));
  if (!media) return SendError(ctx, res, media.error());
  ctx.media = std::move(*media);
  ctx.type = type;
  // A write answers with one object. The real server makes the change and then refuses to
  // answer it as a list; here nothing is changed for an answer that cannot be given.
  if (req.method != "GET") {
    if (auto ok = CheckShape(ctx.media, *type, false); !ok) return SendError(ctx, res, ok.error());
  }
  if (name.empty()) {
    return ServeCollection(ctx, req, res, *type, version, ns, type->namespaced && !namespaced_form);
  }
  ServeItem(ctx, req, res, *type, version, ns, name, sub == "status");
}

}  // namespace

void RouteRequest(RouterContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Must stay first: each SendError below encodes with it.
  ctx.status_media = NegotiateStatusOutput(req.get_header_value("Accept"));
  std::vector<std::string> seg = Segments(req.path);
  bool get = req.method == "GET";
  // The method is checked before the document, so a POST to the discovery path of an unknown group
  // gets the method error, not a 404. Taking an optional lets callers pass a plain document or one
  // that may be missing.
  auto discovery = [&](const std::optional<json>& doc) {
    if (!get) return SendError(ctx, res, MethodNotAllowed());
    if (!doc) return SendError(ctx, res, PathNotFound());
    SendJson(res, 200, *doc);
  };
  if (seg.empty()) {
    return discovery(
        json{{"paths", {"/api", "/api/v1", "/apis", "/healthz", "/livez", "/readyz", "/version"}}});
  }
  if (seg.size() == 1 && (seg[0] == "healthz" || seg[0] == "livez" || seg[0] == "readyz")) {
    res.status = 200;
    res.set_content("ok", "text/plain");
    return;
  }
  if (seg.size() == 1 && seg[0] == "version") return discovery(VersionInfo());
  // A bare /openapi fails the size test, matches nothing further down and ends in the final 404.
  if (seg[0] == "openapi" && seg.size() >= 2) {
    if (seg[1] == "v2" && seg.size() == 2) {
      // The protobuf form of a document without paths or definitions is empty.
      if (req.get_header_value("Accept").find("protobuf") != std::string::npos) {
        // Repeated here because this answer is not JSON and bypasses the discovery helper, which
        // otherwise checks the method.
        if (!get) return SendError(ctx, res, MethodNotAllowed());
        res.status = 200;
        res.set_content("", "application/com.github.proto-openapi.spec.v2.v1.0+protobuf");
        return;
      }
      return discovery(OpenApiV2Document());
    }
    if (seg[1] != "v3") return SendError(ctx, res, PathNotFound());
    if (seg.size() == 2) return discovery(OpenApiV3Index(ctx.store.Types()));
    // The core group has no name in the path: /openapi/v3/api/v1 has four parts and passes an
    // empty group, while the apis form has five because it names the group.
    if (seg.size() == 4 && seg[2] == "api") {
      return discovery(OpenApiV3Document(ctx.store.Types(), "", seg[3]));
    }
    if (seg.size() == 5 && seg[2] == "apis") {
      return discovery(OpenApiV3Document(ctx.store.Types(), seg[3], seg[4]));
    }
    return SendError(ctx, res, PathNotFound());
  }
  if (seg[0] == "api") {
    if (seg.size() == 1) return discovery(ApiVersions(ctx.server_address));
    if (seg[1] != "v1") return SendError(ctx, res, PathNotFound());
    if (seg.size() == 2) return discovery(ApiResourceList(ctx.store.Types(), "", "v1"));
    // At least three parts are left at this point, so the remainder is never empty:
    // /api/v1/namespaces/foo passes {"namespaces", "foo"}.
    return ServeResource(ctx, req, res, "", "v1", {seg.begin() + 2, seg.end()});
  }
  if (seg[0] == "apis") {
    // Discovery only: copying every type (schemas and all) cost each object request too.
    if (seg.size() == 1) return discovery(ApiGroupList(ctx.store.Types()));
    if (seg.size() == 2) return discovery(ApiGroup(ctx.store.Types(), seg[1]));
    if (seg.size() == 3) return discovery(ApiResourceList(ctx.store.Types(), seg[1], seg[2]));
    // Here the group and version take two parts after "apis", so the resource path starts at the
    // fourth.
    return ServeResource(ctx, req, res, seg[1], seg[2], {seg.begin() + 3, seg.end()});
  }
  SendError(ctx, res, PathNotFound());
}

}  // namespace trelvix::devserver
