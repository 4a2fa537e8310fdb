/*
 * Checks the dotenv, YAML and TOML templates in two ways: by parsing the rendered text again and
 * comparing it with the store it came from, and by looking for exact pieces of layout. Fixture
 * ties a command's options to a store, and its Env, Yaml and Toml methods render that store in
 * memory, so a test can alter an option or add a file layer before rendering. The remaining tests
 * call the YAML key finder and the usage JSON functions directly, including their error results.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/generate.h"
#include "cli/generate_yaml.h"
#include "platform/base/nlohmann_json.h"
#include "platform/config/flag_value.h"
#include "platform/config/format.h"

namespace trelvix::cli {
namespace {

using nlohmann::json;

// A root command with options like the controller's, a store bound to them, and an optional
// configuration file layer.
class Fixture {
 public:
  // The options must exist before the loop binds them to the store, and the file layer is read
  // after that. An empty file_yaml adds no layer, which leaves the option defaults as the only
  // values besides config.
  explicit Fixture(std::string_view file_yaml = "") {
    root_.use = "demo";
    root_.long_text = "demo does things.\n\nIt reads its settings from many places.";
    auto& pf = root_.PersistentFlags();
    pf.String("config", 'c', "", "Load configuration from this file.");
    pf.String(
        "log-level", 0, "warning",
        "Define minimum log level, one of: panic, fatal, error, warning, info, debug, trace.");
    pf.String("log-file-path", 0, "",
              "Path to log file. Only required if --log-target is set to file.");
    pf.Bool("dry-run", 0, false, "Run in noop.");
    pf.DurationFlag("requeue", 0, std::chrono::minutes(5), "Period to requeue.");
    pf.String("health-address", 0, ":8081", "Bind address of the health endpoint.");
    // The callbacks read the option when they are called, not when it is bound, so the Flag
    // objects behind these pointers must stay alive as long as the store is used.
    for (command::Flag* f : pf.All()) {
      EXPECT_TRUE(store_.BindFlag(std::make_shared<config::FuncFlag>(
          f->name, f->TypeName(), [f] { return f->changed; }, [f] { return f->ValueText(); })));
    }
    if (!file_yaml.empty()) {
      EXPECT_TRUE(store_.ReadConfig(file_yaml, config::Format::kYaml));
    }
    // The environment template writes this key as CONFIG=, while the YAML and TOML writers erase
    // it from the settings.
    store_.Set("config", "");
  }

  // The "-" joins nested keys into option names: log, file and path become log-file-path, which is
  // how a nested value finds its usage text.
  GenSource Source() const { return GenSource{root_, store_, "-"}; }
  command::Command& root() { return root_; }
  config::Store& store() { return store_; }

  std::string Env(bool only_config = false) const {
    std::ostringstream out;
    WriteEnvTemplate(Source(), only_config, out);
    return out.str();
  }
  std::string Yaml() const {
    std::ostringstream out;
    EXPECT_TRUE(WriteYamlTemplate(Source(), out));
    return out.str();
  }
  std::string Toml() const {
    std::ostringstream out;
    WriteTomlTemplate(Source(), out);
    return out.str();
  }

 private:
  // Declared before store_ and therefore destroyed after it, since the store's callbacks point at
  // this command's options.
  command::Command root_;
  config::Store store_;
};

// Values that are easy to lose on the way out and back in.
constexpr std::string_view kTrickyFile = R"(
log:
  level: "say \"hi\" # not a comment"
  file:
    path: " /var/log/x.log "
health-address: "yes"
extra:
  note: "line one\nline two"
  tags: ["a", "b c"]
  ratio: 1.5
  count: 7
  empty: ""
  unicode: "gr\u00fc\u00dfe"
  dollar: "$HOME"
  colon: "a:"
)";

// The template read back by a fresh store holds every key with the same value.
void ExpectSameKeys(const config::Store& want, const config::Store& got, bool text_only) {
  for (const std::string& key : want.AllKeys()) {
    // The file templates leave this key out, so a lookup in the store read back would fail.
    if (key == "config") continue;
    auto w = want.Get(key);
    auto g = got.Get(key);
    // A failure here leaves only this function, and the calling test goes on with its next case.
    // It also guards the dereference of g below.
    ASSERT_TRUE(g.has_value()) << key;
    if (text_only) {
      EXPECT_EQ(got.GetString(key), want.GetString(key)) << key;
    } else if (w->is_number_float()) {
      EXPECT_EQ(got.GetFloat(key), want.GetFloat(key)) << key;  // floats travel as text in TOML
    } else {
      EXPECT_EQ(*g, *w) << key;
    }
  }
}

TEST(Templates, YamlAndTomlReadBackIntoTheSameKeysAndValues) {
  // The empty text tests the option defaults alone; the second round adds quotes, line breaks,
  // outer blanks and a list.
  for (std::string_view file : {std::string_view(), kTrickyFile}) {
    Fixture fx(file);
    struct Case {
      const char* name;
      std::string text;
      config::Format format;
    };
    const Case cases[] = {{"yaml", fx.Yaml(), config::Format::kYaml},
                          {"toml", fx.Toml(), config::Format::kToml}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + "\n" + c.text);
      // No options are bound to this store, so each value found in it must have come from the
      // template text.
      config::Store back;
      ASSERT_TRUE(back.ReadConfig(c.text, c.format));
      ExpectSameKeys(fx.store(), back, false);
      EXPECT_FALSE(back.IsSet("config")) << "the config key stays out of the file templates";
    }
  }
}

TEST(Templates, EnvReadsBackAsDotenv) {
  for (std::string_view file : {std::string_view(), kTrickyFile}) {
    Fixture fx(file);
    const std::string text = fx.Env();
    SCOPED_TRACE(text);
    auto vars = config::Decode(config::Format::kDotenv, text, "template.env");
    ASSERT_TRUE(vars) << vars.error().What();
    // config is not skipped here, because the full environment template includes it.
    for (const std::string& key : fx.store().AllKeys()) {
      std::string name = fx.store().EnvName(key);
      // The decoded names are looked up in lower case, so LOG_LEVEL is expected under log_level.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ASSERT_TRUE(vars->contains(name)) << name;
      auto v = fx.store().Get(key);
      // Lists are rebuilt the way the template joins them: tags is expected as "a, b c". The
      // elements must be texts, as get<std::string> throws for other types.
      std::string want = v->is_array() ? "" : fx.store().GetString(key);
      if (v->is_array()) {
        for (size_t i = 0; i < v->size(); i++) want += (i ? ", " : "") + (*v)[i].get<std::string>();
      }
      EXPECT_EQ((*vars)[name], want) << key;
    }
  }
}

TEST(Templates, EnvLayout) {
  Fixture fx("zeta: 1\n");
  // With only_config set the store's key list is ignored and a single entry remains. The empty
  // line in the long text shows up as "# " with its trailing blank.
  EXPECT_EQ(fx.Env(true),
            "# demo configuration file\n\n"
            "# demo does things.\n# \n# It reads its settings from many places.\n\n"
            "# Load configuration from this file.\nCONFIG=\n");
  const std::string all = fx.Env();
  // Sorted by key: log-file-path before log-level; unknown keys get no comment line.
  EXPECT_NE(
      all.find(
          "\n# Path to log file. Only required if --log-target is set to file.\nLOG_FILE_PATH=\n\n"
          "# Define minimum log level, one of: panic, fatal, error, warning, info, debug,\n"
          "# trace.\nLOG_LEVEL=warning\n"),
      std::string::npos);
  // Five minutes take the text form 5m0s. ZETA follows the empty separator line directly because
  // no option of that name supplies a comment.
  EXPECT_NE(all.find("REQUEUE=5m0s\n\nZETA=1\n"), std::string::npos);
  // The separator is written before each entry but the first, so none trails the last one.
  EXPECT_TRUE(all.ends_with("ZETA=1\n")) << "nothing after the last entry";
  EXPECT_NE(all.find("DRY_RUN=false\n"), std::string::npos);
}

TEST(Templates, YamlLayout) {
  Fixture fx("zeta: 1\n");
  const std::string y = fx.Yaml();
  // The empty line after the long text comes from the first key's head comment, not from the
  // header itself.
  EXPECT_TRUE(
      y.starts_with("# demo configuration file\n\n# demo does things.\n# \n"
                    "# It reads its settings from many places.\n\n"));
  // Every key preceded by an empty line; option paths by their usage, indented like the key.
  EXPECT_NE(y.find("\ndry:\n\n    # Run in noop.\n    run: false\n"), std::string::npos) << y;
  // log and file are inner maps without an option of their own, so each gets just the empty line
  // and no text.
  EXPECT_NE(y.find("\nlog:\n\n    file:\n\n        # Path to log file."), std::string::npos) << y;
  // Usage is wrapped before the key's indent is added, so these lines may reach 78 + 4 characters.
  EXPECT_NE(
      y.find(
          "\n\n    # Define minimum log level, one of: panic, fatal, error, warning, info, debug,\n"
          "    # trace.\n    level: warning\n"),
      std::string::npos)
      << y;
  EXPECT_NE(y.find("\n\nzeta: 1\n"), std::string::npos) << "no comment for a key without an option";
  EXPECT_EQ(y.find("\nconfig:"), std::string::npos);
  EXPECT_TRUE(y.ends_with("\n"));
  // Indentation must not leak into empty lines. The bare "# " in the header passes because another
  // comment line follows it.
  EXPECT_EQ(y.find(" \n\n"), std::string::npos);
}

TEST(Templates, TomlLayout) {
  Fixture fx("zeta: 1\nlog:\n  file:\n    path: \"" + std::string(80, 'p') + "\"\n");
  // The writer looks the option up while rendering, so a usage text replaced after binding still
  // takes effect.
  fx.root().PersistentFlags().Lookup("log-file-path")->usage =
      "A usage text that is long enough to be wrapped twice inside a nested table, where the "
      "comment "
      "lines are indented by four blanks.";
  const std::string t = fx.Toml();
  // Plain entries first, then the tables named by the full key path.
  size_t requeue = t.find("\nrequeue = \"5m0s\"\n"), zeta = t.find("\nzeta = 1\n");
  // The header of a table at depth 1 is indented by two blanks, and its name is the joined path
  // log-file.
  size_t dry = t.find("\n[dry]\n"), log = t.find("\n[log]\n"),
         log_file = t.find("\n  [log-file]\n");
  ASSERT_NE(requeue, std::string::npos);
  ASSERT_NE(zeta, std::string::npos);
  ASSERT_NE(log_file, std::string::npos) << t;
  EXPECT_LT(requeue, dry);
  EXPECT_LT(zeta, dry);
  EXPECT_LT(dry, log);
  // level has to precede the nested header, because TOML would otherwise count it as part of
  // [log-file].
  EXPECT_LT(t.find("  level = \"warning\"\n"), log_file);
  EXPECT_NE(t.find("\n  # Run in noop.\n  run = false\n\n"), std::string::npos);
  // Inside [log-file] comments are indented by four and at most 74 characters wide.
  std::istringstream lines(t.substr(log_file));
  // At depth 2 the width is 78 - 4 = 74. The six-character prefix leaves 68 for the text, so the
  // usage above cannot fit on one line.
  int comment_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find('#') == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("    # ")) << line;
    EXPECT_LE(line.size(), 74u) << line;
    comment_lines++;
  }
  // Two lines or more prove that wrapping took place and that the loop did not pass for lack of
  // comments.
  EXPECT_GE(comment_lines, 2);
}

TEST(Templates, TomlEscapesTextsAndQuotesOddKeys) {
  Fixture fx("\"odd key.x\": 1\nquote: 'a \"b\" \\ c'\n");
  const std::string t = fx.Toml();
  EXPECT_NE(t.find("quote = \"a \\\"b\\\" \\\\ c\"\n"), std::string::npos) << t;
  // Without quotes the dot would split the key into a table and a member, and the blank would be a
  // syntax error.
  EXPECT_NE(t.find("\"odd key.x\" = 1\n"), std::string::npos) << t;
  config::Store back;
  ASSERT_TRUE(back.ReadConfig(t, config::Format::kToml));
  EXPECT_EQ(back.GetString("quote"), "a \"b\" \\ c");
  EXPECT_EQ(back.GetInt("odd key.x"), 1);
}

TEST(YamlFindKeyNodes, PathsFollowTheDelimiterAndSkipLists) {
  // The map inside the list tests that the finder reports list itself but not inner.
  json settings = {{"a", {{"b", {{"c", 1}}}, {"d", true}}},
                   {"list", json::array({json{{"inner", 1}}})},
                   {"top", "x"}};
  YamlNode doc = YamlDocument(settings);
  std::vector<std::string> keys;
  for (const KeyNode& kn : YamlFindKeyNodes(doc, "", ".")) keys.push_back(kn.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a.b", "a.b.c", "a.d", "list", "top"}));
}

TEST(UsageJson, MembersInOrderWithEscapes) {
  command::Command root;
  root.use = "demo <x>";
  root.short_text = "a & b";
  root.long_text = "line\n\"quoted\"";
  // Annotations are texts; primary is parsed as a boolean and written as a bare true, while type
  // stays a string.
  root.annotations = {{"type", "service"}, {"primary", "True"}};
  std::ostringstream out;
  ASSERT_TRUE(WriteUsageJson(root, out));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"long\": \"line\\n\\\"quoted\\\"\",\n"
            "  \"name\": \"demo\",\n"
            "  \"primary\": true,\n"
            "  \"short\": \"a \\u0026 b\",\n"
            "  \"type\": \"service\",\n"
            "  \"use\": \"demo \\u003cx\\u003e\"\n"
            "}\n");
  auto parsed = json::parse(out.str());
  EXPECT_EQ(parsed["use"], "demo <x>");

  // A value that does not parse as a boolean must fail before the first byte is written, hence the
  // empty stream below.
  root.annotations["primary"] = "yes";
  std::ostringstream bad;
  EXPECT_FALSE(WriteUsageJson(root, bad));
  EXPECT_EQ(bad.str(), "");
}

TEST(UsageJson, PreRunAcceptsOnlyJson) {
  command::Command usage("usage <extension>", "");
  usage.valid_args = {"json"};
  EXPECT_TRUE(GenConfUsagePreRunE(usage, {"json"}));
  // The match is exact: another case or an empty argument is refused, and the error repeats the
  // argument as given.
  for (const char* arg : {"xml", "JSON", ""}) {
    auto st = GenConfUsagePreRunE(usage, {arg});
    ASSERT_FALSE(st) << arg;
    EXPECT_EQ(st.error().What(), fmt::format("unsupported format {}", arg));
    EXPECT_TRUE(st.error().Is(ErrUnsupportedFormat()));
  }
}

}  // namespace
}  // namespace trelvix::cli
