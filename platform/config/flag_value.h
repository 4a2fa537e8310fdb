#pragma once

// How the store sees a command-line option. The store does not know the command platform;
// the command tree hands it an adapter per option (or a FuncFlag built from accessors).
//
// Type() names the value kind the way the option parser does: "bool", "int", "int8".."int64",
// "uint".."uint64", "count", "float32", "float64", "duration", "string", "stringSlice",
// "stringArray"; anything else is read as text. ValueString() is the option's current value
// in its text form (a list as "[a,b]"); for an option that was not given it is the default.

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace trelvix::config {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The long option name; the key a flag is bound under unless another is given.
  virtual std::string Name() const = 0;
  virtual std::string Type() const = 0;
  // True when the option was given on the command line.
  virtual bool Changed() const = 0;
  virtual std::string ValueString() const = 0;
};

// A FlagValue made of accessors, for adapters and tests.
class FuncFlag : public FlagValue {
 public:
  FuncFlag(std::string name, std::string type, std::function<bool()> changed,
           std::function<std::string()> value)
      : name_(std::move(name)),
        type_(std::move(type)),
        changed_(std::move(changed)),
        value_(std::move(value)) {}

  std::string Name() const override { return name_; }
  std::string Type() const override { return type_; }
  bool Changed() const override { return changed_ ? changed_() : false; }
  std::string ValueString() const override { return value_ ? value_() : std::string(); }

 private:
  std::string name_;
  std::string type_;
  std::function<bool()> changed_;
  std::function<std::string()> value_;
};

}  // namespace trelvix::config
