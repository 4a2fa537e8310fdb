/*
 * GoogleTest cases that hold JsonPatch to the exact answers of a real API server, down to the
 * wording of its errors. Three tests feed tables of rows to Check, which decodes a fresh kDoc,
 * reads and applies the patch, then compares either the resulting document or the status StatusOf
 * makes of the error. Patches stay raw JSON text throughout, since scalars are compared as written
 * and parsing them first could lose the difference between 8080 and 8080.0. The other tests call
 * JsonPatch directly for strict errors, limits, nesting depth and the spelling of stored scalars.
 * The limit and nesting tests also compare the document after a failed patch.
 */
#include "devserver/json_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devserver/api_status.h"
#include "devserver/json_body.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// The document every case starts from, decoded as a stored object is.
constexpr const char* kDoc = R"({"port":8080,"ratio":0.5,"text":"a<b","name":"é","none":null,)"
                             R"("list":[1,2,3],"obj":{"a":1,"b":[true]},"a/b":1,"m~n":2})";

// Parsed anew on each call, so a patch applied in one case cannot leak into the next. The result
// is dereferenced unchecked, so kDoc must stay valid JSON.
json Doc() { return DecodeJsonBody(kDoc)->value; }

// One row of a table. The pointers own nothing: a row built from With() must point into a named
// std::string that outlives the vector, which is why the tests declare those strings first.
struct Case {
  const char* name;
  const char* patch;
  // The document afterwards, as JSON; empty when the patch fails.
  const char* after;
  // 0 stands for success, so a successful row may stop after `after`.
  int code = 0;
  // The failure's text: the cause of a 422, the message otherwise.
  const char* error = "";
};

// A 422 has the same general message whatever operation failed, and the telling text sits in its
// first cause; for a 400 or 413 the message itself tells.
std::string ErrorText(const ApiStatus& s) {
  if (s.code == 422) return s.details["causes"][0]["message"].get<std::string>();
  return s.message;
}

// Runs one row from a fresh document. It returns void because the ASSERT macros return from the
// function they stand in; a failed row therefore ends here and the caller's loop goes on with the
// next.
void Check(const Case& c, bool strict) {
  // Rows share the same source lines below, so the name is what identifies a failing one.
  SCOPED_TRACE(c.name);
  json doc = Doc();
  // Read reports no failure of its own; an unreadable patch comes back as the error of Apply, so
  // one result covers both.
  auto ok = JsonPatch::Read(c.patch, strict).Apply(doc);
  if (c.code == 0) {
    ASSERT_TRUE(ok) << ok.error().What();
    // Compared as parsed values, so member order and spacing in `after` do not matter.
    EXPECT_EQ(doc, DecodeJsonBody(c.after)->value);
    return;
  }
  // On an unexpected success the trace shows what the patch made of the document.
  ASSERT_FALSE(ok) << doc.dump();
  ApiStatus s = StatusOf(ok.error());
  EXPECT_EQ(s.code, c.code);
  EXPECT_EQ(ErrorText(s), c.error);
  // The parts that 422 answers share are checked here, so the rows need to give the cause alone.
  if (s.code == 422) {
    EXPECT_EQ(s.reason, "Invalid");
    EXPECT_EQ(s.message, "the server rejected our request due to an error in our request");
    EXPECT_EQ(s.details["causes"][0]["reason"], "UnexpectedServerResponse");
  }
}

// The document with one change, for the expectations.
std::string With(const char* key, const char* value) {
  // The key is a plain member name, not a pointer: "a~2" sets a member spelled with the tilde. A
  // member already there is replaced, as "list" is, and a new one such as "x" is added.
  json d = Doc();
  d[key] = json::parse(value);
  // Returned as text because Case::after holds text, which Check decodes again the way it decodes
  // the document.
  return d.dump();
}
// Negative indices resolve against the three-element list. For add there are four places, so -1 is
// 4-1=3, the end, -4 is 0, the front, and -5 is refused. For remove, replace and test there are
// three elements, so -1 is 2, -2 is 1 and -3 is 0.
TEST(JsonPatchTest, OperationsAsTheServersLibraryAppliesThem) {
  const std::string list_end = With("list", "[1,2,3,9]"), list_front = With("list", "[9,1,2,3]");
  const std::string list_last_gone = With("list", "[1,2]"), list_second = With("list", "[1,9,3]");
  const std::string nulled = With("x", "null"), a2 = With("a~2", "1");
  const std::vector<Case> cases = {
      // Where the library departs from the RFC.
      {"a number is compared as written", R"([{"op":"test","path":"/port","value":8080.0}])", "",
       422, "testing value /port failed: test failed"},
      {"the root is not a place to add", R"([{"op":"add","path":"","value":{}}])", "", 422,
       R"(add operation does not apply: doc is missing path: "": missing value)"},
      {"add at -1 appends", R"([{"op":"add","path":"/list/-1","value":9}])", list_end.c_str(), 0,
       ""},
      {"add at -(n+1) is the front", R"([{"op":"add","path":"/list/-4","value":9}])",
       list_front.c_str(), 0, ""},
      {"remove at -1 is the last", R"([{"op":"remove","path":"/list/-1"}])", list_last_gone.c_str(),
       0, ""},
      {"replace at -2", R"([{"op":"replace","path":"/list/-2","value":9}])", list_second.c_str(), 0,
       ""},
      {"test at -3 is the first", R"([{"op":"test","path":"/list/-3","value":1}])", kDoc, 0, ""},
      {"a missing value is null", R"([{"op":"add","path":"/x"}])", nulled.c_str(), 0, ""},
      {"test of a missing member against null", R"([{"op":"test","path":"/nope","value":null}])",
       kDoc, 0, ""},
      {"copy from a missing member copies null", R"([{"op":"copy","from":"/nope","path":"/x"}])",
       nulled.c_str(), 0, ""},
      {"an index with a leading zero", R"([{"op":"replace","path":"/list/01","value":9}])",
       list_second.c_str(), 0, ""},
      {"an index with a plus", R"([{"op":"replace","path":"/list/+1","value":9}])",
       list_second.c_str(), 0, ""},
      {"~2 stays as written", R"([{"op":"add","path":"/a~2","value":1}])", a2.c_str(), 0, ""},
      // The RFC's answers, kept.
      {"equal numbers", R"([{"op":"test","path":"/port","value":8080}])", kDoc},
      {"a string with an HTML character as the server writes it",
       R"([{"op":"test","path":"/text","value":"a\u003cb"}])", kDoc},
      {"objects compared whatever their order",
       R"([{"op":"test","path":"/obj","value":{"b":[true],"a":1}}])", kDoc},
      {"test of a null", R"([{"op":"test","path":"/none","value":null}])", kDoc},
      {"escapes ~0 and ~1",
       R"([{"op":"test","path":"/a~1b","value":1},{"op":"test","path":"/m~0n","value":2}])", kDoc},
      {"- appends", R"([{"op":"add","path":"/list/-","value":9}])", list_end.c_str()},
      {"add past the end", R"([{"op":"add","path":"/list/5","value":9}])", "", 422,
       "error in add for path: '/list/5': Unable to access invalid index: 5: invalid index "
       "referenced"},
      {"add before -(n+1)", R"([{"op":"add","path":"/list/-5","value":9}])", "", 422,
       "error in add for path: '/list/-5': Unable to access invalid index: -5: invalid index "
       "referenced"},
      {"an index that is no number", R"([{"op":"add","path":"/list/1e0","value":9}])", "", 422,
       "error in add for path: '/list/1e0': value was not a proper array index: '1e0': "
       "strconv.Atoi: parsing \"1e0\": invalid syntax"},
      {"an index past int64", R"([{"op":"remove","path":"/list/99999999999999999999"}])", "", 422,
       "error in remove for path: '/list/99999999999999999999': strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"remove of a missing member", R"([{"op":"remove","path":"/nope"}])", "", 422,
       "error in remove for path: '/nope': Unable to remove nonexistent key: nope: missing "
       "value"},
      {"a test that fails", R"([{"op":"test","path":"/obj/a","value":2}])", "", 422,
       "testing value /obj/a failed: test failed"},
      {"test of an index past the end", R"([{"op":"test","path":"/list/3","value":1}])", "", 422,
       "error in test for path: '/list/3': Unable to access invalid index: 3: invalid index "
       "referenced"},
      {"below a scalar", R"([{"op":"add","path":"/port/x","value":1}])", "", 422,
       R"(add operation does not apply: doc is missing path: "/port/x": missing value)"},
      {"move into itself", R"([{"op":"move","from":"/obj","path":"/obj/c"}])", "", 422,
       "move operation does not apply: doc is missing destination path: /obj/c: missing "
       "value"},
      {"move from a missing member", R"([{"op":"move","from":"/nope","path":"/x"}])", "", 422,
       "error in move for path: 'nope': Unable to remove nonexistent key: nope: missing value"},
      {"replace below a missing member", R"([{"op":"replace","path":"/nope/x","value":1}])", "",
       422, "replace operation does not apply: doc is missing path: /nope/x: missing value"},
      {"an unknown op", R"([{"op":"frob","path":"/x"}])", "", 422, "Unexpected kind: frob"},
      {"no op", R"([{"path":"/x"}])", "", 422, "Unexpected kind: unknown"},
      {"no path", R"([{"op":"add","value":1}])", "", 422,
       "add operation failed to decode path: missing value"},
      {"no from", R"([{"op":"copy","path":"/x"}])", "", 422,
       "copy operation failed to decode from: operation, missing from field: missing value"},
      {"nothing is applied when one operation fails",
       R"([{"op":"remove","path":"/port"},{"op":"remove","path":"/port"}])", "", 422,
       "error in remove for path: '/port': Unable to remove nonexistent key: port: missing "
       "value"},
  };
  // Strict reading looks at the shape of operations, not their meaning: the unknown op "frob" gets
  // through it and fails as it is applied, with 422 rather than 400.
  for (const auto& c : cases) Check(c, /*strict=*/true);
}

// Further answers of the library that the RFC's suite has no row for.
TEST(JsonPatchTest, TheLibrarysOwnReadings) {
  // root_b is what the pointer "a/b" gives: the text before the first slash is dropped, leaving
  // "b" at the root.
  const std::string replaced = With("x", "1"), root_b = With("b", "1");
  const std::string nulled = With("x", "null"), port_nulled = With("port", "null");
  const std::string obj_x = With("obj", R"({"a":1,"b":[true],"x":null})");
  // The whole document, with the one string the server writes otherwise.
  std::string doc = kDoc;
  // The 3 is the length of "a<b". The replacement is a raw string, so it puts a literal backslash
  // escape into the JSON. If kDoc loses that text, find returns npos and replace throws
  // std::out_of_range.
  doc.replace(doc.find("a<b"), 3, R"(a\u003cb)");
  // The document is pasted in as a JSON value, not as a quoted string, so the test operation
  // compares it with the root member by member.
  const std::string whole = R"([{"op":"test","path":"","value":)" + doc + "}]";
  // Rows that need a null put in by the patch do so in an earlier operation of the same patch,
  // because no state passes from row to row.
  const std::vector<Case> cases = {
      // Strings are compared as written too: the server writes '<' escaped, and kubectl
      // does the same; a client that writes it plainly, or escapes 'é', fails.
      {"a plain HTML character", R"([{"op":"test","path":"/text","value":"a<b"}])", "", 422,
       "testing value /text failed: test failed"},
      {"an escape the server does not write", R"([{"op":"test","path":"/name","value":"\u00e9"}])",
       "", 422, "testing value /name failed: test failed"},
      {"a double stored", R"([{"op":"test","path":"/ratio","value":0.5}])", kDoc},
      {"the same double written longer", R"([{"op":"test","path":"/ratio","value":0.50}])", "", 422,
       "testing value /ratio failed: test failed"},
      // What an earlier operation put in keeps its text.
      {"a value put in by the patch",
       R"([{"op":"add","path":"/x","value":1.0},{"op":"test","path":"/x","value":1.0},)"
       R"({"op":"replace","path":"/x","value":1}])",
       replaced.c_str()},
      {"replace of a missing member adds it", R"([{"op":"replace","path":"/x","value":1}])",
       replaced.c_str()},
      {"a pointer without its leading slash drops its first token",
       R"([{"op":"add","path":"a/b","value":1}])", root_b.c_str()},
      {"the whole document is tested", whole.c_str(), kDoc},
      {"the whole document replaced", R"([{"op":"replace","path":"","value":{"x":1}}])",
       R"({"x":1})"},
      {"the whole document kept by a scalar", R"([{"op":"replace","path":"","value":1}])", kDoc},
      {"remove of the root", R"([{"op":"remove","path":""}])", "", 422,
       R"(remove operation does not apply: doc is missing path: "": missing value)"},
      {"a test without a value fails on a value", R"([{"op":"test","path":"/port"}])", "", 422,
       "testing value /port failed: test failed"},
      // A null stored before the patch is no value; one the patch puts in is a value, which a
      // test without a value does not match.
      {"no value against a stored null", R"([{"op":"test","path":"/none"}])", kDoc},
      {"no value against a missing member", R"([{"op":"test","path":"/nope"}])", kDoc},
      {"no value against an added null",
       R"([{"op":"add","path":"/x","value":null},{"op":"test","path":"/x"}])", "", 422,
       "testing value /x failed: test failed"},
      {"no value against a replaced null",
       R"([{"op":"replace","path":"/port","value":null},{"op":"test","path":"/port"}])", "", 422,
       "testing value /port failed: test failed"},
      {"null against an added null",
       R"([{"op":"add","path":"/x","value":null},{"op":"test","path":"/x","value":null}])",
       nulled.c_str()},
      {"null against a replaced null",
       R"([{"op":"replace","path":"/port","value":null},{"op":"test","path":"/port","value":null}])",
       port_nulled.c_str()},
      {"no value against an add without a value",
       R"([{"op":"add","path":"/x"},{"op":"test","path":"/x"}])", nulled.c_str()},
      {"an added null moved",
       R"([{"op":"add","path":"/y","value":null},{"op":"move","from":"/y","path":"/x"},)"
       R"({"op":"test","path":"/x"}])",
       "", 422, "testing value /x failed: test failed"},
      {"an added null copied",
       R"([{"op":"add","path":"/y","value":null},{"op":"copy","from":"/y","path":"/x"},)"
       R"({"op":"test","path":"/x"}])",
       "", 422, "testing value /x failed: test failed"},
      {"an added null within an object is no stored null",
       R"([{"op":"add","path":"/obj/x","value":null},)"
       R"({"op":"test","path":"/obj","value":{"a":1,"b":[true],"x":null}}])",
       "", 422, "testing value /obj failed: test failed"},
      {"an add without a value within an object",
       R"([{"op":"add","path":"/obj/x"},)"
       R"({"op":"test","path":"/obj","value":{"a":1,"b":[true],"x":null}}])",
       obj_x.c_str()},
      {"a null patch does nothing", "null", kDoc},
      {"a null operation", "[null]", "", 422, "Unexpected kind: unknown"},
  };
  for (const auto& c : cases) Check(c, /*strict=*/true);
}

// Reads the same patch both ways. A patch that is no array, or has an element that is no object,
// is a 400 either way, with other type names in the text. A member of the wrong type is a 400
// under strict; otherwise it shows up on applying, as a 422: {"op":1} then counts as an operation
// of unknown kind.
TEST(JsonPatchTest, ReadingErrorsByFieldValidation) {
  // (patch, the 400 or 422 under Strict and Warn, the same under Ignore)
  struct Row {
    const char* patch;
    // Their `patch` is left empty in the table and filled in by the loop, so that both are sure to
    // use the same text.
    Case strict, ignore;
  };
  const std::vector<Row> rows = {
      {R"({"op":"add"})",
       {"object, strict", "", "", 400,
        "error decoding patch: json: cannot unmarshal object into Go value of type "
        "[]handlers.jsonPatchOp"},
       {"object", "", "", 400,
        "json: cannot unmarshal object into Go value of type jsonpatch.Patch"}},
      {R"(["remove"])",
       {"string op, strict", "", "", 400,
        "error decoding patch: json: cannot unmarshal string into Go value of type "
        "handlers.jsonPatchOp"},
       {"string op", "", "", 400,
        "json: cannot unmarshal string into Go value of type jsonpatch.Operation"}},
      {R"([{"path":"/x","op":1}])",
       {"numeric op, strict", "", "", 400,
        "error decoding patch: json: cannot unmarshal number into Go struct field "
        "jsonPatchOp.op of type string"},
       {"numeric op", "", "", 422, "Unexpected kind: unknown"}},
      {R"([{"op":"replace","path":true}])",
       {"bool path, strict", "", "", 400,
        "error decoding patch: json: cannot unmarshal bool into Go struct field "
        "jsonPatchOp.path of type string"},
       {"bool path", "", "", 422,
        "replace operation failed to decode path: json: cannot unmarshal bool into Go value of "
        "type string"}},
  };
  for (const auto& r : rows) {
    // Copies, because the rows are const and the patch still has to be set.
    Case strict = r.strict, ignore = r.ignore;
    strict.patch = ignore.patch = r.patch;
    Check(strict, true);
    Check(ignore, false);
  }
}

// Errors follow the text, not their kind: duplicates inside "value" come before the later "Op" and
// second "op". Names are case-sensitive, so "Op" is unknown rather than a duplicate. Nothing
// within an unknown member is reported: "extra" gives one error although its "n" is doubled.
TEST(JsonPatchTest, StrictErrorsInTheOrderMet) {
  const char* text =
      R"([{"op":"add","path":"/x","value":{"k":1,"k":2,"l":[{"m":1,"m":2}]},"Op":1,"op":"add"},)"
      R"({"op":"test","path":"/port","value":8080,"extra":{"n":1,"n":2}}])";
  const std::vector<std::string> want = {
      R"(json patch duplicate field "[0].value.k")",
      R"(json patch duplicate field "[0].value.l[0].m")",
      R"(json patch unknown field "[0].Op")",
      R"(json patch duplicate field "[0].op")",
      R"(json patch unknown field "[1].extra")",
  };
  // The list is filled by Read, so it can be had without applying the patch.
  EXPECT_EQ(JsonPatch::Read(text, true).strict_errors(), want);
  EXPECT_TRUE(JsonPatch::Read(text, false).strict_errors().empty());
  // The members apply, the last of those given twice.
  json doc = Doc();
  // Strict errors do not make Apply fail; they are kept apart for the caller to act on.
  ASSERT_TRUE(JsonPatch::Read(text, true).Apply(doc));
  EXPECT_EQ(doc["x"], json::parse(R"({"k":2,"l":[{"m":2}]})"));
}

// Null operations are cheap to read and fail as they are applied, after the count is checked.
std::string NullOperations(size_t n) {
  // Each item brings its own comma and the last comma is then overwritten by the bracket: n=2
  // gives [null,null]. n must be at least 1, or the opening bracket would be overwritten.
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += "null,";
  text.back() = ']';
  return text;
}

// Checks both limits from the header. One document serves all three patches, which works because
// none of them may change it.
TEST(JsonPatchTest, Limits) {
  json doc = Doc();
  auto at_limit = JsonPatch::Read(NullOperations(kMaxJsonPatchOperations), true).Apply(doc);
  ASSERT_FALSE(at_limit);
  // A 422 comes from the null operation itself, so it shows that 10000 operations pass the count.
  EXPECT_EQ(StatusOf(at_limit.error()).code, 422);
  auto over = JsonPatch::Read(NullOperations(kMaxJsonPatchOperations + 1), true).Apply(doc);
  ASSERT_FALSE(over);
  ApiStatus s = StatusOf(over.error());
  EXPECT_EQ(s.code, 413);
  EXPECT_EQ(s.reason, "RequestEntityTooLarge");
  // Both numbers are spelled out, so this text must change along with kMaxJsonPatchOperations.
  EXPECT_EQ(s.message,
            "Request entity too large: The allowed maximum operations in a JSON patch is 10000, "
            "got 10001");

  // Copies of copies would double the object with each operation.
  // Few and long strings, so that reaching the limit takes few nodes.
  std::string text = R"([{"op":"add","path":"/d","value":[")" + std::string(100000, 'x') + R"("]})";
  // Each copy inserts the list at its own front and so about doubles it. Five copies add some
  // 3,100,000 bytes in all, just under the 3,145,728 allowed, and the sixth goes past. Forty leave
  // ample room; were the limit not applied, they would ask for about 10^17 bytes.
  for (int i = 0; i < 40; ++i) text += R"(,{"op":"copy","from":"/d","path":"/d/0"})";
  text += "]";
  auto copied = JsonPatch::Read(text, true).Apply(doc);
  ASSERT_FALSE(copied);
  EXPECT_EQ(StatusOf(copied.error()).code, 422);
  // The message goes on with byte counts, so just its fixed beginning is looked for.
  EXPECT_NE(ErrorText(StatusOf(copied.error()))
                .find("Unable to complete the copy, the accumulated size increase of copy is "),
            std::string::npos);
  // The add and the first copies had succeeded before the failure, so this shows that the whole
  // patch is dropped.
  EXPECT_EQ(doc, Doc());
}

TEST(JsonPatchTest, ThePatchedObjectIsNestedNoDeeperThanABody) {
  // The list the pointer names is at level 1000 (the root is 1): a value of 1000 levels
  // appended to it reaches 2000, one of 1001 levels 2001.
  const std::string open(999, '['), close(999, ']');
  std::string pointer = "/d";
  // "/d" is at level 2 and each "/0" goes one level down: 2+998=1000.
  for (int i = 0; i < 998; ++i) pointer += "/0";
  // The list under "d" is level 2 and the 999 within it are levels 3 to 1001, so the pointer has
  // an element 0 at every step.
  json doc = DecodeJsonBody(R"({"d":[)" + open + close + "]}").value().value;
  const json before = doc;
  // The two depths lie on either side of the limit: 1000+1000=2000 is accepted, 1000+1001=2001 is
  // a 400.
  for (auto [levels, code] : {std::pair{1000, 0}, std::pair{1001, 400}}) {
    SCOPED_TRACE(levels);
    std::string value = std::string(levels, '[') + std::string(levels, ']');
    // The value starts at level 3 of the patch, so the deeper patch is itself just 1003 levels.
    // What is refused is the patched document, not the patch text. The final "-" appends to the
    // list.
    auto ok = JsonPatch::Read(
                  R"([{"op":"add","path":")" + pointer + R"(/-","value":)" + value + "}]", true)
                  .Apply(doc);
    if (code == 0) {
      EXPECT_TRUE(ok) << ok.error().What();
      // The accepted patch changed the document; without this the comparison with `before` in the
      // next round would fail.
      doc = before;
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(StatusOf(ok.error()).code, 400);
    EXPECT_EQ(doc, before);
  }
}

// A test operation matches only the server's own spelling, so a pass proves how a stored scalar is
// written. Numbers take an exponent below 1e-6 and from 1e21 up, with a sign: 1e20 is written in
// full, 1e21 as 1e+21. In strings, '&', '>' and U+2028 are escaped while '/' is not.
TEST(JsonPatchTest, StoredScalarsAsTheServerWritesThem) {
  // (the stored value, the text a test must give to match it)
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"-2.5", "-2.5"},
      {R"("\u0001\b\f\n&>")", R"("\u0001\b\f\n\u0026\u003e")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"/\"", "\"/\""},
  };
  for (const auto& [stored, text] : cases) {
    SCOPED_TRACE(stored);
    // The inner pair starts with a string, so nlohmann::json makes this the object {"v": ...} and
    // not an array.
    json doc = {{"v", DecodeJsonBody(stored)->value}};
    // The text goes in unquoted and unparsed, as its spelling is the thing under test; string rows
    // bring their own quotes.
    std::string patch = std::string(R"([{"op":"test","path":"/v","value":)") + text + "}]";
    EXPECT_TRUE(JsonPatch::Read(patch, true).Apply(doc));
  }
}

}  // namespace
}  // namespace trelvix::devserver
