/*
 * Drives the store through its own calls, with no server in between: requests on single objects,
 * lists of present and past states, watches, the bounds of the event history, and the sizes of
 * stored and in-memory JSON. Tests on the StoreTest fixture begin with the widget type and the
 * namespace ns1, and those that need other options build their own Store. Refusals are compared as
 * an ApiStatus, by code and often by reason and text. ReadNow drains a watch without waiting, and
 * ReadFrom builds on it to check that a list and a watch from the same version agree. Versions are
 * taken from the store's counter as a test goes on, so the order of its steps matters.
 */
#include "devserver/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>

#include "devserver/api_status.h"
#include "devserver/go_json.h"
#include "devserver/store_internal.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// By default the status is an ordinary part of the object; passing true keeps it apart, as the
// status test needs.
ResourceType Widget(bool status_subresource = false) {
  return ResourceType{.group = "example.test",
                      .versions = {"v1"},
                      .plural = "widgets",
                      .singular = "widget",
                      .kind = "Widget",
                      .list_kind = "WidgetList",
                      .namespaced = true,
                      .status_subresource = status_subresource};
}

// Names no namespace and no resourceVersion: a create takes the namespace from the request, while
// an update of a stored widget needs the version added.
json NewWidget(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "example.test/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"size", 1}}}};
}

// What a watch has to read now, without waiting; `fell_behind` when it ends with 410 instead.
struct WatchReads {
  std::vector<Store::WatchEvent> events;
  bool fell_behind = false;
};

// One event per read, as a watch that keeps up reads them.
WatchReads ReadNow(const Store& store, Store::Watch& watch) {
  WatchReads out;
  // The deadline has already come, so a read with nothing left returns empty at once, and that
  // ends the loop. Events read before the watch fell behind stay in the result.
  while (true) {
    Store::WatchRead r =
        store.NextEvents(watch, std::chrono::steady_clock::now(), [] { return false; });
    if (r.fell_behind) {
      out.fell_behind = true;
      return out;
    }
    if (r.events.empty()) return out;
    EXPECT_EQ(r.events.size(), 1u);
    // The position has to follow the event just handed out, as a watch would resume from there.
    EXPECT_EQ(r.position, r.events.back().event->resource_version);
    for (auto& e : r.events) out.events.push_back(std::move(e));
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.AddType(widget_));
    // Only ns1 is made here. The tests use "default" without creating it, so a new store has it
    // already.
    ASSERT_TRUE(store_.Create(NamespaceType(), "v1", "", {{"metadata", {{"name", "ns1"}}}}));
  }
  json MustCreate(const std::string& ns, json object) {
    auto r = store_.Create(widget_, "v1", ns, std::move(object));
    EXPECT_TRUE(r) << r.error().What();
    // A failed create is reported above and gives null, so the test goes on without reading a
    // missing value.
    return r ? *r : json();
  }
  static ApiStatus Failure(const Result<json>& r) {
    EXPECT_FALSE(r);
    // An unexpected success gives a blank status, so the comparisons that follow fail instead of
    // reading an error that is not there.
    return r ? ApiStatus{} : StatusOf(r.error());
  }

  ResourceType widget_ = Widget();
  Store store_;
};

TEST_F(StoreTest, CreateFillsServerFields) {
  uint64_t before = store_.CurrentResourceVersion();
  json w = MustCreate("default", NewWidget("w1"));
  const json& m = w["metadata"];
  // One create takes one version, as the namespace was there before.
  EXPECT_EQ(m["resourceVersion"], std::to_string(before + 1));
  EXPECT_EQ(m["generation"], 1);
  EXPECT_EQ(m["namespace"], "default");
  // A UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(m["uid"].get<std::string>().size(), 36u);
  EXPECT_EQ(m["creationTimestamp"].get<std::string>().size(), 20u);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(w["spec"]["size"], 1);
  auto got = store_.Get(widget_, "v1", "default", "w1");
  ASSERT_TRUE(got);
  // What the create answered is what was stored, down to the version.
  EXPECT_EQ(*got, w);
}

TEST_F(StoreTest, GenerateName) {
  // An empty name counts as no name, so the prefix is used.
  json body = NewWidget("");
  body["metadata"]["generateName"] = "gen-";
  json w = MustCreate("default", body);
  std::string name = w["metadata"]["name"];
  EXPECT_TRUE(name.starts_with("gen-"));
  // Four characters of prefix and a suffix of five.
  EXPECT_EQ(name.size(), 9u);
}

TEST_F(StoreTest, CreateFailures) {
  MustCreate("default", NewWidget("taken"));
  json other_ns = NewWidget("a");
  other_ns["metadata"]["namespace"] = "ns1";
  // An empty `message` leaves the text unchecked, so such a case settles the code and reason
  // alone.
  struct Case {
    const char* what;
    std::string ns;
    json body;
    int code;
    std::string reason;
    std::string message;
  } cases[] = {
      {"exists", "default", NewWidget("taken"), 409, "AlreadyExists",
       "widgets.example.test \"taken\" already exists"},
      {"no name", "default", NewWidget(""), 422, "Invalid",
       "Widget.example.test \"\" is invalid: metadata.name: Required value: name or "
       "generateName is required"},
      {"bad name", "default", NewWidget("Upper_Case"), 422, "Invalid", ""},
      {"no namespace", "nope", NewWidget("a"), 404, "NotFound", "namespaces \"nope\" not found"},
      {"namespace mismatch", "default", other_ns, 400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"not an object", "default", json::array(), 400, "BadRequest", ""},
  };
  for (const auto& c : cases) {
    ApiStatus s = Failure(store_.Create(widget_, "v1", c.ns, c.body));
    EXPECT_EQ(s.code, c.code) << c.what;
    EXPECT_EQ(s.reason, c.reason) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message) << c.what;
    }
  }
  // An empty namespace lists across all of them, so an object left in the wrong namespace would be
  // counted too.
  auto list = store_.List(widget_, "v1", "", {});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["items"].size(), 1u);  // nothing half-created
}

// The type fields of a create or update body, as a real server's decoder and its create and
// update handlers answer them. `{meta}` stands for the metadata, which the update adds its
// resourceVersion to; the decoder's messages quote the body as it was sent.
TEST_F(StoreTest, TypeFieldsOfCreateAndUpdate) {
  // Has the kind of the fixture's type but another plural, and so another id. Its second version
  // lets a body name v2 in a request made to v1.
  ResourceType two = Widget();
  two.plural = "twos";
  two.versions = {"v1", "v2"};
  ASSERT_TRUE(store_.AddType(two));
  // The version the message expects is that of the request, so it is the same for the cases that
  // use it.
  const std::string expected = "does not match the expected API version (example.test/v1)";
  const std::string unrecognized = "the object provided is unrecognized (must be of type Widget): ";
  struct Case {
    std::string body;
    int code;  // 0: accepted
    std::string message;
  } cases[] = {
      {R"({"kind":"Widget","metadata":{meta}})", 400, "the API version in the data () " + expected},
      {R"({"apiVersion":null,"kind":"Widget","metadata":{meta}})", 400,
       "the API version in the data () " + expected},
      {R"({"apiVersion":"example.test/v3","kind":"Widget","metadata":{meta}})", 400,
       "the API version in the data (example.test/v3) " + expected},
      {R"({"apiVersion":"other.test/v1","kind":"Widget","metadata":{meta}})", 400,
       "the API version in the data (other.test/v1) " + expected},
      {R"({"apiVersion":"v1","kind":"Widget","metadata":{meta}})", 400,
       "the API version in the data (v1) " + expected},
      {R"({"apiVersion":"example.test/v2","kind":"Widget","metadata":{meta}})", 0, ""},
      {R"({"apiVersion": "example.test/v1", "metadata": {meta}})", 400,
       R"(Widget in version "v1" cannot be handled as a Widget: Object 'Kind' is missing in )"
       R"('{"apiVersion": "example.test/v1", "metadata": {meta}}')"},
      {R"({"apiVersion":"example.test/v2","kind":"","metadata":{meta}})", 400,
       R"(Widget in version "v2" cannot be handled as a Widget: Object 'Kind' is missing in )"
       R"('{"apiVersion":"example.test/v2","kind":"","metadata":{meta}}')"},
      {R"({"metadata":{meta}})", 400,
       R"(Widget in version "v1" cannot be handled as a Widget: Object 'Kind' is missing in )"
       R"('{"metadata":{meta}}')"},
      {R"({"apiVersion":"example.test/v1","kind":5,"metadata":{meta}})", 400,
       unrecognized +
           "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go "
           R"(struct field .kind of type string ({"apiVersion":"example.test/v1 ...))"},
      {R"({"apiVersion":["x"],"metadata":{meta}})", 400,
       unrecognized +
           "couldn't get version/kind; json parse error: json: cannot unmarshal array into Go "
           R"(struct field .apiVersion of type string ({"apiVersion":["x"],"metadata" ...))"},
      {R"( {"apiVersion":"a/b/c","kind":"Widget","metadata":{meta}})", 400,
       unrecognized + "unexpected GroupVersion string: a/b/c "
                      "(207b2261706956657273696f6e223a22612f622f63222c226b696e64223a ...)"},
      {R"({"apiVersion":"example.test/v1","kind":"Gadget","metadata":{meta}})", 422,
       R"(Gadget.example.test "w" is invalid: kind: Invalid value: "Gadget": must be Widget)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    (void)store_.Delete(two, "v1", "default", "w", nullptr);  // from the case before
    // Replaces the six characters of the placeholder until none is left. The metadata put in must
    // not contain the placeholder, or the loop would not end.
    auto fill = [](std::string text, const std::string& meta) {
      for (size_t at; (at = text.find("{meta}")) != std::string::npos;) text.replace(at, 6, meta);
      return text;
    };
    std::string meta = R"({"name":"w"})";
    std::string text = fill(c.body, meta);
    // The text goes along with the parsed object because parsing loses its spacing, and some
    // messages quote it exactly as sent.
    auto created = store_.Create(two, "v1", "default", json::parse(text), {.body = text});
    if (c.code == 0) {
      ASSERT_TRUE(created) << created.error().What();
      // The body said v2, but the answer is in the version of the request.
      EXPECT_EQ((*created)["apiVersion"], "example.test/v1");
      // An accepted body leaves "w" stored, and the delete at the top of the next round clears it.
      continue;
    }
    ApiStatus s = Failure(created);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, fill(c.message, meta));
    // A wrong kind is an invalid field rather than a bad request, and the details name the kind
    // that was sent.
    if (c.code == 422) {
      EXPECT_EQ(s.details["kind"], "Gadget");
      EXPECT_EQ(s.details["causes"][0]["field"], "kind");
    }

    // The same body is now tried as an update, which needs an object to work on. The create before
    // was refused, so the name is free.
    json stored = *store_.Create(two, "v1", "default", NewWidget("w"));
    // An update checks the version before the kind. Without the current version, the Gadget case
    // would be refused for that and never reach the kind check.
    meta = fmt::format(R"({{"name":"w","resourceVersion":"{}"}})",
                       stored["metadata"]["resourceVersion"].get<std::string>());
    text = fill(c.body, meta);
    s = Failure(store_.Update(two, "v1", "default", "w", json::parse(text), false, {.body = text}));
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, fill(c.message, meta));
  }
  // Without the text sent, the object's own is quoted.
  ApiStatus s = Failure(store_.Create(two, "v1", "default", {{"metadata", {{"name", "q"}}}}));
  EXPECT_EQ(s.message,
            R"(Widget in version "v1" cannot be handled as a Widget: Object 'Kind' is missing in )"
            R"('{"metadata":{"name":"q"}}')");
  // A patch works on the stored object: its type fields are the stored ones unless changed.
  s = Failure(store_.Patch(two, "v1", "default", "w", PatchType::kMerge, {{"kind", "Gadget"}}));
  EXPECT_EQ(s.code, 422);
  // Removing the field is accepted, because an update writes both type fields anew after its
  // checks.
  EXPECT_TRUE(store_.Patch(two, "v1", "default", "w", PatchType::kJson,
                           json::parse(R"([{"op":"remove","path":"/apiVersion"}])")));
}

// Objects are refused as a real server's storage refuses them: over etcd's request limit,
// counted as the JSON it stores (without resourceVersion, with its escapes of <, > and &)
// and the key. A dry run does not reach the storage.
TEST_F(StoreTest, StorageRefusesObjectsOverItsLimit) {
  json w = MustCreate("default", NewWidget("w"));
  json base = w;
  // The version is left out of what is measured, as it does not count towards the stored size.
  base["metadata"].erase("resourceVersion");
  base["spec"]["fill"] = "";
  // The key is 40 bytes long, and it counts towards the limit along with the object.
  const size_t key = std::string("/registry/example.test/widgets/default/w").size();
  // The number of plain characters that brings the object exactly to the limit. It stays right for
  // the later updates because the generation goes from 1 to 3 and keeps to one digit.
  const size_t room = kStorageRequestLimit - key - base.dump().size() - 1;  // and a newline
  auto with_fill = [&](std::string fill) {
    // Starts from the object as created, so its version is right only until the first update
    // succeeds.
    json o = w;
    o["spec"]["fill"] = std::move(fill);
    return o;
  };
  auto too_large = [&](const Result<json>& r) {
    ApiStatus s = Failure(r);
    EXPECT_EQ(s.code, 500);
    EXPECT_EQ(s.reason, "");
    EXPECT_EQ(s.message, "etcdserver: request is too large");
  };
  uint64_t rv = store_.CurrentResourceVersion();
  too_large(store_.Update(widget_, "v1", "default", "w", with_fill(std::string(room + 1, 'x'))));
  // Has exactly `room` characters, which would fit if counted as they are. The first is stored as
  // six bytes, which takes it five over.
  too_large(store_.Update(widget_, "v1", "default", "w",
                          with_fill("<" + std::string(room - 1, 'x'))));  // "\u003c"
  too_large(store_.Patch(widget_, "v1", "default", "w", PatchType::kMerge,
                         {{"spec", {{"fill", std::string(room + 1, 'x')}}}}));
  // The size is checked before a version is taken, so the three refusals leave the counter alone.
  EXPECT_EQ(store_.CurrentResourceVersion(), rv);
  EXPECT_EQ(*store_.Get(widget_, "v1", "default", "w"), w);

  // Six bytes for the escape and room - 6 plain ones fill the limit exactly.
  ASSERT_TRUE(
      store_.Update(widget_, "v1", "default", "w", with_fill("<" + std::string(room - 6, 'x'))));
  // Read again, because the update above gave the object a new version and the old one would now
  // conflict.
  json full = *store_.Get(widget_, "v1", "default", "w");
  full["spec"]["fill"] = std::string(room, 'x');
  ASSERT_TRUE(store_.Update(widget_, "v1", "default", "w", full));

  json big = NewWidget("w2");
  // The fill alone takes up the whole limit, so the object is over it whatever else it holds.
  big["spec"]["fill"] = std::string(kStorageRequestLimit, 'x');
  EXPECT_TRUE(store_.Create(widget_, "v1", "default", big, {.dry_run = true}));
  too_large(store_.Create(widget_, "v1", "default", big));
  // The refused create stored nothing, and neither did the dry run before it.
  EXPECT_FALSE(store_.Get(widget_, "v1", "default", "w2"));
}

// The stored form is sized as Go's encoding/json writes it (the texts are its output).
TEST(StoredSizeTest, GoEncodingLengths) {
  // Only lengths are compared; the text is there to show where they come from. The numbers lie on
  // both sides of the points where Go changes notation: 0.000001 is written out but 1e-7 is not,
  // and 1e21 gets an exponent. U+2028 grows from three bytes of UTF-8 to a six-byte escape, while
  // é and the emoji keep their two and four.
  struct Case {
    json value;
    std::string go;
  } cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {{{"a", 1}, {"b", {true, false, nullptr}}}, R"({"a":1,"b":[true,false,null]})"},
      {-12345, "-12345"},
      {18446744073709551615u, "18446744073709551615"},
      {123.5, "123.5"},
      {-0.25, "-0.25"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\b\f\n\r\t", R"("q\"\\\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\u2028\u2029\u00e9\U0001F600", "\"\\u2028\\u2029\u00e9\U0001F600\""},
      {{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoJsonSize(c.value), c.go.size()) << c.go;
  }
}

TEST(StoreOptionsTest, ImplicitNamespaces) {
  Store store({.implicit_namespaces = true});
  ASSERT_TRUE(store.AddType(Widget()));
  ASSERT_TRUE(store.Create(Widget(), "v1", "fresh", NewWidget("w")));
  // The namespace exists as an object of its own, made by the widget's create.
  EXPECT_TRUE(store.Get(NamespaceType(), "v1", "", "fresh"));
}

TEST_F(StoreTest, UpdatePreconditionsAndGeneration) {
  json w = MustCreate("default", NewWidget("w1"));
  std::string rv1 = w["metadata"]["resourceVersion"];

  // Keeps the version from the create, which is current for the first update and out of date for
  // the second.
  json changed = w;
  changed["spec"]["size"] = 2;
  auto updated = store_.Update(widget_, "v1", "default", "w1", changed);
  ASSERT_TRUE(updated);
  // A changed spec raises the generation from 1 to 2.
  EXPECT_EQ((*updated)["metadata"]["generation"], 2);
  EXPECT_NE((*updated)["metadata"]["resourceVersion"], rv1);

  // The same body again carries the old version now: a conflict with the published text.
  ApiStatus s = Failure(store_.Update(widget_, "v1", "default", "w1", changed));
  EXPECT_EQ(s.code, 409);
  EXPECT_EQ(s.reason, "Conflict");
  EXPECT_EQ(s.message,
            "Operation cannot be fulfilled on widgets.example.test \"w1\": the object has been "
            "modified; please apply your changes to the latest version and try again");
  EXPECT_EQ(s.details, json({{"name", "w1"}, {"group", "example.test"}, {"kind", "widgets"}}));

  // Labels do not count as a generation change; server fields stay.
  json meta_only = *updated;
  meta_only["metadata"]["labels"] = {{"x", "y"}};
  meta_only["metadata"]["uid"] = "forged";
  auto labelled = store_.Update(widget_, "v1", "default", "w1", meta_only);
  ASSERT_TRUE(labelled);
  // The generation leaves metadata out, so neither the label nor the forged uid moves it.
  EXPECT_EQ((*labelled)["metadata"]["generation"], 2);
  EXPECT_EQ((*labelled)["metadata"]["uid"], w["metadata"]["uid"]);  // server fields stay
  EXPECT_EQ((*labelled)["metadata"]["labels"]["x"], "y");
}

TEST_F(StoreTest, UnchangedUpdateMakesNoVersion) {
  json w = MustCreate("default", NewWidget("w1"));
  uint64_t rv = store_.CurrentResourceVersion();
  // Sends back exactly what is stored, which an update returns before it takes a version.
  auto same = store_.Update(widget_, "v1", "default", "w1", w);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, w);
  // With no version taken there is no event either, so watches hear nothing of such an update.
  EXPECT_EQ(store_.CurrentResourceVersion(), rv);
}

TEST_F(StoreTest, UpdateFailures) {
  json w = MustCreate("default", NewWidget("w1"));
  // Keeps a valid version, so the name is the one thing wrong with it.
  json renamed = w;
  renamed["metadata"]["name"] = "w2";
  ApiStatus s = Failure(store_.Update(widget_, "v1", "default", "w1", renamed));
  EXPECT_EQ(s.code, 400);
  EXPECT_EQ(s.message, "the name of the object (w2) does not match the name on the URL (w1)");
  // The body has no version, yet the answer is 404: the lookup comes before the version check.
  s = Failure(store_.Update(widget_, "v1", "default", "missing", NewWidget("missing")));
  EXPECT_EQ(s.code, 404);
  EXPECT_EQ(s.message, "widgets.example.test \"missing\" not found");
}

TEST(StoreStatusTest, StatusSubresourceSeparatesStatus) {
  Store store;
  // With the subresource on, a write reaches either the status or the rest, and both directions
  // are tried here.
  ResourceType t = Widget(true);
  ASSERT_TRUE(store.AddType(t));
  json body = NewWidget("w");
  body["status"] = {{"phase", "ignored on create"}};
  auto w = store.Create(t, "v1", "default", body);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->contains("status"));

  // Carries a new status and a new size at once, to show that only the status gets through.
  json with_status = *w;
  with_status["status"] = {{"phase", "Ready"}};
  with_status["spec"]["size"] = 9;  // ignored by the status subresource
  auto s = store.Update(t, "v1", "default", "w", with_status, /*status_only=*/true);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["status"]["phase"], "Ready");
  EXPECT_EQ((*s)["spec"]["size"], 1);
  // The status does not count for the generation when it is kept apart.
  EXPECT_EQ((*s)["metadata"]["generation"], 1);

  // Starts from the answer to the status write, since that write changed the version.
  json main = *s;
  main["status"] = {{"phase", "ignored by the main resource"}};
  main["spec"]["size"] = 2;
  auto m = store.Update(t, "v1", "default", "w", main);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["status"]["phase"], "Ready");
  EXPECT_EQ((*m)["spec"]["size"], 2);
  // The size changed, which the generation counts, while the stored status stayed.
  EXPECT_EQ((*m)["metadata"]["generation"], 2);
}

TEST_F(StoreTest, Patches) {
  MustCreate("default", NewWidget("w1", {{"a", "1"}, {"b", "2"}}));
  // The null takes label a away, b is not mentioned and stays, and c is added. No version is sent,
  // as a patch does not need one.
  auto merged = store_.Patch(
      widget_, "v1", "default", "w1", PatchType::kMerge,
      {{"metadata", {{"labels", {{"a", nullptr}, {"c", "3"}}}}}, {"spec", {{"color", "red"}}}});
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["metadata"]["labels"], json({{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ((*merged)["spec"], json({{"size", 1}, {"color", "red"}}));
  // Raised because of the colour in spec; the labels alone would not have done it.
  EXPECT_EQ((*merged)["metadata"]["generation"], 2);

  // The path leads to one value, so the colour set before stays in place.
  auto patched = store_.Patch(widget_, "v1", "default", "w1", PatchType::kJson,
                              json::parse(R"([{"op":"replace","path":"/spec/size","value":5}])"));
  ASSERT_TRUE(patched);
  EXPECT_EQ((*patched)["spec"]["size"], 5);

  // The size is 5 by now, so the test operation fails and the patch is refused as a whole.
  ApiStatus s =
      Failure(store_.Patch(widget_, "v1", "default", "w1", PatchType::kJson,
                           json::parse(R"([{"op":"test","path":"/spec/size","value":6}])")));
  EXPECT_EQ(s.code, 422);
  // Setting the version in a patch makes it a condition: it differs from the stored one, so the
  // result is a conflict.
  s = Failure(store_.Patch(widget_, "v1", "default", "w1", PatchType::kMerge,
                           {{"metadata", {{"resourceVersion", "1"}}}}));
  EXPECT_EQ(s.code, 409);
  // The object is looked up before the patch is applied, so even an empty patch is answered with
  // 404.
  s = Failure(store_.Patch(widget_, "v1", "default", "nope", PatchType::kMerge, json::object()));
  EXPECT_EQ(s.code, 404);
}

TEST_F(StoreTest, DeletionWaitsForFinalizers) {
  json body = NewWidget("w1");
  // Two finalizers, so that removing one can be told apart from removing the last.
  body["metadata"]["finalizers"] = {"example.test/a", "example.test/b"};
  MustCreate("default", body);

  // Null options mean no preconditions.
  auto marked = store_.Delete(widget_, "v1", "default", "w1", nullptr);
  ASSERT_TRUE(marked);
  EXPECT_TRUE((*marked)["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ((*marked)["metadata"]["deletionGracePeriodSeconds"], 0);
  // Still there: the delete set a mark and nothing more.
  ASSERT_TRUE(store_.Get(widget_, "v1", "default", "w1"));

  // Deleting again changes nothing; adding a finalizer now is refused.
  uint64_t rv = store_.CurrentResourceVersion();
  ASSERT_TRUE(store_.Delete(widget_, "v1", "default", "w1", nullptr));
  EXPECT_EQ(store_.CurrentResourceVersion(), rv);
  // Taken from the answer to the first delete. The second delete changed nothing, so its version
  // is still current and the refusal is about the finalizer.
  json more = *marked;
  more["metadata"]["finalizers"].push_back("example.test/c");
  ApiStatus s = Failure(store_.Update(widget_, "v1", "default", "w1", more));
  EXPECT_EQ(s.code, 422);
  EXPECT_NE(s.message.find("no new finalizers can be added"), std::string::npos);

  // One of the two is dropped, which is allowed during deletion but does not finish it.
  json one_left = *marked;
  one_left["metadata"]["finalizers"] = {"example.test/b"};
  auto still = store_.Update(widget_, "v1", "default", "w1", one_left);
  ASSERT_TRUE(still);
  ASSERT_TRUE(store_.Get(widget_, "v1", "default", "w1"));
  // The mark keeps the time of the first delete through later updates.
  EXPECT_EQ((*still)["metadata"]["deletionTimestamp"], (*marked)["metadata"]["deletionTimestamp"]);

  json none_left = *still;
  // Removing the field altogether counts as having no finalizers left, so this update completes
  // the deletion.
  none_left["metadata"].erase("finalizers");
  auto gone = store_.Update(widget_, "v1", "default", "w1", none_left);
  ASSERT_TRUE(gone);
  EXPECT_EQ(Failure(store_.Get(widget_, "v1", "default", "w1")).code, 404);

  WatchFilter filter{.type_id = TypeId(widget_)};
  // Starts after the mark was set, so what follows is the two accepted updates. The repeated
  // delete and the refused update left no event.
  auto start = store_.BeginWatch(filter, std::to_string(rv));
  ASSERT_TRUE(start);
  WatchReads read = ReadNow(store_, *start->watch);
  ASSERT_EQ(read.events.size(), 2u);
  EXPECT_EQ(read.events[0].type, "MODIFIED");
  EXPECT_EQ(read.events[1].type, "DELETED");
  // The last event carries the version of the deletion itself, which lets a watch resume after it.
  EXPECT_EQ(read.events[1].event->object["metadata"]["resourceVersion"],
            std::to_string(store_.CurrentResourceVersion()));
}

TEST_F(StoreTest, DeletePreconditionsAndPlainDelete) {
  json w = MustCreate("default", NewWidget("w1"));
  // A uid that does not match refuses the delete before anything is changed, so the object is
  // there for the second attempt.
  ApiStatus s = Failure(
      store_.Delete(widget_, "v1", "default", "w1", {{"preconditions", {{"uid", "other"}}}}));
  EXPECT_EQ(s.code, 409);
  EXPECT_NE(s.message.find("Precondition failed: UID in precondition: other"), std::string::npos);
  auto gone = store_.Delete(widget_, "v1", "default", "w1",
                            {{"preconditions", {{"uid", w["metadata"]["uid"]}}}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(Failure(store_.Get(widget_, "v1", "default", "w1")).code, 404);
  // The uid of a gone object is of no use: the name is looked up first, and a second delete finds
  // nothing.
  EXPECT_EQ(Failure(store_.Delete(widget_, "v1", "default", "w1", nullptr)).code, 404);
}

TEST_F(StoreTest, NamespaceDeletionTakesItsObjectsAlong) {
  // Three objects for three outcomes: one that goes at once, one that a finalizer holds, and one
  // in another namespace that must not be touched.
  MustCreate("ns1", NewWidget("plain"));
  json held = NewWidget("held");
  held["metadata"]["finalizers"] = {"example.test/hold"};
  MustCreate("ns1", held);
  MustCreate("default", NewWidget("elsewhere"));

  auto terminating = store_.Delete(NamespaceType(), "v1", "", "ns1", nullptr);
  ASSERT_TRUE(terminating) << terminating.error().What();
  // The answer shows the namespace at the moment it was marked, before its contents went.
  EXPECT_EQ((*terminating)["status"]["phase"], "Terminating");
  EXPECT_EQ(Failure(store_.Get(widget_, "v1", "ns1", "plain")).code, 404);
  auto marked = store_.Get(widget_, "v1", "ns1", "held");
  ASSERT_TRUE(marked);
  EXPECT_TRUE((*marked)["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(store_.Get(NamespaceType(), "v1", "", "ns1"));  // waits for "held"

  // A namespace that is being deleted takes nothing new in, or it might never become empty.
  ApiStatus s = Failure(store_.Create(widget_, "v1", "ns1", NewWidget("late")));
  EXPECT_EQ(s.code, 403);
  EXPECT_EQ(s.message,
            "unable to create new content in namespace ns1 because it is being terminated");

  // The null removes the finalizers, which completes the object's deletion. As it was the last one
  // in there, the same call removes the namespace as well.
  ASSERT_TRUE(store_.Patch(widget_, "v1", "ns1", "held", PatchType::kMerge,
                           {{"metadata", {{"finalizers", nullptr}}}}));
  EXPECT_EQ(Failure(store_.Get(NamespaceType(), "v1", "", "ns1")).code, 404);
  EXPECT_TRUE(store_.Get(widget_, "v1", "default", "elsewhere"));

  s = Failure(store_.Delete(NamespaceType(), "v1", "", "default", nullptr));
  EXPECT_EQ(s.code, 403);
  EXPECT_EQ(s.message, "namespaces \"default\" is forbidden: this namespace may not be deleted");
}

TEST_F(StoreTest, ListPagesAndSelectors) {
  // Created out of order, so the sorted result below comes from the store and not from the order
  // of creation.
  for (auto [ns, name, tier] : {std::tuple{"ns1", "b", "x"}, std::tuple{"default", "c", "y"},
                                std::tuple{"default", "a", "x"}, std::tuple{"ns1", "a", "y"},
                                std::tuple{"default", "b", "x"}}) {
    MustCreate(ns, NewWidget(name, {{"tier", tier}}));
  }
  uint64_t rv = store_.CurrentResourceVersion();
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    // On the first page the token is empty and counts as absent. Five objects at two a page make
    // pages of 2, 2 and 1.
    auto page = store_.List(widget_, "v1", "", {.limit = 2, .continue_token = token});
    ASSERT_TRUE(page) << page.error().What();
    EXPECT_EQ((*page)["kind"], "WidgetList");
    EXPECT_EQ((*page)["metadata"]["resourceVersion"], std::to_string(rv));
    for (const auto& i : (*page)["items"]) {
      seen.push_back(i["metadata"]["namespace"].get<std::string>() + "/" +
                     i["metadata"]["name"].get<std::string>());
    }
    // The last page has no token, and the empty string put in its place ends the loop.
    token = (*page)["metadata"].value("continue", "");
    if (pages == 0) {
      // Five objects less the two on this page. The count is given because no selector is in use.
      EXPECT_EQ((*page)["metadata"]["remainingItemCount"], 3);
    }
    // A change between pages changes neither the version the pages report nor what they
    // show: every page is the state at the first page's version.
    if (pages == 0) MustCreate("default", NewWidget("zz"));
    ++pages;
  } while (!token.empty());
  // By namespace first and then by name, and without zz, which was created after the first page.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"default/a", "default/b", "default/c", "ns1/a", "ns1/b"}));

  // By now the store holds six widgets, zz among them. Two of them are named a, one in each
  // namespace, so naming the namespace as well cuts the result from 2 to 1. In the last case five
  // widgets match and the limit leaves 4.
  struct Case {
    std::string ns;
    ListOptions options;
    size_t want;
  } cases[] = {
      {"ns1", {}, 2},
      {"", {.label_selector = "tier=x"}, 3},
      {"default", {.label_selector = "tier!=x"}, 2},  // c, and zz without the label
      {"", {.field_selector = "metadata.name=a"}, 2},
      {"", {.field_selector = "metadata.namespace=ns1,metadata.name=a"}, 1},
      {"", {.label_selector = "tier in (x,y)", .limit = 4}, 4},
  };
  for (const auto& c : cases) {
    auto list = store_.List(widget_, "v1", c.ns, c.options);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["items"].size(), c.want)
        << c.options.label_selector << c.options.field_selector;
  }
  // A token that cannot be read, a malformed label selector, a field that cannot be selected on,
  // and a negative limit: each is the client's mistake, not an empty result.
  for (ListOptions bad :
       {ListOptions{.continue_token = "not-a-token"}, ListOptions{.label_selector = "a in b"},
        ListOptions{.field_selector = "spec.x=1"}, ListOptions{.limit = -1}}) {
    EXPECT_EQ(Failure(store_.List(widget_, "v1", "", bad)).code, 400);
  }
}

// resourceVersionMatch=Exact shows the objects as they were at that version, rebuilt from
// the event history; nothing newer, nothing of another type.
TEST_F(StoreTest, ExactListShowsTheStateAtItsVersion) {
  // Shares the history with the widgets, so its events lie among those the lists are rebuilt from
  // and have to be passed over.
  ResourceType gadget = Widget();
  gadget.plural = "gadgets";
  gadget.kind = "Gadget";
  ASSERT_TRUE(store_.AddType(gadget));
  auto now = [&] { return store_.CurrentResourceVersion(); };
  // The steps below are remembered by name, and each version is the last one the step used.
  std::map<std::string, uint64_t> at;  // step -> version after it
  at["start"] = now();
  MustCreate("default", NewWidget("a", {{"tier", "x"}}));
  MustCreate("ns1", NewWidget("b"));
  at["created"] = now();
  // Read back first, as the update has to carry the current version.
  json a = *store_.Get(widget_, "v1", "default", "a");
  a["spec"]["size"] = 2;
  // The label changes along with the size, so a selector shows whether it is applied to the old
  // state or to the present one.
  a["metadata"]["labels"] = {{"tier", "y"}};
  ASSERT_TRUE(store_.Update(widget_, "v1", "default", "a", a));
  json other = NewWidget("other");
  other["kind"] = "Gadget";
  ASSERT_TRUE(store_.Create(gadget, "v1", "default", other));
  at["modified"] = now();
  // From here on, b exists only as the previous state in the event of its deletion, and lists of
  // "modified" have to find it there.
  ASSERT_TRUE(store_.Delete(widget_, "v1", "ns1", "b", nullptr));
  at["deleted"] = now();
  json held = NewWidget("c");
  held["metadata"]["finalizers"] = {"example.test/hold"};
  MustCreate("default", held);
  // The finalizer holds c, so it stays with a deletion mark and generation 2.
  ASSERT_TRUE(store_.Delete(widget_, "v1", "default", "c", nullptr));
  at["marked"] = now();
  MustCreate("ns1", NewWidget("b"));  // a new object under an old name
  json c = *store_.Get(widget_, "v1", "default", "c");
  // An empty array is as good as no finalizers, so the update below removes c.
  c["metadata"]["finalizers"] = json::array();
  ASSERT_TRUE(store_.Update(widget_, "v1", "default", "c", c));
  at["recreated"] = now();

  // What each item is at that version: "<ns>/<name> size=<size> gen=<generation>", plus
  // " deleting" while marked.
  auto show = [](const json& list) {
    // Puts each item into one line, which keeps the expected lists short and includes just what
    // the steps change.
    std::vector<std::string> out;
    for (const auto& i : list["items"]) {
      const json& m = i["metadata"];
      out.push_back(fmt::format("{}/{} size={} gen={}{}", m["namespace"].get<std::string>(),
                                m["name"].get<std::string>(), i["spec"]["size"].dump(),
                                m["generation"].dump(),
                                m.contains("deletionTimestamp") ? " deleting" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string step, ns, labels;
    V want;
  } cases[] = {
      {"start", "", "", {}},
      {"created", "", "", {"default/a size=1 gen=1", "ns1/b size=1 gen=1"}},
      {"created", "", "tier=x", {"default/a size=1 gen=1"}},
      {"modified", "", "tier=x", {}},
      {"modified", "", "", {"default/a size=2 gen=2", "ns1/b size=1 gen=1"}},
      {"modified", "ns1", "", {"ns1/b size=1 gen=1"}},
      {"deleted", "", "", {"default/a size=2 gen=2"}},
      {"marked", "", "", {"default/a size=2 gen=2", "default/c size=1 gen=2 deleting"}},
      {"recreated", "", "", {"default/a size=2 gen=2", "ns1/b size=1 gen=1"}},
  };
  // For "modified" without a selector, a comes from the present objects and b from the history; b
  // exists again by now but with later content, so its old state has to win.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.step + " " + tc.ns + " " + tc.labels);
    const std::string rv = std::to_string(at[tc.step]);
    auto list = store_.List(
        widget_, "v1", tc.ns,
        {.label_selector = tc.labels, .resource_version = rv, .resource_version_match = "Exact"});
    ASSERT_TRUE(list) << list.error().What();
    EXPECT_EQ((*list)["metadata"]["resourceVersion"], rv);
    EXPECT_EQ(show(*list), tc.want);

    // Paged one by one, the pages still show that state.
    V paged;
    std::string token;
    do {
      // One item a page puts a token between any two items, so each of them is resumed after once.
      ListOptions o{.label_selector = tc.labels, .limit = 1, .continue_token = token};
      // The version goes with the first request alone. Later ones have a token that carries it,
      // and sending both is refused.
      if (token.empty()) {
        o.resource_version = rv;
        o.resource_version_match = "Exact";
      }
      auto page = store_.List(widget_, "v1", tc.ns, o);
      ASSERT_TRUE(page) << page.error().What();
      EXPECT_EQ((*page)["metadata"]["resourceVersion"], rv);
      for (auto& item : show(*page)) paged.push_back(item);
      token = (*page)["metadata"].value("continue", "");
    } while (!token.empty());
    EXPECT_EQ(paged, tc.want);
  }

  // Versions the store cannot show: not reached yet, or older than its history.
  ApiStatus s = Failure(store_.List(
      widget_, "v1", "",
      {.resource_version = std::to_string(now() + 5), .resource_version_match = "Exact"}));
  // Exact does not wait for a version to come; it is refused at once.
  EXPECT_EQ(s.code, 504);
  // Forgets the history, so the present state is the only one left to show.
  store_.Compact();
  s = Failure(store_.List(widget_, "v1", "",
                          {.resource_version = std::to_string(at["recreated"] - 1),
                           .resource_version_match = "Exact"}));
  EXPECT_EQ(s.code, 410);
  EXPECT_EQ(s.reason, "Expired");
  EXPECT_EQ(s.message, "The resourceVersion for the provided list is too old.");
  // The current version needs no history, so it can still be listed.
  EXPECT_TRUE(
      store_.List(widget_, "v1", "",
                  {.resource_version = std::to_string(now()), .resource_version_match = "Exact"}));
}

TEST_F(StoreTest, WatchStartAndExpiry) {
  MustCreate("default", NewWidget("w1", {{"app", "a"}}));
  MustCreate("ns1", NewWidget("w2", {{"app", "b"}}));
  // Selects w1 and not w2, so what the watch starts with shows whether labels are applied to the
  // first objects.
  WatchFilter filter{.type_id = TypeId(widget_), .labels = *LabelSelector::Parse("app=a")};
  // Without a version, a watch first gets the objects there are and then goes on from the present.
  auto from_now = store_.BeginWatch(filter, "");
  ASSERT_TRUE(from_now);
  ASSERT_EQ(from_now->initial.size(), 1u);
  EXPECT_EQ(from_now->initial[0]["metadata"]["name"], "w1");
  EXPECT_EQ(from_now->position, store_.CurrentResourceVersion());

  // The create that follows makes this version one behind, and Compact then drops the event that
  // led on from it.
  uint64_t old = store_.CurrentResourceVersion();
  MustCreate("default", NewWidget("w3"));
  store_.Compact();
  auto s = store_.BeginWatch(filter, std::to_string(old));
  ASSERT_FALSE(s);
  ApiStatus st = StatusOf(s.error());
  EXPECT_EQ(st.code, 410);
  EXPECT_EQ(st.reason, "Expired");
  // The message names the version asked for and the one the history now starts from, which is one
  // later.
  EXPECT_EQ(st.message, fmt::format("too old resource version: {} ({})", old, old + 1));
  // Starting from the present needs nothing from the history.
  EXPECT_TRUE(store_.BeginWatch(filter, std::to_string(store_.CurrentResourceVersion())));
  // Text that is not a number is a bad request, not an expired version.
  EXPECT_EQ(StatusOf(store_.BeginWatch(filter, "abc").error()).code, 400);
}

// A widget whose spec holds `bytes` of `fill`: most of what an event of it keeps.
json BigWidget(const std::string& name, char fill, size_t bytes) {
  json w = NewWidget(name);
  // One repeated letter gives a known size and shows at a glance which change the data came from.
  w["spec"]["data"] = std::string(bytes, fill);
  return w;
}

// The `data` of each object a watch reads from `from` on, and whether the history still
// reached back to it; `data` is read first from an Exact list at `from`.
struct HistoryRead {
  int code = 0;  // of the watch's start, and the same of the Exact list
  std::string at_from;
  std::vector<std::string> events;
};

HistoryRead ReadFrom(const Store& store, const ResourceType& type, uint64_t from) {
  HistoryRead out;
  auto list =
      store.List(type, "v1", "default",
                 {.resource_version = std::to_string(from), .resource_version_match = "Exact"});
  auto start = store.BeginWatch({.type_id = TypeId(type)}, std::to_string(from));
  // Both depend on how far the history reaches, so they must succeed or fail together.
  EXPECT_EQ(list.has_value(), start.has_value());
  if (!start || !list) {
    // The expected code is the watch's, and the list's has to equal it.
    out.code = start ? 0 : StatusOf(start.error()).code;
    EXPECT_EQ(list ? 0 : StatusOf(list.error()).code, out.code);
    if (!list) {
      EXPECT_EQ(StatusOf(list.error()).reason, "Expired");
    }
    return out;
  }
  // One letter per object. These tests keep a single widget, so the result is one letter long.
  for (const auto& item : (*list)["items"])
    out.at_from += item["spec"]["data"].get<std::string>().substr(0, 1);
  WatchReads read = ReadNow(store, *start->watch);
  // The history still reaches `from`, so a watch that starts there and reads at once has lost
  // nothing.
  EXPECT_FALSE(read.fell_behind);
  for (const auto& r : read.events) {
    const std::string& data = r.event->object["spec"]["data"].get_ref<const std::string&>();
    // The letter and the length, such as g100000, so a wrong size shows as well as a wrong change.
    out.events.push_back(fmt::format("{}{}", data.empty() ? "-" : data.substr(0, 1), data.size()));
  }
  return out;
}

TEST(HistoryBytesTest, OldestEventsDropFirst) {
  // 1,048,576 bytes. At about 200 KB a change, five come to roughly a million and fit, and a sixth
  // does not.
  Store store({.history_bytes = 1 << 20});
  const ResourceType widget = Widget();
  ASSERT_TRUE(store.AddType(widget));
  // Every change keeps the object before it and after it, 100 KB each: the bound holds the
  // five newest changes.
  std::vector<uint64_t> at;  // the version after the object got the data 'a' + i
  ASSERT_TRUE(store.Create(widget, "v1", "default", BigWidget("w", 'a', 100000)));
  at.push_back(store.CurrentResourceVersion());
  // Ten changes after the create, so `at` ends with eleven versions: index 0 stands for a and
  // index 10 for k.
  for (char fill = 'b'; fill <= 'k'; ++fill) {
    ASSERT_TRUE(store.Patch(widget, "v1", "default", "w", PatchType::kMerge,
                            {{"spec", {{"data", std::string(100000, fill)}}}}));
    at.push_back(store.CurrentResourceVersion());
  }
  using V = std::vector<std::string>;
  struct Case {
    // Starting at index 5 needs the changes to g and later, which are the five that are kept.
    // Index 4 also needs the change to f, which has been dropped, so it expires.
    size_t from;
    HistoryRead want;
  } cases[] = {
      {0, {.code = 410}},
      {4, {.code = 410}},
      {5, {.at_from = "f", .events = {"g100000", "h100000", "i100000", "j100000", "k100000"}}},
      {9, {.at_from = "j", .events = {"k100000"}}},
      {10, {.at_from = "k", .events = V{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("from the change to {:?}", static_cast<char>('a' + c.from)));
    HistoryRead got = ReadFrom(store, widget, at[c.from]);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.at_from, c.want.at_from);
    EXPECT_EQ(got.events, c.want.events);
  }

  // A smaller bound applies at once, and keeps the newest event even when it alone is over.
  store.SetHistoryBytes(0);
  EXPECT_EQ(ReadFrom(store, widget, at[8]).code, 410);
  // The change to k is the one left, and it leads on from index 9, where the data was j.
  EXPECT_EQ(ReadFrom(store, widget, at[9]).events, V{"k100000"});
}

TEST(HistoryBytesTest, AnEventOverTheWholeBoundIsStillSent) {
  // Half the size of the data written below, so that change alone is over the bound.
  Store store({.history_bytes = 50000});
  const ResourceType widget = Widget();
  ASSERT_TRUE(store.AddType(widget));
  ASSERT_TRUE(store.Create(widget, "v1", "default", BigWidget("w", 's', 10)));
  const uint64_t small = store.CurrentResourceVersion();
  // A watch waiting at `small` when the large change comes still gets it.
  WatchFilter filter{.type_id = TypeId(widget)};
  // Started before the large change and not read until after it, as a waiting watch would be.
  auto start = store.BeginWatch(filter, std::to_string(small));
  ASSERT_TRUE(start);
  ASSERT_TRUE(store.Patch(widget, "v1", "default", "w", PatchType::kMerge,
                          {{"spec", {{"data", std::string(100000, 'L')}}}}));
  const uint64_t large = store.CurrentResourceVersion();
  WatchReads read = ReadNow(store, *start->watch);
  EXPECT_FALSE(read.fell_behind);
  // One event and no loss, although the event is larger than the history is meant to be.
  ASSERT_EQ(read.events.size(), 1u);
  EXPECT_EQ(read.events[0].event->resource_version, large);
  // The small object is found as the previous state of the large change, so that event is still in
  // the history.
  EXPECT_EQ(ReadFrom(store, widget, small).at_from, "s");

  // The next change, which keeps the large object as its previous one, takes its place.
  ASSERT_TRUE(
      store.Patch(widget, "v1", "default", "w", PatchType::kMerge, {{"spec", {{"data", "t"}}}}));
  EXPECT_EQ(ReadFrom(store, widget, small).code, 410);
  HistoryRead after = ReadFrom(store, widget, large);
  // The state before the newest change can still be listed, as the event carries it.
  EXPECT_EQ(after.at_from, "L");
  EXPECT_EQ(after.events, std::vector<std::string>{"t1"});
}

// The lines watches make of events count in the history's bound, at the next write or at
// once when a watch asks; an event the history no longer holds keeps none made after.
TEST(HistoryBytesTest, LinesMadeForWatchesCountInTheBound) {
  constexpr size_t kBound = 1 << 20;
  Store store({.history_bytes = kBound});
  const ResourceType widget = Widget();
  ASSERT_TRUE(store.AddType(widget));
  std::vector<uint64_t> at;  // the version after the object got the data 'a' + i
  ASSERT_TRUE(store.Create(widget, "v1", "default", BigWidget("w", 'a', 100000)));
  at.push_back(store.CurrentResourceVersion());
  // Reads nothing while the changes are made, so it later has the events the history dropped as
  // well as those it kept.
  auto start = store.BeginWatch({.type_id = TypeId(widget)}, std::to_string(at[0]));
  ASSERT_TRUE(start);
  for (char fill = 'b'; fill <= 'k'; ++fill) {
    ASSERT_TRUE(store.Patch(widget, "v1", "default", "w", PatchType::kMerge,
                            {{"spec", {{"data", std::string(100000, fill)}}}}));
    at.push_back(store.CurrentResourceVersion());
  }
  // Without lines the bound holds the five newest changes, 200 KB each (as above).
  EXPECT_EQ(ReadFrom(store, widget, at[5]).at_from, "f");
  WatchReads read = ReadNow(store, *start->watch);
  ASSERT_EQ(read.events.size(), 10u);
  // Taken before any line is made, so the increase below is due to the lines.
  const size_t before = store.HistoryBytes();
  // A line of 100 KB for each of them: 300 KB a change, three fit.
  const std::string line(100000, 'x');
  // Get makes the text on first use and keeps it with the event under its key, as long as the
  // history holds that event.
  for (const auto& e : read.events) e.event->encoded.Get("line", [&] { return line; });
  // Five of the ten events are in the history and gain a line each. Asking for more than four
  // lines leaves room for small differences in how they are counted.
  EXPECT_GT(store.HistoryBytes(), before + 4 * line.size());
  // Making the lines took the history over its bound, and nothing has been written since to bring
  // it back.
  store.TrimEncoded();
  EXPECT_LE(store.HistoryBytes(), kBound);
  // At 300 KB each, the changes to i, j and k are left. Index 6 would need the change to h as
  // well, while index 7 starts just after it.
  EXPECT_EQ(ReadFrom(store, widget, at[6]).code, 410);
  EXPECT_EQ(ReadFrom(store, widget, at[7]).events,
            (std::vector<std::string>{"i100000", "j100000", "k100000"}));

  // Dropped, an event keeps the lines it had and makes new ones for the caller alone.
  const Event& dropped = *read.events[5].event;  // g, dropped by the trim
  const size_t kept = dropped.encoded.Kept();
  EXPECT_GT(kept, line.size());
  // The caller gets the text it asked for, but the event does not store it, as the two checks
  // below confirm.
  EXPECT_EQ(*dropped.encoded.Get("other", [&] { return line; }), line);
  EXPECT_EQ(dropped.encoded.Find("other"), nullptr);
  EXPECT_EQ(dropped.encoded.Kept(), kept);
  EXPECT_NE(dropped.encoded.Find("line"), nullptr);

  // A write trims for the lines too; forgetting the history forgets their count.
  const Event& newest = *read.events.back().event;
  // Brings the newest event to about 900 KB, still within the bound on its own.
  newest.encoded.Get("more", [&] { return std::string(600000, 'y'); });
  ASSERT_TRUE(store.Patch(widget, "v1", "default", "w", PatchType::kMerge,
                          {{"spec", {{"data", std::string(100000, 'l')}}}}));
  EXPECT_LE(store.HistoryBytes(), kBound);
  // The write added about 200 KB, which was too much together with the change to k, so that one
  // was dropped and index 9 can no longer be served.
  EXPECT_EQ(ReadFrom(store, widget, at[9]).code, 410);
  store.Compact();
  // The lines are counted with their events, so no remainder is left once the events are gone.
  EXPECT_EQ(store.HistoryBytes(), 0u);
}

// An open watch keeps what the history drops before the watch read it, within its own
// bound; past that it ends with 410 and keeps nothing.
TEST(WatchQueueTest, KeepsWhatTheHistoryDropsWithinItsBound) {
  // A change of one of these keeps about 200 KB: the object before and after.
  constexpr size_t kData = 100000;
  // One step of a case: the object to change, the letter to fill it with, and the label that
  // decides whether the watch selects it.
  struct Change {
    std::string name;
    char fill;
    std::string app;  // the watch selects app=a
  };
  const Change a{"w", 'a', "a"}, b{"w", 'b', "a"}, c{"w", 'c', "a"}, d{"w", 'd', "a"};
  const std::vector<Change> four = {a, b, c, d};
  const std::vector<std::string> all_four = {"MODIFIED w a", "MODIFIED w b", "MODIFIED w c",
                                             "MODIFIED w d"};
  constexpr size_t kMany = 1000, kLarge = size_t{64} << 20;
  // The history holds one event, so each change pushes out the one before it, and an unread watch
  // has to keep that one itself. Four unread changes therefore put three in its queue: a count of
  // 3 is enough and a count of 2 is not. An event over the byte bound is accepted only into an
  // empty queue, which is why two changes pass with a bound of 1 and three do not.
  struct Case {
    std::string what;
    size_t watch_events, watch_bytes;
    std::vector<Change> changes;
    bool read_each;  // the watch reads after every change
    std::vector<std::string> want;
    bool fell_behind;
  } cases[] = {
      {"reading as they come, nothing is kept and nothing lost", 1, 1, four, true, all_four, false},
      {"unread, up to its count", 3, kLarge, four, false, all_four, false},
      {"unread, one over its count", 2, kLarge, four, false, {}, true},
      // The first change keeps a small object before it: about 100 + 200 + 200 KB dropped.
      {"unread, within its bytes", kMany, 600000, four, false, all_four, false},
      {"unread, over its bytes", kMany, 450000, four, false, {}, true},
      {"one event over the whole bound is still kept",
       kMany,
       1,
       {a, b},
       false,
       {"MODIFIED w a", "MODIFIED w b"},
       false},
      {"but not a second", kMany, 1, {a, b, c}, false, {}, true},
      {"what it does not select takes no room",
       1,
       kLarge,
       {{"other", 'x', "b"}, {"other", 'y', "b"}, a, {"other", 'z', "b"}, {"other", 'q', "b"}},
       false,
       {"MODIFIED w a"},
       false},
      {"a change out of the selection is kept as DELETED",
       kMany,
       kLarge,
       {a, {"w", 'b', "b"}, {"other", 'x', "b"}},
       false,
       {"MODIFIED w a", "DELETED w b"},
       false},
  };
  // Each case gets a store of its own, so neither history nor queue carries over.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The history keeps the newest change only.
    Store store(
        {.event_window = 1, .watch_events = tc.watch_events, .watch_bytes = tc.watch_bytes});
    const ResourceType widget = Widget();
    ASSERT_TRUE(store.AddType(widget));
    // w carries the label the watch selects and `other` does not, so changes to `other` can push
    // events out of the history without being due to the watch.
    for (const char* name : {"w", "other"}) {
      json w = BigWidget(name, '-', 1);
      w["metadata"]["labels"] = {{"app", name == std::string("w") ? "a" : "b"}};
      ASSERT_TRUE(store.Create(widget, "v1", "default", w));
    }
    // Starts after both creates, so these do not appear among the events.
    auto start =
        store.BeginWatch({.type_id = TypeId(widget), .labels = *LabelSelector::Parse("app=a")},
                         std::to_string(store.CurrentResourceVersion()));
    ASSERT_TRUE(start);
    std::vector<std::string> got;
    bool fell_behind = false;
    // Used both after single changes and at the end, so the results are added up and a loss seen
    // once is remembered.
    auto read = [&] {
      WatchReads r = ReadNow(store, *start->watch);
      for (const auto& e : r.events) {
        got.push_back(fmt::format("{} {} {}", e.type,
                                  e.event->object["metadata"]["name"].get<std::string>(),
                                  e.event->object["spec"]["data"].get<std::string>().substr(0, 1)));
      }
      fell_behind = fell_behind || r.fell_behind;
    };
    for (const auto& ch : tc.changes) {
      ASSERT_TRUE(store.Patch(widget, "v1", "default", ch.name, PatchType::kMerge,
                              {{"metadata", {{"labels", {{"app", ch.app}}}}},
                               {"spec", {{"data", std::string(kData, ch.fill)}}}}));
      if (tc.read_each) read();
    }
    // In the cases that do not read in between, this is the first read, and the queue has to hold
    // what the history no longer has.
    read();
    // A watch that fell behind is expected to give no events at all, not the part that would have
    // fitted.
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(fell_behind, tc.fell_behind);
  }
}

TEST(WatchQueueTest, CompactKeepsWhatOpenWatchesHaveNotReadRestoreEndsThem) {
  Store store;
  const ResourceType widget = Widget();
  ASSERT_TRUE(store.AddType(widget));
  ASSERT_TRUE(store.Create(widget, "v1", "default", NewWidget("w")));
  // Both watches start here, before the two changes, so both have the same events still to come.
  const std::string from = std::to_string(store.CurrentResourceVersion());
  const WatchFilter filter{.type_id = TypeId(widget)};
  auto open = store.BeginWatch(filter, from);
  auto closed = store.BeginWatch(filter, from);
  ASSERT_TRUE(open && closed);
  closed->watch.reset();  // gone before the history is dropped
  // Two changes, so the watch has more than one event to keep when the history goes.
  for (int size : {2, 3}) {
    ASSERT_TRUE(
        store.Patch(widget, "v1", "default", "w", PatchType::kMerge, {{"spec", {{"size", size}}}}));
  }
  store.Compact();
  // A new watch from the same version is refused, while the open one below still gets what it was
  // owed.
  EXPECT_EQ(StatusOf(store.BeginWatch(filter, from).error()).code, 410);
  WatchReads read = ReadNow(store, *open->watch);
  EXPECT_FALSE(read.fell_behind);
  ASSERT_EQ(read.events.size(), 2u);
  EXPECT_EQ(read.events[1].event->object["spec"]["size"], 3);

  // Every object replaced: what the watch saw no longer leads to what is stored.
  ASSERT_TRUE(store.Restore(store.Snapshot(), true));
  EXPECT_TRUE(ReadNow(store, *open->watch).fell_behind);
}

// The history's count of an object's memory against what malloc hands out for a copy of it.
TEST(HistoryBytesTest, FootprintIsWhatACopyAllocates) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#endif
  // Mixes short strings with one too long to be kept inside the string object, along with nested
  // arrays and objects, since these take memory in different ways.
  json node = {{"name", "worker-17"},
               {"fqdn", "o1-c0-n17.svc.cluster.local, a name past the short-string buffer"},
               {"ready", true},
               {"ports", {{{"name", "http"}, {"port", 8080}}, {{"name", "https"}, {"port", 443}}}},
               {"limits", {{"cpu", "500m"}, {"ram", "1Gi"}}}};
  json many = {{"metadata", {{"name", "shop"}, {"labels", {{"team", "commerce"}}}}}};
  // Indexing creates the missing members, and push_back turns the null it finds into an array.
  for (int i = 0; i < 200; ++i) many["spec"]["nodes"].push_back(node);
  json numbers = json::array();
  // Numbers sit inside the JSON value itself, so this case is nearly all array and few separate
  // blocks.
  for (int i = 0; i < 1000; ++i) numbers.push_back(i * 1.5);
  struct Case {
    std::string name;
    json value;
  } cases[] = {
      {"many small members", many},
      {"one large string", {{"spec", {{"data", std::string(300000, 'x')}}}}},
      {"numbers", numbers},
      {"long keys", {{std::string(40, 'k'), 1}, {std::string(80, 'l'), "v"}}},
  };
  auto allocated = [] {
    // Large blocks are mapped apart from the heap and would be missed by the first figure alone.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // the heap in use and the blocks mapped on their own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many copies, so that the few blocks malloc keeps at hand and counts as used already do
    // not matter.
    constexpr size_t kCopies = 100;
    std::vector<json> copies;
    // Done before the first measurement, so the vector's own buffer is not taken for part of a
    // copy.
    copies.reserve(kCopies);
    size_t before = allocated();
    // A copied string or array is allocated to fit, while one that grew step by step may hold
    // spare room. The count is of the former.
    for (size_t i = 0; i < kCopies; ++i) copies.push_back(c.value);
    double used = static_cast<double>(allocated() - before);
    double counted = static_cast<double>(kCopies * store_internal::JsonFootprint(c.value));
    // May be off by 5 percent either way, as malloc rounds blocks up and adds its own headers.
    EXPECT_NEAR(counted / used, 1.0, 0.05) << counted << " counted, " << used << " allocated";
  }
}

TEST_F(StoreTest, WatchInitialEvents) {
  MustCreate("default", NewWidget("w1"));
  // The version between the two creates. Compacting then drops the event that leads on from it, so
  // it can no longer be resumed from.
  uint64_t old = store_.CurrentResourceVersion();
  MustCreate("default", NewWidget("w2"));
  store_.Compact();
  const uint64_t now = store_.CurrentResourceVersion();
  using Initial = Store::InitialEvents;
  // The three modes differ in what they need. Legacy sends objects only when no version is given,
  // and otherwise resumes from the history. All sends the present objects, so an old version such
  // as 1 is fine, but one not reached yet times out. None sends no objects, and so needs the
  // history for an old version.
  struct Case {
    Initial initial;
    std::string from;
    int code;  // 0: started
    size_t objects;
    uint64_t position;
  } cases[] = {
      {Initial::kLegacy, "", 0, 2, now},
      {Initial::kLegacy, std::to_string(now), 0, 0, now},
      {Initial::kLegacy, std::to_string(old), 410, 0, 0},
      // Not older than `from`: the state now, whatever the history holds.
      {Initial::kAll, "", 0, 2, now},
      {Initial::kAll, "0", 0, 2, now},
      {Initial::kAll, std::to_string(old), 0, 2, now},
      {Initial::kAll, "1", 0, 2, now},
      {Initial::kAll, "x", 400, 0, 0},
      {Initial::kAll, std::to_string(now + 1), 504, 0, 0},
      {Initial::kNone, "", 0, 0, now},
      {Initial::kNone, std::to_string(now), 0, 0, now},
      {Initial::kNone, std::to_string(old), 410, 0, 0},
  };
  WatchFilter filter{.type_id = TypeId(widget_)};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {:?}", static_cast<int>(c.initial), c.from));
    // The two empty arguments are left at their defaults, so no wait is allowed for the version
    // that has not come yet.
    auto start = store_.BeginWatch(filter, c.from, {}, {}, c.initial);
    if (c.code != 0) {
      ASSERT_FALSE(start);
      EXPECT_EQ(StatusOf(start.error()).code, c.code);
      continue;
    }
    ASSERT_TRUE(start) << start.error().What();
    EXPECT_EQ(start->initial.size(), c.objects);
    // Events follow from the version the objects were read at, so none is missed or sent twice
    // between the two.
    EXPECT_EQ(start->position, c.position);
  }
}

TEST(WatchFilterTest, SelectionChangesBecomeAddedOrDeleted) {
  // Sets type, namespace and label together, and an event has to pass the three of them.
  WatchFilter f{
      .type_id = "example.test/widgets", .ns = "default", .labels = *LabelSelector::Parse("app=a")};
  // `in` carries the selected label and `out` does not. Put in both orders as new and previous
  // state, they make an object enter or leave the selection.
  json in = {{"metadata", {{"labels", {{"app", "a"}}}}}};
  json out = {{"metadata", {{"labels", {{"app", "b"}}}}}};
  struct Case {
    std::string type, ns, type_id;
    json object, previous;
    std::string want;
  } cases[] = {
      {"MODIFIED", "default", "example.test/widgets", in, in, "MODIFIED"},
      {"MODIFIED", "default", "example.test/widgets", in, out, "ADDED"},
      {"MODIFIED", "default", "example.test/widgets", out, in, "DELETED"},
      {"MODIFIED", "default", "example.test/widgets", out, out, ""},
      {"ADDED", "default", "example.test/widgets", in, nullptr, "ADDED"},
      {"ADDED", "other", "example.test/widgets", in, nullptr, ""},
      {"DELETED", "default", "example.test/gadgets", in, nullptr, ""},
      {"DELETED", "default", "example.test/widgets", in, nullptr, "DELETED"},
  };
  // A watch should see its selection as if nothing else existed: a change that brings an object in
  // reads as ADDED, and one that takes it out as DELETED. An empty result means the event is not
  // for this watch.
  for (const auto& c : cases) {
    // Built by hand, as classifying needs nothing of a store, not even a version.
    Event e{.type = c.type,
            .type_id = c.type_id,
            .ns = c.ns,
            .object = c.object,
            .previous = c.previous};
    EXPECT_EQ(f.Classify(e), c.want)
        << c.type << " " << c.object.dump() << " " << c.previous.dump();
  }
}

}  // namespace
}  // namespace trelvix::devserver
