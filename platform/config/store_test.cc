/*
 * Checks the store through its public calls: which layer wins, how keys are split, folded and
 * named, how text becomes typed values, and how settings are searched for, read and written back.
 * Tests of the layers start from a Fixture, whose store asks a plain map for variables, so a
 * change to the map shows in the next read. Flags are held by shared_ptr and can be altered after
 * they are bound. Tests that need real files put them in a TempDir. Tests with a table of cases
 * build a new store for each row, so no layer carries over to the next.
 */
#include "platform/config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace trelvix::config {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A flag the test can change.
struct TestFlag : FlagValue {
  TestFlag(std::string n, std::string t, std::string v) : name(n), type(t), value(v) {}
  std::string Name() const override { return name; }
  std::string Type() const override { return type; }
  bool Changed() const override { return changed; }
  std::string ValueString() const override { return value; }
  // The type decides how Get turns the text of ValueString into JSON: "bool" with "false" gives
  // false, "int" with "2" gives the number 2.
  std::string name, type, value;
  // While this is false the value ranks lowest, as a flag default; true lifts it above the
  // environment and the file.
  bool changed = false;
};

// Owns a new directory for the length of a scope. A failed ASSERT returns from the test, so the
// destructor still runs and removes the directory with all that was written in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/trelvix-config-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Makes the parent directories first, so "home/app.yaml" needs no setup. The stream is a
  // temporary that closes at the end of its statement, which puts the text in the file before the
  // path is returned. An existing file is overwritten.
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Only joins the names and creates nothing, so it also serves for files that must be absent.
  std::string Path(const std::string& rel = "") const { return (fs::path(path_) / rel).string(); }

 private:
  std::string path_;
};

// A store set up as the command framework sets it up, with a fake environment.
struct Fixture {
  // Switches on the environment for any key and lets empty variables count. Tests that need the
  // stricter rule turn AllowEmptyEnv off again.
  Fixture() {
    store.AutomaticEnv();
    store.AllowEmptyEnv(true);
    // The lambda keeps a pointer to this Fixture, so the object must stay where it was built;
    // Store's deleted copy constructor already rules out copying it.
    store.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // Unset has to be nullopt and not "", because the store treats a variable that is set but
      // empty as a case of its own.
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
  Store store;
  std::map<std::string, std::string> env;
};

// Each row fills some of the layers for the one key "log-level" with a text that names its layer,
// so the result shows which layer answered.
TEST(StoreTest, LayerPrecedence) {
  struct Case {
    const char* name;
    bool set;
    bool flag_given;
    // nullopt leaves LOG_LEVEL out of the map; "" puts it there with no text.
    std::optional<std::string> env;
    bool allow_empty_env;
    bool file;
    bool set_default;
    const char* want;
  } cases[] = {
      {"flag default only", false, false, std::nullopt, true, false, false, "flag-default"},
      {"SetDefault over flag default", false, false, std::nullopt, true, false, true, "default"},
      {"file over defaults", false, false, std::nullopt, true, true, true, "file"},
      {"env over file", false, false, "env", true, true, true, "env"},
      {"empty env counts as set", false, false, "", true, true, true, ""},
      {"empty env ignored unless allowed", false, false, "", false, true, true, "file"},
      {"given flag over env", false, true, "env", true, true, true, "flag"},
      {"Set over everything", true, true, "env", true, true, true, "set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store.AllowEmptyEnv(c.allow_empty_env);
    auto flag = std::make_shared<TestFlag>("log-level", "string", "flag-default");
    // A given flag gets another text than its default, which tells the second layer from the last
    // one.
    if (c.flag_given) {
      flag->changed = true;
      flag->value = "flag";
    }
    ASSERT_TRUE(f.store.BindFlag(flag));
    if (c.env) f.env["LOG_LEVEL"] = *c.env;
    if (c.file) {
      // The file holds the nested form, so the rows won by the file also depend on "log-level"
      // being split into log and level.
      ASSERT_TRUE(f.store.ReadConfig("log:\n  level: file\n", Format::kYaml));
    }
    if (c.set_default) f.store.SetDefault("log-level", "default");
    if (c.set) f.store.Set("log-level", "set");
    EXPECT_EQ(f.store.GetString("log-level"), c.want);
  }
}

// The exact top-level name is tried before any nested path. For "log-file-path" the split may fall
// in several places: in the row ending in "d", "log-file" exists but has no "path", so the lookup
// must go on to log, file, path.
TEST(StoreTest, FileKeysTopLevelNestedAndCase) {
  struct Case {
    const char* yaml;
    const char* key;
    const char* want;
  } cases[] = {
      {"log-level: top\nlog:\n  level: nested\n", "log-level", "top"},
      {"log:\n  level: nested\n", "log-level", "nested"},
      {"LOG:\n  Level: upper\n", "log-level", "upper"},
      {"log:\n  level: x\n", "LOG-Level", "x"},
      {"log-file:\n  path: a\n", "log-file-path", "a"},
      {"log:\n  file-path: b\n", "log-file-path", "b"},
      {"log:\n  file:\n    path: c\n", "log-file-path", "c"},
      {"log-file:\n  other: 1\nlog:\n  file:\n    path: d\n", "log-file-path", "d"},
      {"log: plain\n", "log-level", "fallback"},  // a text cannot hold a nested key
  };
  for (const auto& c : cases) {
    Fixture f;
    // Defaults rank below the file, so a failed file lookup shows up as "fallback".
    f.store.SetDefault("log-level", "fallback");
    f.store.SetDefault("log-file-path", "fallback");
    ASSERT_TRUE(f.store.ReadConfig(c.yaml, Format::kYaml));
    EXPECT_EQ(f.store.GetString(c.key), c.want) << c.yaml;
  }
}

TEST(StoreTest, EnvironmentNames) {
  Store s;
  EXPECT_EQ(s.EnvName("output-data-dir"), "OUTPUT_DATA_DIR");
  EXPECT_EQ(s.EnvName("Log-Level"), "LOG_LEVEL");
  s.SetEnvPrefix("trelvix");
  EXPECT_EQ(s.EnvName("log-level"), "TRELVIX_LOG_LEVEL");
  // Replaces the earlier pairs, and the new ones run in order: "a-b.c" becomes "a__b.c", then
  // "a__b_c", and is then upper-cased behind the prefix.
  s.SetEnvKeyReplacer({{"-", "__"}, {".", "_"}});
  EXPECT_EQ(s.EnvName("a-b.c"), "TRELVIX_A__B_C");

  Fixture f;
  f.store.SetEnvPrefix("app");
  f.env["APP_DRY_RUN"] = "true";
  // The name without the prefix holds the opposite value, so a lookup that dropped the prefix
  // would read false.
  f.env["DRY_RUN"] = "false";
  EXPECT_TRUE(f.store.GetBool("dry-run"));
}

TEST(StoreTest, EnvironmentOnlyWhenAsked) {
  Store s;
  std::map<std::string, std::string> env = {{"KEY", "v"}, {"OTHER_NAME", "o"}};
  s.SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
    if (auto it = env.find(n); it != env.end()) return it->second;
    return std::nullopt;
  });
  EXPECT_FALSE(s.IsSet("key"));  // no AutomaticEnv
  // MISSING is not in the map, so the second name supplies the value. An explicit binding works
  // without AutomaticEnv.
  ASSERT_TRUE(s.BindEnv("key2", {"MISSING", "OTHER_NAME"}));
  EXPECT_EQ(s.GetString("key2"), "o");
  // A bound key is listed under its own name, not under that of the variable that supplied the
  // value.
  EXPECT_EQ(s.AllKeys(), std::vector<std::string>{"key2"});
  s.AutomaticEnv();
  EXPECT_EQ(s.GetString("key"), "v");
}

// Goes up through the layers with the same keys: flag defaults first, then the environment, then a
// file once the environment is emptied.
TEST(StoreTest, TypedGettersFromEveryLayer) {
  Fixture f;
  auto requeue = std::make_shared<TestFlag>("requeue", "duration", "5m0s");
  auto dry = std::make_shared<TestFlag>("dry-run", "bool", "false");
  auto workers = std::make_shared<TestFlag>("workers", "int", "2");
  auto names = std::make_shared<TestFlag>("names", "stringSlice", "[a,b]");
  for (auto fl : {requeue, dry, workers, names}) ASSERT_TRUE(f.store.BindFlag(fl));
  EXPECT_EQ(f.store.GetDuration("requeue"), 5min);
  EXPECT_FALSE(f.store.GetBool("dry-run"));
  EXPECT_EQ(f.store.GetInt("workers"), 2);
  EXPECT_EQ(f.store.GetStringSlice("names"), (std::vector<std::string>{"a", "b"}));
  // Get returns flag values already converted, so these compare with a JSON bool and number and
  // not with text.
  EXPECT_EQ(*f.store.Get("dry-run"), json(false));
  EXPECT_EQ(*f.store.Get("workers"), json(2));

  // From the environment everything is text, converted leniently.
  f.env["REQUEUE"] = "1h30m";
  f.env["DRY_RUN"] = "1";
  // The 0x prefix is honoured: hexadecimal 10 is 16.
  f.env["WORKERS"] = "0x10";
  EXPECT_EQ(f.store.GetDuration("requeue"), 90min);
  EXPECT_TRUE(f.store.GetBool("dry-run"));
  EXPECT_EQ(f.store.GetInt("workers"), 16);
  // 30,000,000,000 ns divided by 1,000,000,000 is 30 s.
  f.env["REQUEUE"] = "30000000000";  // no unit: nanoseconds
  EXPECT_EQ(f.store.GetDuration("requeue"), 30s);
  f.env["REQUEUE"] = "soon";  // unreadable: zero
  // "1" was read as true above, but "yes" is not a known word for true and gives false without an
  // error.
  f.env["DRY_RUN"] = "yes";
  EXPECT_EQ(f.store.GetDuration("requeue"), 0s);
  EXPECT_FALSE(f.store.GetBool("dry-run"));

  // From a file, typed values keep their type.
  f.env.clear();
  // The variables had to go first, as they rank above the file and would hide these values. The
  // bound flags were not given, so they rank below it.
  ASSERT_TRUE(f.store.ReadConfig("{\"requeue\": 1000, \"workers\": 7.9, \"ratio\": \"0.25\"}",
                                 Format::kJson));
  EXPECT_EQ(f.store.GetDuration("requeue"), 1000ns);
  // The fraction is cut off, not rounded: 7.9 gives 7, not 8.
  EXPECT_EQ(f.store.GetInt("workers"), 7);
  EXPECT_DOUBLE_EQ(f.store.GetFloat("ratio"), 0.25);
  EXPECT_EQ(f.store.GetString("missing"), "");
  // GetString gives "" for an unknown key, the same as for an empty value; Get keeps the two
  // apart.
  EXPECT_EQ(f.store.Get("missing"), std::nullopt);
}

TEST(StoreTest, IsSetIgnoresFlagDefaults) {
  Fixture f;
  auto flag = std::make_shared<TestFlag>("kubeconfig", "string", "");
  ASSERT_TRUE(f.store.BindFlag(flag));
  EXPECT_FALSE(f.store.IsSet("kubeconfig"));
  // Get falls through to the flag's default, a layer that IsSet leaves out. An empty default is
  // still a value.
  EXPECT_TRUE(f.store.Get("kubeconfig").has_value());
  f.env["KUBECONFIG"] = "";
  EXPECT_TRUE(f.store.IsSet("kubeconfig"));
  f.env.clear();
  // The store asks the bound flag at each lookup, so a flag parsed after it was bound is seen.
  flag->changed = true;
  EXPECT_TRUE(f.store.IsSet("kubeconfig"));
  f.store.SetDefault("other", 1);
  // Unlike a flag's default, a SetDefault value counts as set.
  EXPECT_TRUE(f.store.IsSet("other"));
}

TEST(StoreTest, BindFlagErrors) {
  Store s;
  EXPECT_FALSE(s.BindFlag(nullptr));
  EXPECT_FALSE(s.BindFlag("", std::make_shared<TestFlag>("x", "string", "")));
  ASSERT_TRUE(s.BindFlag("renamed", std::make_shared<TestFlag>("x", "string", "v")));
  EXPECT_EQ(s.GetString("renamed"), "v");
  // The given key takes the place of the flag's own name, so "x" stays unknown.
  EXPECT_FALSE(s.Get("x"));
}

TEST(StoreTest, AllKeysAndAllSettings) {
  Fixture f;
  f.store.Set("config", "");
  ASSERT_TRUE(f.store.BindFlag(std::make_shared<TestFlag>("requeue", "duration", "5m0s")));
  ASSERT_TRUE(f.store.BindFlag(std::make_shared<TestFlag>("dry-run", "bool", "false")));
  ASSERT_TRUE(f.store.BindFlag(std::make_shared<TestFlag>("log-level", "string", "warning")));
  ASSERT_TRUE(f.store.BindFlag(std::make_shared<TestFlag>("log-file-path", "string", "")));
  ASSERT_TRUE(f.store.BindFlag(std::make_shared<TestFlag>("output-data-dir", "string", "/tmp/d")));
  // Keys are folded, so Extra and Key come out as "extra-key". For "log-level" the file's "info"
  // beats the flag default "warning".
  ASSERT_TRUE(f.store.ReadConfig("Extra:\n  Key: 1\nlog:\n  level: info\n", Format::kYaml));
  f.env["REQUEUE"] = "1m";

  // Sorted, with "log-level" listed once although both a flag and the file have it.
  EXPECT_EQ(f.store.AllKeys(),
            (std::vector<std::string>{"config", "dry-run", "extra-key", "log-file-path",
                                      "log-level", "output-data-dir", "requeue"}));
  // "log-level" and "log-file-path" share the object "log". The value of "requeue" is the
  // variable's own text, "1m", not a normalised duration.
  json want = {
      {"config", ""},
      {"dry", {{"run", false}}},
      {"extra", {{"key", 1}}},
      {"log", {{"file", {{"path", ""}}}, {"level", "info"}}},
      {"output", {{"data", {{"dir", "/tmp/d"}}}}},
      {"requeue", "1m"},
  };
  EXPECT_EQ(f.store.AllSettings(), want);
}

// The file's text "log" cannot hold "log-level", so that lookup goes on to the flag. In the nested
// output one name cannot be both text and object; the object is kept and "plain" is dropped.
TEST(StoreTest, AllSettingsKeepsOptionsUnderAShadowingText) {
  Fixture f;
  ASSERT_TRUE(f.store.BindFlag(std::make_shared<TestFlag>("log-level", "string", "warning")));
  ASSERT_TRUE(f.store.ReadConfig("log: plain\n", Format::kYaml));
  EXPECT_EQ(f.store.GetString("log-level"), "warning");
  EXPECT_EQ(f.store.AllSettings(), (json{{"log", {{"level", "warning"}}}}));
}

// An object passed to Set acts like a section of a file: its inner names are folded to lower case,
// reached through the delimiter and listed as leaf keys, without an entry for "log" itself.
TEST(StoreTest, SetValuesNestAndListLikeFileValues) {
  Store s(Store::Options{.key_delimiter = "."});
  s.Set("log", json{{"Level", "debug"}});
  EXPECT_EQ(s.GetString("log.level"), "debug");
  EXPECT_EQ(s.AllKeys(), std::vector<std::string>{"log.level"});
  EXPECT_EQ(s.AllSettings(), (json{{"log", {{"level", "debug"}}}}));
}

// Swapping the two directories changes the winner from JSON to TOML, so the directory order
// decides before the extension does. Within "home", json comes before yaml. A directory that does
// not exist is passed over.
TEST(StoreTest, SearchFindsFirstExtensionThenFirstPath) {
  TempDir d;
  d.Write("home/app.yaml", "from: home-yaml\n");
  d.Write("home/app.json", "{\"from\": \"home-json\"}");
  d.Write("etc/app.toml", "from = \"etc-toml\"\n");
  fs::create_directories(d.Path("home/app.hcl"));  // a directory is no config file
  struct Case {
    std::vector<std::string> dirs;
    const char* want;
  } cases[] = {
      {{d.Path("home"), d.Path("etc")}, "home-json"},
      {{d.Path("missing"), d.Path("etc")}, "etc-toml"},
      {{d.Path("etc"), d.Path("home")}, "etc-toml"},
  };
  for (const auto& c : cases) {
    Store s;
    s.SetConfigName("app");
    for (const auto& dir : c.dirs) s.AddConfigPath(dir);
    ASSERT_TRUE(s.ReadInConfig());
    EXPECT_EQ(s.GetString("from"), c.want);
  }
}

TEST(StoreTest, ReadInConfigErrors) {
  TempDir d;
  std::string good = d.Write("good.yaml", "key: kept\n");
  std::string bad = d.Write("bad.yaml", "key: a: b\n");
  std::string odd = d.Write("conf.xml", "<key/>");
  struct Case {
    std::string file;  // explicit file, or "" to search d/none
    // Holds the function that returns the error kind; it is called when the row is checked.
    const Error& (*kind)();
    const char* text;
  } cases[] = {
      {"", ErrConfigFileNotFound, "not found in"},
      {d.Path("absent.yaml"), ErrConfigFileNotFound, "absent.yaml"},
      {bad, ErrConfigParse, "bad.yaml:1: "},
      {odd, ErrUnsupportedConfigType, "xml"},
  };
  for (const auto& c : cases) {
    Store s;
    // A good file is loaded first, so that each failure has settings it could damage.
    s.SetConfigFile(good);
    ASSERT_TRUE(s.ReadInConfig());
    // In the first row this clears the explicit file, and the search for "none" begins. In the
    // others the explicit path wins, and the name and directory set below play no part.
    s.SetConfigFile(c.file);
    s.SetConfigName("none");
    s.AddConfigPath(d.Path());
    auto st = s.ReadInConfig();
    ASSERT_FALSE(st) << c.file;
    EXPECT_TRUE(st.error().Is(c.kind())) << st.error().What();
    EXPECT_NE(st.error().What().find(c.text), std::string::npos) << st.error().What();
    // A failed read leaves the settings read before.
    EXPECT_EQ(s.GetString("key"), "kept");
    // The file name on record changes only with a successful read, so it still fits the values
    // kept.
    EXPECT_EQ(s.ConfigFileUsed(), good);
  }
}

TEST(StoreTest, SearchedAliasExtensionsUseTheirFormat) {
  struct Case {
    const char* ext;
    const char* text;
  } cases[] = {
      {"yml", "v: 1\n"},     {"props", "v = 1\n"}, {"prop", "v = 1\n"},
      {"tfvars", "v = 1\n"}, {"dotenv", "v=1\n"},  {"env", "v=1\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each row leaves the search a single file to find, so the extension under
    // test must be the one recognised.
    TempDir d;
    d.Write(std::string("trelvix.") + c.ext, c.text);
    Store s;
    s.SetConfigName("trelvix");
    s.AddConfigPath(d.Path());
    auto st = s.ReadInConfig();
    ASSERT_TRUE(st) << c.ext << ": " << st.error().What();
    // GetInt also converts text, so the check holds whether a format yields 1 as a number or as a
    // string.
    EXPECT_EQ(s.GetInt("v"), 1) << c.ext;
  }
}

TEST(StoreTest, WriteConfigAsReadsBackInEveryFormat) {
  TempDir d;
  Store src;
  src.Set("config", "");
  ASSERT_TRUE(src.BindFlag(std::make_shared<TestFlag>("requeue", "duration", "5m0s")));
  ASSERT_TRUE(src.BindFlag(std::make_shared<TestFlag>("dry-run", "bool", "true")));
  // The blank here and the colon in ":8080" make the writer and the reader of each format agree on
  // quoting.
  ASSERT_TRUE(src.BindFlag(std::make_shared<TestFlag>("log-file-path", "string", "/l og")));
  ASSERT_TRUE(src.BindFlag(std::make_shared<TestFlag>("metrics-address", "string", ":8080")));
  for (const auto& ext : SupportedExtensions()) {
    SCOPED_TRACE(ext);
    std::string path = d.Path("out." + ext);
    ASSERT_TRUE(src.WriteConfigAs(path));
    // This store has no flags or defaults, so whatever it returns came from the file.
    Store back;
    back.SetConfigFile(path);
    ASSERT_TRUE(back.ReadInConfig());
    EXPECT_EQ(back.AllKeys(), src.AllKeys());
    // Values are compared as text, since a format may bring back a bool or a number as a string.
    for (const auto& k : src.AllKeys()) EXPECT_EQ(back.GetString(k), src.GetString(k)) << k;
    EXPECT_TRUE(back.GetBool("dry-run"));
    EXPECT_EQ(back.GetDuration("requeue"), 5min);
  }
}

// Keys that begin or end with the delimiter, or hold it twice or alone, nest without an
// empty table name (which no format keeps) and read back as the same keys in every format.
TEST(StoreTest, KeysAtTheDelimiterSurviveTheirWriter) {
  Store src;
  // The empty name inside "f" joins to "f--g", and "e" under "--" to "---e".
  ASSERT_TRUE(src.ReadConfig(
      R"({"-a": 1, "b-": 2, "c--d": 3, "-": 4, "--": {"e": 5}, "f": {"": {"g": 6}}, "h": 7})",
      Format::kJson));
  const std::vector<std::string> keys = {"-", "---e", "-a", "b-", "c--d", "f--g", "h"};
  ASSERT_EQ(src.AllKeys(), keys);
  // A delimiter next to another stays in its word, so "f--g" nests as "f-" and "g", and the empty
  // name of the input is gone.
  EXPECT_EQ(src.AllSettings(), (json{{"-", 4},
                                     {"--", {{"e", 5}}},
                                     {"-a", 1},
                                     {"b-", 2},
                                     {"c-", {{"d", 3}}},
                                     {"f-", {{"g", 6}}},
                                     {"h", 7}}));
  for (const auto& ext : SupportedExtensions()) {
    SCOPED_TRACE(ext);
    auto text = src.EncodeSettings(ext);
    ASSERT_TRUE(text) << text.error().What();
    Store back;
    ASSERT_TRUE(back.ReadConfig(*text, FormatForExtension(ext))) << *text;
    EXPECT_EQ(back.AllKeys(), keys) << *text;
    for (const auto& k : keys) EXPECT_EQ(back.GetInt(k), src.GetInt(k)) << k << "\n" << *text;
  }
}

TEST(StoreTest, WriteConfigAsFileHandling) {
  TempDir d;
  Store s;
  s.Set("a", 1);
  // Unsupported or missing extension: an error and no file.
  for (const char* name : {"out.xml", "noext"}) {
    auto st = s.WriteConfigAs(d.Path(name));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUnsupportedConfigType())) << st.error().What();
    EXPECT_FALSE(fs::exists(d.Path(name)));
  }
  // Parent directories are not created; the write fails.
  EXPECT_FALSE(s.WriteConfigAs(d.Path("no/such/dir/out.yaml")));

  // An existing file is truncated; a new one gets 0644 less the umask.
  std::string path = d.Write("out.json", std::string(1000, 'x'));
  ASSERT_TRUE(s.WriteConfigAs(path));
  // Any of the 1000 old characters left behind the short new text would make the parse fail.
  EXPECT_EQ(json::parse(std::ifstream(path)), (json{{"a", 1}}));
  // The umask belongs to the whole process, so the old one is put back after the write. 0644
  // without the bits of 027 is 0640.
  mode_t old = ::umask(027);
  ASSERT_TRUE(s.WriteConfigAs(d.Path("new.yaml")));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(d.Path("new.yaml").c_str(), &st), 0);
  // st_mode also holds the file type; the mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto text = s.EncodeSettings("toml");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a = 1\n");
  EXPECT_FALSE(s.EncodeSettings("xml"));
}

}  // namespace
}  // namespace trelvix::config
