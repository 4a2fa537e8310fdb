#include "platform/config/format.h"

#include <charconv>
#include <cmath>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"
#include "platform/config/errors.h"
#include "platform/config/keys.h"

namespace trelvix::config {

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

const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> exts = {"json",       "toml",   "yaml", "yml",
                                                "properties", "props",  "prop", "hcl",
                                                "tfvars",     "dotenv", "env",  "ini"};
  return exts;
}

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
  return internal::LowerKeys(*r);
}

namespace {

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
