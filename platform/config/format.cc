/*
 * Turns configuration text into a settings tree and back by handing both jobs to one codec per
 * format, and does around the codecs what is the same for every format. Reading runs from byte
 * order mark and blank-text checks through the codec to the lower-casing of keys. Writing runs
 * from the object check through UTF-8 repair to the codec, then guards the first bytes of the
 * result. The internal helpers cover positions in errors, exact number parsing, a search for
 * unwritable entries and float printing. The only shared state is a few function-local statics,
 * built on first use and then only read.
 */
#include "platform/config/format.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"
#include "platform/config/errors.h"
#include "platform/config/keys.h"

namespace trelvix::config {

// The value is built on the first call, so it can be used while other globals are still being
// initialized, and each later call returns the same object.
const Error& ErrConfigFileNotFound() {
  static const Error e = Error::Sentinel("config file not found");
  return e;
}

const Error& ErrUnsupportedConfigType() {
  static const Error e = Error::Sentinel("unsupported config type");
  return e;
}

const Error& ErrConfigParse() {
  static const Error e = Error::Sentinel("config file malformed");
  return e;
}

// The order is the search order. An extension added here also needs a branch in
// FormatForExtension, or the search would offer a name that has no format.
const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> exts = {"json",       "toml",   "yaml", "yml",
                                                "properties", "props",  "prop", "hcl",
                                                "tfvars",     "dotenv", "env",  "ini"};
  return exts;
}

// Expects no leading dot: "YML" gives kYaml, while ".yml" and "" match nothing and give nullopt.
std::optional<Format> FormatForExtension(std::string_view ext) {
  std::string e = internal::Lower(ext);
  if (e == "json") return Format::kJson;
  if (e == "toml") return Format::kToml;
  if (e == "yaml" || e == "yml") return Format::kYaml;
  if (e == "properties" || e == "props" || e == "prop") return Format::kProperties;
  if (e == "hcl" || e == "tfvars") return Format::kHcl;
  if (e == "dotenv" || e == "env") return Format::kDotenv;
  if (e == "ini") return Format::kIni;
  return std::nullopt;
}

Result<nlohmann::json> Decode(Format format, std::string_view text, std::string_view file_name,
                              std::string_view key_delimiter) {
  // Editors on some systems start files with a byte order mark; it is not part of a key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // An empty file holds no settings, whatever its format.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return nlohmann::json::object();
  }
  // This error survives only when format holds a value outside the enum; each case replaces it.
  Result<nlohmann::json> r = Fail("unknown format");
  switch (format) {
    case Format::kJson:
      r = internal::DecodeJson(text, file_name);
      break;
    case Format::kToml:
      r = internal::DecodeToml(text, file_name);
      break;
    case Format::kYaml:
      r = internal::DecodeYaml(text, file_name);
      break;
    case Format::kProperties:
      r = internal::DecodeProperties(text, file_name);
      break;
    case Format::kHcl:
      r = internal::DecodeHcl(text, file_name);
      break;
    case Format::kDotenv:
      r = internal::DecodeDotenv(text, file_name);
      break;
    case Format::kIni:
      r = internal::DecodeIni(text, file_name);
      break;
  }
  if (!r) return r;
  // Runs only on a successful result, once for all formats, so lookups can rely on lower-case keys
  // whichever codec ran.
  return internal::LowerKeys(*r);
}

namespace {

// Expects a tree that Encode has already made valid UTF-8. Only the three text-only formats take
// the delimiter, since they flatten nesting into key names.
Result<std::string> EncodeValid(Format format, const nlohmann::json& valid, std::string_view d) {
  switch (format) {
    case Format::kJson:
      return internal::EncodeJson(valid);
    case Format::kToml:
      return internal::EncodeToml(valid);
    case Format::kYaml:
      return internal::EncodeYaml(valid);
    case Format::kProperties:
      return internal::EncodeProperties(valid, d);
    case Format::kHcl:
      return internal::EncodeHcl(valid);
    case Format::kDotenv:
      return internal::EncodeDotenv(valid, d);
    case Format::kIni:
      return internal::EncodeIni(valid, d);
  }
  return Fail("unknown format");
}

}  // namespace

Result<std::string> Encode(Format format, const nlohmann::json& settings,
                           std::string_view key_delimiter) {
  if (!settings.is_object()) return Fail("settings to encode must be an object");
  // An empty delimiter falls back to "-", because joining with nothing would turn both a.bc and
  // ab.c into "abc".
  std::string_view d = key_delimiter.empty() ? std::string_view("-") : key_delimiter;
  // Every format is UTF-8 text: a key or value that is not valid UTF-8 (a reader may pass
  // such bytes through) is written with U+FFFD, so the file is readable anywhere and reads
  // back as written.
  auto text = EncodeValid(format, internal::ValidUtf8Tree(settings), d);
  // A first key that starts with U+FEFF would be read as a byte order mark and lose it.
  if (text && text->starts_with("\xEF\xBB\xBF")) text->insert(0, "\n");
  return text;
}

namespace internal {

// Deriving from ErrConfigParse is what lets callers test the kind with Is while the text carries
// the position, as in "f:2: reason".
Error ParseFailure(std::string_view file, int line, std::string_view reason) {
  std::string where = file.empty() ? std::string("<config>") : std::string(file);
  return Error::Derived(fmt::format("{}:{}: {}", where, line, reason), ErrConfigParse());
}

int LineOf(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  int line = 1;
  for (size_t i = 0; i < offset; i++) {
    if (text[i] == '\n') line++;
  }
  return line;
}

Error NumberOutOfRange(std::string_view file, int line, std::optional<std::string_view> path,
                       std::string_view text, NumberKind kind) {
  std::string what = kind == NumberKind::kInteger
                         ? fmt::format("integer {} does not fit in 64 bits", text)
                         : fmt::format("number {} does not fit in a double", text);
  if (path) what = fmt::format("key \"{}\": {}", *path, what);
  return ParseFailure(file, line, what);
}

// Takes bare digits: the sign comes in negative and a prefix such as 0x must already be removed.
// Malformed and too large input both give nullopt, so a caller that reports them differently must
// tell them apart itself.
std::optional<nlohmann::json> WholeNumber(std::string_view digits, int base, bool negative) {
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    // Stays int64 as long as the value fits; only 2^63 up to 2^64-1 become uint64.
    return mag <= kMax ? nlohmann::json(static_cast<int64_t>(mag)) : nlohmann::json(mag);
  }
  // The negative side reaches one further than the positive. For 2^63 the unsigned subtraction
  // wraps to 2^63 again, which casts to INT64_MIN; negating a signed value there would overflow.
  if (mag > kMax + 1) return std::nullopt;
  return nlohmann::json(static_cast<int64_t>(0 - mag));
}

std::optional<double> DecimalNumber(std::string_view text) {
  // strtod of the C locale: the decimal point is "." whatever the process's locale says.
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  char* end = nullptr;
  double d = ::strtod_l(s.c_str(), &end, c_locale);
  // An underflow (ERANGE with a finite result) is the nearest double, as wanted.
  if (end != s.c_str() + s.size() || std::isinf(d)) return std::nullopt;
  return d;
}

namespace {

// Walks depth first and stops at the first hit, testing a key before the value under it. The top
// flag, not an empty path, decides whether to add a dot, so a key "" at the top still gives ".b"
// for its child b. Empty objects and arrays never reach bad_value.
void Find(const nlohmann::json& v, const std::string& path,
          const std::function<bool(const nlohmann::json&)>& bad_value,
          const std::function<bool(const std::string&)>& bad_key, bool top,
          std::optional<Spot>& found) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end() && !found; ++it) {
      std::string p = top ? it.key() : path + "." + it.key();
      if (bad_key && bad_key(it.key())) {
        found = Spot{p, nullptr};
        return;
      }
      Find(*it, p, bad_value, bad_key, false, found);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size() && !found; i++) {
      Find(v[i], fmt::format("{}[{}]", path, i), bad_value, bad_key, false, found);
    }
  } else if (bad_value(v)) {
    found = Spot{path, &v};
  }
}

}  // namespace

// Paths read like "a.b[1]". A bad key is reported with a null value pointer; a bad value is
// reported with a pointer into settings, so the Spot must not outlive that tree. bad_key may be
// empty, bad_value may not.
std::optional<Spot> FindBad(const nlohmann::json& settings,
                            const std::function<bool(const nlohmann::json&)>& bad_value,
                            const std::function<bool(const std::string&)>& bad_key) {
  std::optional<Spot> found;
  Find(settings, "", bad_value, bad_key, true, found);
  return found;
}

bool NotFinite(const nlohmann::json& v) {
  return v.is_number_float() && !std::isfinite(v.get<double>());
}

// Gives the shortest digits that read back as the same double, and keeps a point in them so that
// the number does not come back as an integer: 2 becomes "2.0" and 1e+300 becomes "1.0e+300",
// while 2.5, inf and nan stay as they are.
std::string FloatText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) {  // "n": inf/nan have their own forms
    s += ".0";
  } else if (auto e = s.find('e'); e != std::string::npos && s.find('.') == std::string::npos) {
    s.insert(e, ".0");
  }
  return s;
}

}  // namespace internal
}  // namespace trelvix::config
