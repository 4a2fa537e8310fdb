#pragma once

// Command-line options. A Flag pairs a name (and an optional one-letter short form) with a
// typed Value; a FlagSet owns flags in stable storage so that pointers handed out stay
// valid. Every flag exposes what a configuration store needs to bind it: name, type name,
// default text, current value text and whether it was given on the command line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/duration.h"
#include "platform/base/quote.h"

namespace trelvix::command {

// A typed option value that can be set from and printed as text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // "string", "bool", "int", "duration", "stringSlice".
  virtual std::string Type() const = 0;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }
  const std::string& Get() const { return v_; }

 private:
  std::string v_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool Get() const { return v_; }

 private:
  bool v_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(v_); }
  std::string Type() const override { return "int"; }
  int64_t Get() const { return v_; }

 private:
  int64_t v_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(Duration v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatDuration(v_); }
  std::string Type() const override { return "duration"; }
  Duration Get() const { return v_; }

 private:
  Duration v_;
};

// A list of texts; each use of the flag appends, and a value may hold several
// comma-separated entries.
class StringSliceValue : public Value {
 public:
  explicit StringSliceValue(std::vector<std::string> v) : v_(std::move(v)) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "stringSlice"; }
  const std::vector<std::string>& Get() const { return v_; }

 private:
  std::vector<std::string> v_;
  bool set_ = false;
};

// Go's boolean text forms: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no short form
  std::string usage;
  std::string def_value;  // the value's text when the flag was defined
  bool changed = false;   // given on the command line (or set through Set)
  bool hidden = false;
  std::unique_ptr<Value> value;

  // Sets the value from text and marks the flag as given.
  Status Set(std::string_view text);
  std::string ValueText() const { return value->String(); }
  std::string TypeName() const { return value->Type(); }
  bool IsBool() const { return value->Type() == "bool"; }
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definers; a name that is already defined (or a short form already taken) replaces
  // nothing and aborts, since it is a programming error of the command tree.
  Flag& String(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& Int(std::string name, char shorthand, int64_t def, std::string usage);
  Flag& DurationFlag(std::string name, char shorthand, Duration def, std::string usage);
  Flag& StringSlice(std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& Add(std::string name, char shorthand, std::unique_ptr<Value> value, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  bool Empty() const { return flags_.empty(); }
  bool HasAvailable() const;

  // Flags sorted by name when sorting is on (the default), else in definition order.
  std::vector<Flag*> All() const;
  void SetSortFlags(bool sort) { sort_ = sort; }

  // The aligned usage block: one line per visible flag, "  -c, --config string   text".
  std::string FlagUsages() const;

  // Typed reads; an error when the flag is missing or of another type.
  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  Result<Duration> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
  bool sort_ = true;
};

// Renders a usage block for the given flags (hidden ones left out).
std::string FlagUsages(const std::vector<Flag*>& flags);

// Go's %q form of a text (one definition for the whole tree).
using trelvix::Quote;

}  // namespace trelvix::command
