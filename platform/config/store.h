#pragma once

// The layered configuration store. A key is looked up in these layers, the first that has
// it wins:
//   1. Set: values the process set itself;
//   2. bound flags that were given on the command line (FlagValue::Changed);
//   3. the environment (when AutomaticEnv is on, or for keys bound with BindEnv): the key
//      through the replacer ("-" to "_" by default), upper-cased, after the prefix
//      ("PFX_LOG_LEVEL"); with AllowEmptyEnv a variable that is set but empty counts as set;
//   4. the configuration file: a top-level entry named exactly as the key ("log-level"), else
//      the nested path at the delimiter (log, level; also log-file, path for
//      "log-file-path"); file keys match without regard to case;
//   5. SetDefault values;
//   6. bound flags' defaults (the value of a flag that was not given).
// Keys are case-insensitive everywhere (stored lower-case).
//
// Writers (Set*, Bind*, ReadInConfig) and readers may run on different threads; a
// reader sees a layer either before or after a write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"
#include "platform/config/errors.h"
#include "platform/config/flag_value.h"
#include "platform/config/format.h"

namespace trelvix::config {

// Reads one environment variable: nullopt when unset, "" when set but empty.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Old/new text pairs applied in order to a key to form its environment variable name.
using Replacer = std::vector<std::pair<std::string, std::string>>;

class Store {
 public:
  struct Options {
    std::string key_delimiter = "-";  // empty keeps "-"
    Replacer env_replacer = {{"-", "_"}};
  };

  Store();
  explicit Store(Options options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& KeyDelimiter() const { return delim_; }

  // --- environment ---
  void SetEnvPrefix(std::string prefix);  // "trelvix" gives TRELVIX_<NAME>
  void SetEnvKeyReplacer(Replacer pairs);
  void AutomaticEnv();  // consult the environment for every key asked for
  void AllowEmptyEnv(bool allow);
  // Binds a key to explicit variable names (tried in order; none given: the key's name).
  Status BindEnv(std::string_view key, std::vector<std::string> names = {});
  // The variable name of a key under the prefix and replacer ("log-level" -> "LOG_LEVEL").
  std::string EnvName(std::string_view key) const;
  // Replaces the process environment as the source of variables (tests; default getenv).
  void SetEnvLookup(EnvLookup lookup);

  // --- flags ---
  // Binds a flag under its Name() or under `key`. The flag must stay valid while bound.
  Status BindFlag(std::shared_ptr<const FlagValue> flag);
  Status BindFlag(std::string_view key, std::shared_ptr<const FlagValue> flag);

  // --- values of the process ---
  void Set(std::string_view key, nlohmann::json value);
  void SetDefault(std::string_view key, nlohmann::json value);

  // --- configuration file ---
  // An explicit file; when set, no search takes place.
  void SetConfigFile(std::string path);
  // The file name without extension that a search looks for.
  void SetConfigName(std::string name);
  // Directories searched in the order added; in each, the extensions are tried in order.
  void AddConfigPath(std::string dir);
  // Overrides the format given by the extension ("yaml", "json", ...).
  void SetConfigType(std::string ext);
  // Reads the explicit or searched file and replaces the file layer. Errors (the layer is
  // then left as it was): Is(ErrConfigFileNotFound()) when no file exists,
  // Is(ErrUnsupportedConfigType()) for an unknown extension, Is(ErrConfigParse()) for a
  // malformed file (text names the file and the line), else the read error.
  Status ReadInConfig();
  // Reads settings from text in the given format (the configured type when unset).
  Status ReadConfig(std::string_view text, std::optional<Format> format = std::nullopt);
  // The file the last successful ReadInConfig read ("" when none).
  std::string ConfigFileUsed() const;

  // Writes AllSettings() to `path` in the format of its extension, creating or truncating
  // it (mode 0644 less the umask). Nothing is written for a missing or unsupported extension.
  Status WriteConfigAs(const std::string& path) const;
  // The same text, without a file; `ext` as for the extension ("yaml", "toml", ...).
  Result<std::string> EncodeSettings(std::string_view ext) const;

  // --- reads ---
  // The raw value of the first layer that has the key (flag values converted by type).
  std::optional<nlohmann::json> Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetFloat(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // True when a layer other than flag defaults has the key (the environment counts only
  // for variables that are set).
  bool IsSet(std::string_view key) const;

  // Every key the store knows, sorted: set values, bound flags, explicitly bound
  // environment keys, the file's leaf keys (joined by the delimiter) and defaults.
  std::vector<std::string> AllKeys() const;

  // Every key of AllKeys with its value, nested at the delimiter: "log-level" is the entry
  // "level" of the object "log"; a delimiter at either end of a key or next to another stays
  // in its word ("-a" is one word, "a--b" is "a-" and "b"): no format keeps an empty table
  // name.
  // Where a key is also the prefix of longer keys ("log" and "log-level"), the longer keys
  // are kept, as lookups of them do not see the shorter one.
  nlohmann::json AllSettings() const;

 private:
  std::optional<nlohmann::json> FindLocked(const std::string& key, bool flag_defaults) const;
  std::optional<std::string> EnvLocked(const std::string& key) const;
  std::string EnvNameLocked(std::string_view key) const;
  std::vector<std::string> AllKeysLocked() const;
  Status LoadLocked(const std::string& path, Format format);
  Result<std::pair<std::string, Format>> LocateLocked() const;

  mutable std::shared_mutex mu_;
  std::string delim_;
  Replacer replacer_;
  std::string env_prefix_;
  bool automatic_env_ = false;
  bool allow_empty_env_ = false;
  EnvLookup env_lookup_;
  std::map<std::string, std::vector<std::string>> env_bindings_;
  std::map<std::string, std::shared_ptr<const FlagValue>> flags_;
  std::map<std::string, nlohmann::json> overrides_;
  std::map<std::string, nlohmann::json> defaults_;
  nlohmann::json file_ = nlohmann::json::object();
  std::string config_file_;
  std::string config_name_;
  std::string config_type_;
  std::vector<std::string> config_paths_;
  std::string config_used_;
};

}  // namespace trelvix::config
