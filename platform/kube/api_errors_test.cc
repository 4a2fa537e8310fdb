/*
 * Pins down the exact message texts of the error constructors, which predicate claims which error,
 * the retry delay handed to clients, and how an HTTP answer becomes an error. The first tests
 * build errors directly; the later ones give ErrorFromResponse a code, a body and sometimes a
 * request context, then read the result back through APIStatusOf and the same predicates.
 * Table-driven cases name their row with SCOPED_TRACE so that a failure points to it. The tests
 * share only the constant kDivozes and can run in any order.
 */
#include "platform/kube/api_errors.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/nlohmann_json.h"

namespace trelvix::kube {
namespace {

// With a non-empty group, messages join resource and group by a dot; the cases with an empty group
// expect the bare resource name.
const GroupResource kDivozes{"example.io", "divozes"};

TEST(APIErrorsTest, ConstructorTexts) {
  EXPECT_EQ(NewNotFound(kDivozes, "a").What(), "divozes.example.io \"a\" not found");
  EXPECT_EQ(NewNotFound({"", "pods"}, "p").What(), "pods \"p\" not found");
  EXPECT_EQ(NewAlreadyExists({"", "pods"}, "p").What(), "pods \"p\" already exists");
  EXPECT_EQ(NewConflict(kDivozes, "a", Error("the object has been modified")).What(),
            "Operation cannot be fulfilled on divozes.example.io \"a\": the object has been "
            "modified");
  // A cause is given as type, message, field, but the text puts the field first: "spec.x: Required
  // value".
  EXPECT_EQ(
      NewInvalid({"example.io", "Divoz"}, "a", {{"FieldValueRequired", "Required value", "spec.x"}})
          .What(),
      "Divoz.example.io \"a\" is invalid: spec.x: Required value");
  // A single cause stands bare, while two are joined by a comma inside brackets. The empty cause
  // types leave no trace in the text.
  EXPECT_EQ(NewInvalid({"", "Pod"}, "p", {{"", "one", "a"}, {"", "two", "b"}}).What(),
            "Pod \"p\" is invalid: [a: one, b: two]");
  EXPECT_EQ(NewInternalError(Error("boom")).What(), "Internal error occurred: boom");
  // Kept in a named local so that the error outlives the status read through it.
  auto nf = NewNotFound(kDivozes, "a");
  const auto& s = APIStatusOf(nf)->Status();
  EXPECT_EQ(s.Status, "Failure");
  EXPECT_EQ(s.Code, 404);
  EXPECT_EQ(s.Details->Kind, "divozes");
  EXPECT_EQ(s.Details->Group, "example.io");
  EXPECT_EQ(s.Details->Name, "a");
}

using Pred = std::function<bool(const Error&)>;

// Each row's error must be claimed by its own predicate and by none of the others, even under
// added context. Close pairs such as Gone and Expired, or Timeout and ServerTimeout, therefore
// have to stay apart.
TEST(APIErrorsTest, ClassificationThroughWrapping) {
  struct {
    const char* name;
    Error err;
    // The predicate that has to accept err.
    Pred yes;
    std::string reason;
  } cases[] = {
      {"not found", NewNotFound(kDivozes, "a"), IsNotFound, "NotFound"},
      {"conflict", NewConflict(kDivozes, "a", Error("x")), IsConflict, "Conflict"},
      {"exists", NewAlreadyExists(kDivozes, "a"), IsAlreadyExists, "AlreadyExists"},
      {"invalid", NewInvalid({"", "Pod"}, "p", {}), IsInvalid, "Invalid"},
      {"gone", NewGone("too old"), IsGone, "Gone"},
      {"expired", NewResourceExpired("too old"), IsResourceExpired, "Expired"},
      {"429", NewTooManyRequests("slow", 3), IsTooManyRequests, "TooManyRequests"},
      {"internal", NewInternalError(Error("x")), IsInternalError, "InternalError"},
      {"unavailable", NewServiceUnavailable("x"), IsServiceUnavailable, "ServiceUnavailable"},
      {"timeout", NewTimeoutError("x", 0), IsTimeout, "Timeout"},
      {"server timeout", NewServerTimeout(kDivozes, "get", 2), IsServerTimeout, "ServerTimeout"},
      {"unauthorized", NewUnauthorized(""), IsUnauthorized, "Unauthorized"},
      {"forbidden", NewForbidden(kDivozes, "a", Error("no")), IsForbidden, "Forbidden"},
      {"bad request", NewBadRequest("x"), IsBadRequest, "BadRequest"},
  };
  // Same order as cases: the inner loop treats index i as the row's own predicate and skips it. A
  // new row needs its predicate at the same position here, or the test checks the wrong pair.
  std::vector<Pred> all = {IsNotFound,        IsConflict,      IsAlreadyExists,
                           IsInvalid,         IsGone,          IsResourceExpired,
                           IsTooManyRequests, IsInternalError, IsServiceUnavailable,
                           IsTimeout,         IsServerTimeout, IsUnauthorized,
                           IsForbidden,       IsBadRequest};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Two layers of context, so a lookup that unwraps only one level would fail here.
    Error wrapped =
        Error::Context("unable to update Divoz \"ns/a\"", Error::Context("step", c.err));
    EXPECT_TRUE(c.yes(wrapped));
    EXPECT_EQ(ReasonForError(wrapped), c.reason);
    // No other classifier claims it.
    for (size_t k = 0; k < all.size(); ++k) {
      if (k != i) {
        EXPECT_FALSE(all[k](wrapped)) << "classifier " << k;
      }
    }
  }
  // An error without an API status matches no predicate and has an empty reason.
  Error plain("disk full");
  for (const auto& p : all) EXPECT_FALSE(p(plain));
  EXPECT_EQ(ReasonForError(plain), "");
}

// The code decides only when the reason is not a known one: "SomethingNew" with 404 counts as not
// found.
TEST(APIErrorsTest, UnknownReasonFallsBackToCode) {
  StatusBody s;
  s.Status = "Failure";
  s.Reason = "SomethingNew";
  s.Code = 404;
  EXPECT_TRUE(IsNotFound(NewStatusError(s)));
  s.Reason = "Conflict";  // a known reason wins over the code
  EXPECT_FALSE(IsNotFound(NewStatusError(s)));
  // 429 is an exception to that precedence: it is recognised even beside the known reason
  // "Invalid".
  s.Reason = "Invalid";
  s.Code = 429;
  EXPECT_TRUE(IsTooManyRequests(NewStatusError(s)));
}

TEST(APIErrorsTest, ClientDelay) {
  EXPECT_EQ(SuggestsClientDelay(NewTooManyRequests("x", 5)), 5);
  // A server timeout suggests a delay even when it is 0 seconds, so the answer is 0 and not
  // nullopt. For too many requests, a delay of 0 means no suggestion.
  EXPECT_EQ(SuggestsClientDelay(NewServerTimeout(kDivozes, "list", 0)), 0);
  EXPECT_EQ(SuggestsClientDelay(NewTooManyRequests("x", 0)), std::nullopt);
  EXPECT_EQ(SuggestsClientDelay(NewNotFound(kDivozes, "a")), std::nullopt);
  // The delay is found through added context, and a timeout with 7 seconds counts as a suggestion
  // too.
  EXPECT_EQ(SuggestsClientDelay(Error::Context("ctx", NewTimeoutError("x", 7))), 7);
}

TEST(APIErrorsTest, DecodesStatusBody) {
  const char* body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
    "message":"divozes.example.io \"a\" is invalid: spec.x: Required value","reason":"Invalid",
    "details":{"name":"a","group":"example.io","kind":"Divoz","uid":"u1",
      "causes":[{"reason":"FieldValueRequired","message":"Required value","field":"spec.x"}],
      "retryAfterSeconds":0},"code":422})";
  Error e = ErrorFromResponse(422, body);
  // The body's own message is used word for word, not rebuilt from the details.
  EXPECT_EQ(e.What(), "divozes.example.io \"a\" is invalid: spec.x: Required value");
  EXPECT_TRUE(IsInvalid(e));
  const auto& s = APIStatusOf(e)->Status();
  EXPECT_EQ(s.Details->UID, "u1");
  // Fatal on mismatch, because the next check indexes the first cause.
  ASSERT_EQ(s.Details->Causes.size(), 1u);
  EXPECT_EQ(s.Details->Causes[0], (StatusCause{"FieldValueRequired", "Required value", "spec.x"}));
  // Round trip through our own JSON form.
  auto back = StatusBody::FromJSON(s.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// This body has no code field, so the 409 passed beside it must fill the gap.
TEST(APIErrorsTest, StatusBodyWithoutCodeTakesHTTPCode) {
  Error e = ErrorFromResponse(
      409, R"({"kind":"Status","status":"Failure","reason":"Conflict","message":"m"})");
  EXPECT_EQ(CodeForError(e), 409);
  EXPECT_TRUE(IsConflict(e));
  EXPECT_EQ(e.What(), "m");
}

// Bodies that are no Status, including JSON of another kind such as a Pod, get a status made from
// the HTTP code. A 409 is AlreadyExists for POST but Conflict for PUT, and the method appears in
// lower case in the message, as in "(put divozes.example.io a)".
TEST(APIErrorsTest, FallbackForNonStatusBodies) {
  struct {
    const char* name;
    int code;
    const char* body;
    // Filled as method, resource, name, retry delay in seconds and a flag that lets the body be
    // quoted. With the flag set, " bad gateway\n" appears trimmed in the message; without it,
    // "oops" is reported as "unknown".
    ResponseContext ctx;
    // Compared in each row, even when empty: 418 must yield no reason at all.
    std::string reason;
    // Empty means that the row leaves the text unchecked.
    std::string message;
  } cases[] = {
      {"html 404",
       404,
       "<html>nope</html>",
       {},
       "NotFound",
       "the server could not find the requested resource"},
      {"empty 409 put",
       409,
       "",
       {"PUT", kDivozes, "a"},
       "Conflict",
       "the server reported a conflict (put divozes.example.io a)"},
      {"empty 409 post",
       409,
       "",
       {"POST", {"", "pods"}, ""},
       "AlreadyExists",
       "the server reported a conflict (post pods)"},
      {"other object", 410, R"({"kind":"Pod","status":"Running"})", {}, "Gone", ""},
      {"503",
       503,
       "",
       {},
       "ServiceUnavailable",
       "the server is currently unable to handle the request"},
      {"504", 504, "x", {}, "Timeout", ""},
      {"502 text",
       502,
       " bad gateway\n",
       {"GET", {}, "", 0, true},
       "InternalError",
       "an error on the server (\"bad gateway\") has prevented the request from succeeding"},
      {"500 not text",
       500,
       "oops",
       {},
       "InternalError",
       "an error on the server (\"unknown\") has prevented the request from succeeding"},
      {"413", 413, "", {}, "RequestEntityTooLarge", ""},
      {"418",
       418,
       "",
       {},
       "",
       "the server responded with the status code 418 but did not return more information"},
      {"422", 422, "{}", {}, "Invalid", ""},
      {"429 retry", 429, "", {"GET", {}, "", 4}, "TooManyRequests", ""},
      {"401", 401, "", {}, "Unauthorized", ""},
      {"403 text", 403, "denied", {"GET", {}, "", 0, true}, "Forbidden", "denied"},
      {"400", 400, "", {}, "BadRequest", ""},
      {"405", 405, "", {}, "MethodNotAllowed", ""},
      {"406",
       406,
       "",
       {},
       "NotAcceptable",
       "the server was unable to respond with a content type that the client supports"},
      {"415", 415, "", {}, "UnsupportedMediaType", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = ErrorFromResponse(c.code, c.body, c.ctx);
    const APIStatus* s = APIStatusOf(e);
    // Fatal on null, since the following checks dereference s.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Status().Reason, c.reason);
    EXPECT_EQ(s->Status().Code, c.code);
    EXPECT_EQ(s->Status().Status, "Failure");
    if (!c.message.empty()) {
      EXPECT_EQ(e.What(), c.message);
    }
    ASSERT_TRUE(s->Status().Details.has_value());
    // Rows without a delay expect 0; the "429 retry" row expects its 4 to arrive here.
    EXPECT_EQ(s->Status().Details->RetryAfterSeconds, c.ctx.RetryAfterSeconds);
    ASSERT_EQ(s->Status().Details->Causes.size(), 1u);
    // This single cause tells a status made from the HTTP code from one the server sent.
    EXPECT_EQ(s->Status().Details->Causes[0].Type, "UnexpectedServerResponse");
  }
  EXPECT_TRUE(IsGone(ErrorFromResponse(410, "")));
  // The delay given in the context must also reach callers who ask through SuggestsClientDelay.
  EXPECT_EQ(SuggestsClientDelay(ErrorFromResponse(429, "", {"GET", {}, "", 4})), 4);
}

TEST(APIErrorsTest, MalformedStatusFieldsFallBack) {
  // A Status whose code is not a number is not trusted; the HTTP code decides.
  Error e = ErrorFromResponse(404, R"({"kind":"Status","status":"Failure","code":"x"})");
  EXPECT_TRUE(IsNotFound(e));
  // The text is the generic one for 404, which shows that the whole body was dropped and not just
  // its code field.
  EXPECT_EQ(e.What(), "the server could not find the requested resource");
  // A JSON value that is not an object yields nullopt instead of an empty status.
  EXPECT_FALSE(StatusBody::FromJSON(nlohmann::json::array()).has_value());
}

}  // namespace
}  // namespace trelvix::kube
