/*
 * Resolves settings from several layers: explicit values, changed flags, environment, config file,
 * defaults and, last, unchanged flags. Setters and binders fill the layers under an exclusive lock
 * on mu_, and reads take it shared; helpers whose names end in Locked take no lock and expect the
 * caller to hold it. Keys are lower-cased on entry, so lookups ignore case. Overrides and defaults
 * are maps from full key to value, while the file layer is one nested tree, which is why they are
 * searched differently. Listing and writing settings resolve each known key through the same
 * lookup as a single read.
 */
#include "platform/config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/config/convert.h"
#include "platform/config/keys.h"

namespace trelvix::config {

using internal::Lower;
using nlohmann::json;

namespace {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Go-style simultaneous replacement: at each position the first matching pair applies.
std::string Replace(std::string_view s, const Replacer& pairs) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool done = false;
    for (const auto& [from, to] : pairs) {
      // An empty pattern would match everywhere without advancing i, and the loop would never end.
      // Replaced text is not scanned again, so the pairs "-" to "_" and "_" to "-" swap the two:
      // "a-b_c" becomes "a_b-c".
      if (!from.empty() && s.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A flag's text value as the typed value its kind stands for.
json FlagJson(const FlagValue& flag) {
  std::string type = flag.Type();
  std::string text = flag.ValueString();
  if (type == "bool") {
    json b = text;
    // Text outside these spellings stays a string instead of being forced to a bool.
    return text == "true" || text == "false" || text == "1" || text == "0" || text == "t" ||
                   text == "f" || text == "TRUE" || text == "FALSE" || text == "True" ||
                   text == "False" || text == "T" || text == "F"
               ? json(ToBool(b))
               : b;
  }
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64" ||
      type == "uint" || type == "uint8" || type == "uint16" || type == "uint32" ||
      type == "uint64" || type == "count") {
    return ToInt(json(text));
  }
  if (type == "float32" || type == "float64") return ToFloat(json(text));
  if (type.size() > 5 && (type.ends_with("Slice") || type.ends_with("Array"))) {
    json arr = json::array();
    // Elements stay strings whatever the slice's element type. "[a,b]" gives "a" and "b", "[]"
    // gives an empty array, and "[a,]" gives "a" and "", because start may equal the size once
    // after a trailing comma.
    std::string_view inner = text;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
      inner = inner.substr(1, inner.size() - 2);
    }
    size_t start = 0;
    while (!inner.empty() && start <= inner.size()) {
      size_t comma = inner.find(',', start);
      if (comma == std::string_view::npos) comma = inner.size();
      arr.push_back(std::string(inner.substr(start, comma - start)));
      start = comma + 1;
    }
    return arr;
  }
  return text;
}

// The value of `key` in a flat map of keys, also looking inside an object stored under a
// prefix of the key ("log" holding {"level": ...} answers "log-level").
std::optional<json> LookupFlat(const std::map<std::string, json>& m, const std::string& key,
                               std::string_view delim) {
  if (auto it = m.find(key); it != m.end()) return it->second;
  auto words = internal::SplitKey(key, delim);
  std::string prefix;
  // An exact entry has already won above. Prefixes are then tried from the shortest: for
  // "log-file-path" first "log" with the rest "file-path", then "log-file" with "path". A prefix
  // that is absent, holds no object or lacks the rest is passed over.
  for (size_t i = 0; i + 1 < words.size(); i++) {
    prefix += (i ? std::string(delim) : "") + words[i];
    auto it = m.find(prefix);
    if (it == m.end() || !it->second.is_object()) continue;
    std::vector<std::string> rest(words.begin() + static_cast<long>(i) + 1, words.end());
    if (const json* v = internal::SearchPath(it->second, rest, delim)) return *v;
  }
  return std::nullopt;
}

void FlatKeys(const std::map<std::string, json>& m, std::string_view delim,
              std::set<std::string>& out) {
  for (const auto& [k, v] : m) {
    // An object is listed by its leaves, so "log" holding {"level": 1} adds "log-level" and not
    // "log". An empty object has no leaves and is listed under its own key.
    if (v.is_object() && !v.empty()) {
      std::map<std::string, json> flat;
      internal::Flatten(internal::LowerKeys(v), delim, flat);
      for (const auto& [fk, _] : flat) out.insert(k + std::string(delim) + fk);
    } else {
      out.insert(k);
    }
  }
}

std::string ErrnoText(int err) { return std::strerror(err); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  struct stat st {};
  // Opening a directory read-only succeeds, so it is detected here to give a clear error before
  // any read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Failf("read {}: is a directory", path);
  }
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is retried, not reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory name: "/etc/app.d/config" has no extension,
  // while ".env" has "env" and "a.tar.gz" has "gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

Result<Format> FormatOf(const std::string& ext, const std::string& path) {
  if (ext.empty()) {
    return std::unexpected(
        Error::Derived(fmt::format("unsupported config type: \"{}\" has no extension", path),
                       ErrUnsupportedConfigType()));
  }
  auto f = FormatForExtension(ext);
  if (!f) {
    return std::unexpected(Error::Derived(fmt::format("unsupported config type \"{}\"", ext),
                                          ErrUnsupportedConfigType()));
  }
  return *f;
}

// Accepts whatever exists and is not a directory, following symbolic links, so a FIFO or a device
// passes too.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Store::Store() : Store(Options{}) {}

// An empty delimiter becomes "-", so delim_ is not empty after construction and splitting a key
// always has something to split at.
Store::Store(Options options)
    : delim_(options.key_delimiter.empty() ? "-" : std::move(options.key_delimiter)),
      replacer_(std::move(options.env_replacer)),
      env_lookup_(ProcessEnv),
      config_name_("config") {}

void Store::SetEnvPrefix(std::string prefix) {
  std::unique_lock lock(mu_);
  env_prefix_ = std::move(prefix);
}

void Store::SetEnvKeyReplacer(Replacer pairs) {
  std::unique_lock lock(mu_);
  replacer_ = std::move(pairs);
}

void Store::AutomaticEnv() {
  std::unique_lock lock(mu_);
  automatic_env_ = true;
}

void Store::AllowEmptyEnv(bool allow) {
  std::unique_lock lock(mu_);
  allow_empty_env_ = allow;
}

Status Store::BindEnv(std::string_view key, std::vector<std::string> names) {
  if (key.empty()) return Fail("BindEnv: empty key");
  std::unique_lock lock(mu_);
  std::string k = Lower(key);
  // The default name is computed now and stored, so the prefix and replacer must be set before
  // this call; later changes do not reach this binding. Binding the same key again replaces its
  // names.
  if (names.empty()) names.push_back(EnvNameLocked(k));
  env_bindings_[k] = std::move(names);
  return {};
}

std::string Store::EnvName(std::string_view key) const {
  std::shared_lock lock(mu_);
  return EnvNameLocked(Lower(key));
}

std::string Store::EnvNameLocked(std::string_view key) const {
  // The prefix is joined before replacement, so the replacer acts on it too, and upper-casing
  // comes last, so patterns must match the text before it. Prefix "app", key "log-level" and the
  // pair "-" to "_" give "APP_LOG_LEVEL".
  std::string name = env_prefix_.empty() ? std::string(key) : env_prefix_ + "_" + std::string(key);
  return Upper(Replace(name, replacer_));
}

void Store::SetEnvLookup(EnvLookup lookup) {
  std::unique_lock lock(mu_);
  // An empty function restores the process environment, so env_lookup_ can be called without a
  // check.
  env_lookup_ = lookup ? std::move(lookup) : EnvLookup(ProcessEnv);
}

Status Store::BindFlag(std::shared_ptr<const FlagValue> flag) {
  if (!flag) return Fail("BindFlag: no flag");
  // The name is copied before the call because arguments are evaluated in no fixed order; reading
  // it inside the call could use a pointer that was already moved from.
  std::string name = flag->Name();
  return BindFlag(name, std::move(flag));
}

Status Store::BindFlag(std::string_view key, std::shared_ptr<const FlagValue> flag) {
  if (!flag) return Failf("BindFlag \"{}\": no flag", key);
  if (key.empty()) return Fail("BindFlag: empty key");
  std::unique_lock lock(mu_);
  // The flag object is kept, not its current value, so a flag may be bound before the command line
  // is parsed and its value is read at each lookup.
  flags_[Lower(key)] = std::move(flag);
  return {};
}

void Store::Set(std::string_view key, json value) {
  std::unique_lock lock(mu_);
  // Nested keys are lowered as well, because lookups lower the whole key and could not otherwise
  // reach inside an object value. The entry stays under its full key and is not split into a tree.
  overrides_[Lower(key)] = internal::LowerKeys(value);
}

void Store::SetDefault(std::string_view key, json value) {
  std::unique_lock lock(mu_);
  defaults_[Lower(key)] = internal::LowerKeys(value);
}

void Store::SetConfigFile(std::string path) {
  std::unique_lock lock(mu_);
  config_file_ = std::move(path);
}

void Store::SetConfigName(std::string name) {
  std::unique_lock lock(mu_);
  config_name_ = std::move(name);
}

void Store::AddConfigPath(std::string dir) {
  std::unique_lock lock(mu_);
  config_paths_.push_back(std::move(dir));
}

void Store::SetConfigType(std::string ext) {
  std::unique_lock lock(mu_);
  config_type_ = std::move(ext);
}

Result<std::pair<std::string, Format>> Store::LocateLocked() const {
  if (!config_file_.empty()) {
    // The format is settled before the file is looked for, so an unsupported type is reported even
    // when the file does not exist.
    auto format =
        FormatOf(config_type_.empty() ? Extension(config_file_) : config_type_, config_file_);
    if (!format) return std::unexpected(format.error());
    // Only a missing path counts as not found. Other failures, such as a denied directory, are
    // left for the later open to report with its own error.
    if (::access(config_file_.c_str(), F_OK) != 0 && errno == ENOENT) {
      return std::unexpected(Error::Derived(
          fmt::format("config file \"{}\" not found", config_file_), ErrConfigFileNotFound()));
    }
    return std::make_pair(config_file_, *format);
  }
  // The directory order comes first and the extension order second, so an earlier directory wins
  // with any supported extension. A configured type does not narrow the names tried; it only
  // decides how the file found is parsed.
  for (const auto& dir : config_paths_) {
    for (const auto& ext : SupportedExtensions()) {
      std::string path = dir.empty()
                             ? config_name_ + "." + ext
                             : (dir.back() == '/' ? dir : dir + "/") + config_name_ + "." + ext;
      if (!IsRegularFile(path)) continue;
      auto format = FormatOf(config_type_.empty() ? ext : config_type_, path);
      if (!format) return std::unexpected(format.error());
      return std::make_pair(path, *format);
    }
  }
  std::string dirs;
  for (const auto& d : config_paths_) dirs += (dirs.empty() ? "\"" : " \"") + d + "\"";
  return std::unexpected(
      Error::Derived(fmt::format("config file \"{}\" not found in [{}]", config_name_, dirs),
                     ErrConfigFileNotFound()));
}

Status Store::LoadLocked(const std::string& path, Format format) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto settings = Decode(format, *text, path, delim_);
  if (!settings) return std::unexpected(settings.error());
  // The file layer is replaced as a whole, and only after reading and decoding succeeded, so a
  // failed load keeps the earlier settings and the earlier file name.
  file_ = std::move(*settings);
  config_used_ = path;
  return {};
}

Status Store::ReadInConfig() {
  std::unique_lock lock(mu_);
  auto located = LocateLocked();
  if (!located) return std::unexpected(located.error());
  return LoadLocked(located->first, located->second);
}

Status Store::ReadConfig(std::string_view text, std::optional<Format> format) {
  std::unique_lock lock(mu_);
  if (!format) {
    // Without an explicit format the configured type decides, and the call fails if that is empty,
    // since plain text has no extension to go by. config_used_ is left as it was.
    auto f = FormatOf(config_type_, "<text>");
    if (!f) return std::unexpected(f.error());
    format = *f;
  }
  auto settings = Decode(*format, text, "", delim_);
  if (!settings) return std::unexpected(settings.error());
  file_ = std::move(*settings);
  return {};
}

std::string Store::ConfigFileUsed() const {
  std::shared_lock lock(mu_);
  return config_used_;
}

Result<std::string> Store::EncodeSettings(std::string_view ext) const {
  auto format = FormatOf(std::string(ext), "");
  if (!format) return std::unexpected(format.error());
  // AllSettings takes the shared lock itself, so none may be held here: locking a shared mutex
  // twice in one thread is undefined.
  return Encode(*format, AllSettings(), delim_);
}

Status Store::WriteConfigAs(const std::string& path) const {
  std::string ext = Extension(path);
  auto format = FormatOf(ext, path);
  if (!format) return std::unexpected(format.error());
  // Encoding is finished before the file is opened, because O_TRUNC empties an existing file at
  // once. Settings that the format refuses thus leave the old file untouched.
  auto text = Encode(*format, AllSettings(), delim_);
  if (!text) return std::unexpected(Error::Context(fmt::format("write {}", path), text.error()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  size_t off = 0;
  // A write may accept only part of the data, so off tracks what has been stored and the rest is
  // sent again.
  while (off < text->size()) {
    ssize_t n = ::write(fd, text->data() + off, text->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failf("write {}: {}", path, ErrnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Failf("close {}: {}", path, ErrnoText(errno));
  return {};
}

// A bound key consults only its own names, the first usable one winning, and does not fall back to
// the automatic name. An empty variable counts as unset unless allow_empty_env_ is on. The lookup
// function runs with mu_ held, so it must not call back into this store.
std::optional<std::string> Store::EnvLocked(const std::string& key) const {
  auto take = [&](const std::string& name) -> std::optional<std::string> {
    auto v = env_lookup_(name);
    if (v && (allow_empty_env_ || !v->empty())) return v;
    return std::nullopt;
  };
  if (auto it = env_bindings_.find(key); it != env_bindings_.end()) {
    for (const auto& name : it->second) {
      if (auto v = take(name)) return v;
    }
    return std::nullopt;
  }
  if (automatic_env_) return take(EnvNameLocked(key));
  return std::nullopt;
}

// The order of these checks is the precedence. Suppose a flag "port" defaults to 80 and the file
// says 90: Get returns 90 while the flag is unchanged and the flag's value once it is changed.
// Without the file entry Get returns 80, but IsSet, which passes false for flag_defaults, reports
// false. Environment values come back as strings, and the typed getters convert them.
std::optional<json> Store::FindLocked(const std::string& key, bool flag_defaults) const {
  if (auto v = LookupFlat(overrides_, key, delim_)) return v;
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second->Changed()) return FlagJson(*flag->second);
  if (auto v = EnvLocked(key)) return json(*v);
  if (const json* v = internal::SearchPath(file_, internal::SplitKey(key, delim_), delim_)) {
    return *v;
  }
  if (auto v = LookupFlat(defaults_, key, delim_)) return v;
  if (flag_defaults && flag != flags_.end()) return FlagJson(*flag->second);
  return std::nullopt;
}

std::optional<json> Store::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  return FindLocked(Lower(key), true);
}

// Like the other typed getters, this gives the zero value of its type for a missing key; only Get
// or IsSet can tell that from a stored zero or empty value.
std::string Store::GetString(std::string_view key) const {
  auto v = Get(key);
  return v ? ToString(*v) : std::string();
}

bool Store::GetBool(std::string_view key) const {
  auto v = Get(key);
  return v && ToBool(*v);
}

std::chrono::nanoseconds Store::GetDuration(std::string_view key) const {
  auto v = Get(key);
  return v ? ToDuration(*v) : std::chrono::nanoseconds(0);
}

int64_t Store::GetInt(std::string_view key) const {
  auto v = Get(key);
  return v ? ToInt(*v) : 0;
}

double Store::GetFloat(std::string_view key) const {
  auto v = Get(key);
  return v ? ToFloat(*v) : 0;
}

std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  auto v = Get(key);
  return v ? ToStringSlice(*v) : std::vector<std::string>();
}

bool Store::IsSet(std::string_view key) const {
  std::shared_lock lock(mu_);
  return FindLocked(Lower(key), false).has_value();
}

// The set removes duplicates between layers and sorts the keys. A variable that only automatic
// lookup would find adds no key, because names are not searched for in the environment; it shows
// up only if another layer knows the key.
std::vector<std::string> Store::AllKeysLocked() const {
  std::set<std::string> keys;
  FlatKeys(overrides_, delim_, keys);
  for (const auto& [k, _] : flags_) keys.insert(k);
  for (const auto& [k, _] : env_bindings_) keys.insert(k);
  std::map<std::string, json> flat;
  internal::Flatten(file_, delim_, flat);
  for (const auto& [k, _] : flat) keys.insert(k);
  FlatKeys(defaults_, delim_, keys);
  return {keys.begin(), keys.end()};
}

std::vector<std::string> Store::AllKeys() const {
  std::shared_lock lock(mu_);
  return AllKeysLocked();
}

json Store::AllSettings() const {
  std::shared_lock lock(mu_);
  json out = json::object();
  for (const auto& key : AllKeysLocked()) {
    auto v = FindLocked(key, true);
    // A key bound to the environment may have no value in any layer, and it is then omitted. Since
    // keys arrive sorted, "log" comes before "log-level"; if both have values and "log" is plain,
    // the object made for "level" replaces it.
    if (!v) continue;
    internal::InsertPath(out, internal::NestingWords(key, delim_), *v);
  }
  return out;
}

}  // namespace trelvix::config
