// Layered configuration through the real binary: options over environment over file over
// defaults, the file search, CONFIG, every file format, and config show read back.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/base/nlohmann_json.h"
#include "test/cli/run_process.h"

namespace trelvix::testing {
namespace {

using nlohmann::json;

// Keeps the raw process result beside the parsed JSON, so that a failed expectation can still
// print the binary's stderr after the settings turned out unusable.
struct Shown {
  ProcessResult run;
  json settings;  // null when the run failed or printed no JSON
};

// The effective settings as `config show json` prints them.
Shown Show(const Sandbox& box, std::vector<std::string> args,
           const std::map<std::string, std::string>& env = {}) {
  // The caller's options come before the subcommand, so a row's {"--log-level", "info"} runs as
  // `--log-level info config show json`.
  args.insert(args.end(), {"config", "show", "json"});
  Shown s{box.Run(args, env), nullptr};
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a
  // throw. Neither that nor the initial null is an object, so is_object() is the one check callers
  // need before they index the settings.
  if (s.run.status == 0) s.settings = json::parse(s.run.out, nullptr, false);
  return s;
}

// Returns a placeholder instead of throwing when there is nothing to read: value() throws on
// anything but an object, and a bracketed text in the failed comparison tells a run without
// settings from settings without a level.
std::string LevelOf(const Shown& s) {
  if (!s.settings.is_object()) return "<no settings>";
  return s.settings.value(json::json_pointer("/log/level"), std::string("<missing>"));
}

// Relative to the sandbox's HOME. The trailing slash matters, as file names are appended by plain
// string concatenation.
const std::string kHomeDir = ".local/trelvix/";

// Each row sets up some of the layers and names the level that must win. "warning" is what the row
// with no input at all yields, so the later rows that expect it prove that their file was ignored;
// the other rows pick a level other than the default for the same reason.
TEST(ConfigLayers, Precedence) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // below HOME
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string level;  // expected effective log level
  } cases[] = {
      {"default", {}, {}, {}, "warning"},
      {"file", {{kHomeDir + "trelvix.yaml", "log-level: info\n"}}, {}, {}, "info"},
      {"nested file key", {{kHomeDir + "trelvix.yaml", "log:\n  level: error\n"}}, {}, {}, "error"},
      {"top-level entry beats nested path",
       {{kHomeDir + "trelvix.yaml", "log-level: info\nlog:\n  level: error\n"}},
       {},
       {},
       "info"},
      {"file keys ignore case",
       {{kHomeDir + "trelvix.yaml", "LOG:\n  Level: trace\n"}},
       {},
       {},
       "trace"},
      {"environment beats file",
       {{kHomeDir + "trelvix.yaml", "log-level: info\n"}},
       {{"LOG_LEVEL", "debug"}},
       {},
       "debug"},
      {"option beats environment", {}, {{"LOG_LEVEL", "debug"}}, {"--log-level", "info"}, "info"},
      {"option beats file",
       {{kHomeDir + "trelvix.yaml", "log-level: debug\n"}},
       {},
       {"--log-level=error"},
       "error"},
      {"json wins over yaml in one directory",
       {{kHomeDir + "trelvix.yaml", "log-level: info\n"},
        {kHomeDir + "trelvix.json", R"({"log-level": "debug"})"}},
       {},
       {},
       "debug"},
      {"malformed searched file is skipped",
       {{kHomeDir + "trelvix.yaml", "log-level: [unclosed\n"}},
       {},
       {},
       "warning"},
      {"file in another directory is not searched",
       {{"trelvix.yaml", "log-level: info\n"}},
       {},
       {},
       "warning"},
  };
  // A new sandbox for each row keeps one row's files out of the next search. The expectations do
  // not abort, so a failing row still lets the rest run, and c.name tells which one it was.
  for (const auto& c : cases) {
    Sandbox box;
    for (const auto& [rel, text] : c.files) box.home().Write(rel, text);
    Shown s = Show(box, c.args, c.env);
    EXPECT_EQ(s.run.status, 0) << c.name << "\n" << s.run.err;
    EXPECT_EQ(LevelOf(s), c.level) << c.name;
  }
}

// The "config" setting stays empty for a file found by the search, whereas ExplicitFile expects it
// to be filled. The kubeconfig value shows that the file really was read, so the empty text cannot
// come from a search that found nothing.
TEST(ConfigLayers, SearchedFileLeavesConfigKeyEmpty) {
  Sandbox box;
  box.home().Write(kHomeDir + "trelvix.toml", "kubeconfig = \"/k\"\n");
  Shown s = Show(box, {});
  // Needed before indexing: operator[] on a null value would quietly turn it into an object, and
  // on a discarded one it would throw.
  ASSERT_TRUE(s.settings.is_object()) << s.run.err;
  EXPECT_EQ(s.settings["config"], "");
  EXPECT_EQ(s.settings["kubeconfig"], "/k");
}

TEST(ConfigLayers, EmptyEnvironmentValueCountsAsSet) {
  Sandbox box;
  box.home().Write(kHomeDir + "trelvix.yaml", "log-level: info\n");
  // The empty level beats the file and is then rejected by the level check.
  ProcessResult r = box.Run({"version"}, {{"LOG_LEVEL", ""}});
  // Were the empty value treated as unset, the level would be "info" from the file and this run
  // would succeed.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=fatal"), std::string::npos) << r.err;
  // The same empty value for a text key shows as set.
  Shown s = Show(box, {}, {{"KUBECONFIG", ""}, {"OUTPUT_DATA_DIR", ""}});
  ASSERT_TRUE(s.settings.is_object()) << s.run.err;
  // The variable's name maps to nested keys: OUTPUT_DATA_DIR is shown as output, then data, then
  // dir.
  EXPECT_EQ(s.settings["output"]["data"]["dir"], "");
}

// Covers the ways to name a file outright, and the failures that follow when that file is missing,
// malformed or of an unknown type. Unlike a malformed file met by the search, which Precedence
// expects to be skipped, a named one must end the run with status 1.
TEST(ConfigLayers, ExplicitFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // "@" is replaced by the sandbox's temporary directory
    int status;
    // The effective level when status is 0, otherwise the exact text of the fatal message.
    std::string level_or_error;
  } cases[] = {
      {"CONFIG names the file", {{"CONFIG", "@/a.yaml"}}, {}, 0, "info"},
      {"--config wins over CONFIG", {{"CONFIG", "@/a.yaml"}}, {"--config", "@/b.json"}, 0, "debug"},
      {"-c short form", {}, {"-c", "@/b.json"}, 0, "debug"},
      {"explicit file beats the searched one", {}, {"--config=@/a.yaml"}, 0, "info"},
      {"CONFIG names a missing file",
       {{"CONFIG", "@/missing.yaml"}},
       {},
       1,
       "unable to read config"},
      {"unsupported extension", {}, {"--config", "@/a.xml"}, 1, "unable to read config"},
      {"malformed explicit file", {}, {"--config", "@/bad.json"}, 1, "unable to read config"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    // Present in every row with a level that no row expects: "info" or "debug" then proves that
    // the named file won, and the failing rows prove that there is no fallback to this one.
    box.home().Write(kHomeDir + "trelvix.yaml", "log-level: error\n");
    std::string dir = box.tmp().path().string();
    box.tmp().Write("a.yaml", "log-level: info\n");
    box.tmp().Write("b.json", R"({"log": {"level": "debug"}})");
    box.tmp().Write("a.xml", "<log-level>info</log-level>");
    box.tmp().Write("bad.json", "{\"log-level\": ");
    // Replaces the first "@" wherever it stands, so with a directory /tmp/x both "@/a.yaml" and
    // "--config=@/a.yaml" end in /tmp/x/a.yaml. The rows cannot hold the path themselves because
    // each sandbox gets a new one.
    auto subst = [&](std::string s) {
      if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, dir);
      return s;
    };
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = subst(v);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(subst(a));
    Shown s = Show(box, args, env);
    EXPECT_EQ(s.run.status, c.status) << c.name << "\n" << s.run.err;
    if (c.status == 0) {
      EXPECT_EQ(LevelOf(s), c.level_or_error) << c.name;
      EXPECT_NE(s.settings.value("config", std::string()), "") << c.name;
    } else {
      // The closing quote is part of the search, so the message must end there; the cause belongs
      // in the separate error field checked next.
      EXPECT_NE(s.run.err.find("level=fatal msg=\"" + c.level_or_error + "\""), std::string::npos)
          << c.name << "\n"
          << s.run.err;
      EXPECT_NE(s.run.err.find("error="), std::string::npos) << c.name;
      EXPECT_EQ(s.run.err.find("Usage:"), std::string::npos) << c.name;
    }
  }
}

// Every row carries the same two settings, one at the top level and one that ends up at log.level.
// Some texts nest the level and others use the flat key "log-level", so both spellings must lead
// to the same place.
TEST(ConfigLayers, EveryFormatIsRead) {
  struct Case {
    std::string ext;
    std::string text;
  } cases[] = {
      {"json", R"({"kubeconfig": "/k", "log": {"level": "info"}})"},
      {"toml", "kubeconfig = \"/k\"\n[log]\nlevel = \"info\"\n"},
      {"yaml", "kubeconfig: /k\nlog:\n  level: info\n"},
      {"yml", "kubeconfig: /k\nlog-level: info\n"},
      {"properties", "kubeconfig = /k\nlog-level = info\n"},
      {"props", "kubeconfig=/k\nlog-level=info\n"},
      {"prop", "kubeconfig: /k\nlog-level: info\n"},
      {"hcl", "kubeconfig = \"/k\"\nlog {\n  level = \"info\"\n}\n"},
      {"tfvars", "kubeconfig = \"/k\"\n\"log-level\" = \"info\"\n"},
      {"dotenv", "kubeconfig=/k\nlog-level=info\n"},
      {"env", "kubeconfig=\"/k\"\nlog-level=info\n"},
      {"ini", "kubeconfig = /k\n[log]\nlevel = info\n"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.home().Write(kHomeDir + "trelvix." + c.ext, c.text);
    Shown s = Show(box, {});
    EXPECT_EQ(s.run.status, 0) << c.ext << "\n" << s.run.err;
    EXPECT_EQ(LevelOf(s), "info") << c.ext;
    if (s.settings.is_object()) {
      EXPECT_EQ(s.settings["kubeconfig"], "/k") << c.ext;
    }
  }
}

// Leaf values as text: the text-only formats read every value back as a string.
json Flatten(const json& v, const std::string& prefix = "") {
  // Joins nested keys with "-", so {"log": {"level": "debug"}} becomes {"log-level": "debug"},
  // whichever of the two shapes a format gives back. Only objects are descended into: an array
  // stays one leaf holding its JSON text, and an empty object leaves no entry.
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "-" + it.key();
    if (it->is_object()) {
      out.update(Flatten(*it, key));
    } else {
      // dump() would put quotes around a string, so strings are taken as they are; true becomes
      // "true", equal to what a text-only format reads back.
      out[key] = it->is_string() ? it->get<std::string>() : it->dump();
    }
  }
  return out;
}

TEST(ConfigLayers, ConfigShowReadsBackInEveryFormat) {
  const std::map<std::string, std::string> env = {
      {"KUBECONFIG", "/etc/kube/config"}, {"DRY_RUN", "true"}, {"REQUEUE", "90s"}};
  const std::vector<std::string> args = {"--log-level", "debug", "--metrics-address", ":9090"};
  for (const auto& ext : {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl",
                          "tfvars", "dotenv", "env", "ini"}) {
    Sandbox box;
    std::vector<std::string> show = args;
    show.insert(show.end(), {"config", "show", ext});
    ProcessResult written = box.Run(show, env);
    ASSERT_EQ(written.status, 0) << ext << "\n" << written.err;
    // The reference is the JSON view under the same options and environment, so each format is
    // compared with the same settings rather than with its own output.
    Shown want = Show(box, args, env);
    ASSERT_TRUE(want.settings.is_object());
    // Read the written file alone, without the options and environment that made it.
    std::string file = (box.tmp().path() / (std::string("trelvix-config.") + ext)).string();
    Shown back = Show(box, {"--config", file});
    ASSERT_TRUE(back.settings.is_object()) << ext << "\n" << back.run.err << "\n" << written.out;
    json w = Flatten(want.settings), b = Flatten(back.settings);
    // The reference run named no file while the second run was given one by --config, so this key
    // differs by design and would fail every comparison.
    w.erase("config");
    b.erase("config");
    EXPECT_EQ(b, w) << ext << "\n" << written.out;
  }
}

// Settings that config show once wrote and could not read back: a subnormal, a number below
// it and a key that begins with the delimiter read back as they were in every typed format;
// an infinity is kept by YAML and refused by JSON, naming the key.
TEST(ConfigLayers, ConfigShowWritesEdgeSettingsItReadsBack) {
  Sandbox box;
  // 5e-324 rounds to the smallest subnormal double. -1e-400 is too small for any double and
  // becomes zero; the check against 0.0 below holds for a negative zero too.
  box.home().Write(kHomeDir + "trelvix.yaml", "x: 5e-324\n\"-a\": 1\ntiny: -1e-400\n");
  Shown want = Show(box, {});
  ASSERT_TRUE(want.settings.is_object()) << want.run.err;
  EXPECT_EQ(want.settings["x"], std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(want.settings["-a"], 1);
  EXPECT_EQ(want.settings["tiny"], 0.0);
  want.settings.erase("config");
  // These formats keep numbers as numbers, so the settings are compared directly, without Flatten,
  // and a value that came back as text would fail.
  for (const auto& ext : {"yaml", "toml", "hcl", "json"}) {
    ProcessResult written = box.Run({"config", "show", ext});
    ASSERT_EQ(written.status, 0) << ext << "\n" << written.err;
    std::string file = (box.tmp().path() / (std::string("trelvix-config.") + ext)).string();
    Shown back = Show(box, {"--config", file});
    ASSERT_TRUE(back.settings.is_object()) << ext << "\n" << back.run.err << "\n" << written.out;
    back.settings.erase("config");
    EXPECT_EQ(back.settings, want.settings) << ext << "\n" << written.out;
  }

  // The infinity needs a sandbox of its own: JSON refuses it, and every Show call above depends on
  // JSON output.
  Sandbox inf;
  inf.home().Write(kHomeDir + "trelvix.yaml", "big: -.inf\n");
  ProcessResult yaml = inf.Run({"config", "show", "yaml"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_NE(yaml.out.find("big: -.inf\n"), std::string::npos) << yaml.out;
  ProcessResult json_run = inf.Run({"config", "show", "json"});
  EXPECT_EQ(json_run.status, 1);
  EXPECT_NE(json_run.err.find("holds -inf, which json cannot carry"), std::string::npos)
      << json_run.err;
  EXPECT_NE(json_run.err.find("big"), std::string::npos) << json_run.err;
}

}  // namespace
}  // namespace trelvix::testing
