#pragma once

// The value rules the definition rule set uses, and InPath, which applies rules to a value
// at a path. Each rule has a fixed message and code; the messages reach users as the text
// after "<path>: ".
//
// Absent: a null box, list, map or raw value; a text, number or truth value never is.
// Empty: a text, list, map or raw value of length 0, the number 0, false, anything absent.
// A present record (a box holding a message, a quantity) is never empty.

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "utils/validate/errors.h"
#include "utils/validate/path.h"

namespace trelvix::validate {

namespace detail {

template <class T>
concept Nullable = requires(const T& v) {
  { v.IsNil() } -> std::convertible_to<bool>;
};
template <class T>
concept Boxed = requires(const T& v) {
  typename T::value_type;
  { v.has_value() } -> std::convertible_to<bool>;
  v.OrEmpty();
};
template <class T>
concept Sized = requires(const T& v) {
  { v.size() } -> std::convertible_to<std::size_t>;
};

}  // namespace detail

template <class T>
bool IsAbsent(const T& v) {
  if constexpr (detail::Nullable<T>) {
    return v.IsNil();
  } else if constexpr (detail::Boxed<T>) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (detail::Boxed<T>) {
    return !v.has_value();  // what a present box holds is a record
  } else if constexpr (detail::Sized<T>) {
    return v.size() == 0;
  } else {
    return false;  // records
  }
}

// The fixed rule errors; their codes are those of the value-validation facility.
const Error& ErrRequired();        // "cannot be blank", validation_required
const Error& ErrNilOrNotEmpty();   // "cannot be blank", validation_nil_or_not_empty_required
const Error& ErrNotNil();          // "is required", validation_not_nil_required
const Error& ErrEmpty();           // "must be blank", validation_empty
const Error& ErrSemver();          // "must be a valid semantic version", validation_is_semver
const Error& ErrInInvalid();       // "must be a valid value", validation_in_invalid
const Error& ErrAlreadyDefined();  // "already defined" (a sentinel)

// Semantic Versioning 2.0.0 with an optional leading "v".
bool IsSemver(std::string_view s);

struct Required {
  template <class V>
  Status Validate(const V& v) const {
    if (IsEmpty(v)) return std::unexpected(ErrRequired());
    return {};
  }
};

// Required, but only when the caller's condition holds.
struct RequiredWhen {
  bool condition;
  template <class V>
  Status Validate(const V& v) const {
    if (condition && IsEmpty(v)) return std::unexpected(ErrRequired());
    return {};
  }
};

struct NilOrNotEmpty {
  template <class V>
  Status Validate(const V& v) const {
    if (!IsAbsent(v) && IsEmpty(v)) return std::unexpected(ErrNilOrNotEmpty());
    return {};
  }
};

struct NotNil {
  template <class V>
  Status Validate(const V& v) const {
    if (IsAbsent(v)) return std::unexpected(ErrNotNil());
    return {};
  }
};

struct Empty {
  template <class V>
  Status Validate(const V& v) const {
    if (!IsEmpty(v)) return std::unexpected(ErrEmpty());
    return {};
  }
};

struct Semver {
  Status Validate(std::string_view v) const {
    if (!v.empty() && !IsSemver(v)) return std::unexpected(ErrSemver());
    return {};
  }
};

// Membership in a value list; the empty value passes.
struct InRuleStr {
  std::vector<std::string> elements;
  template <class V>
  Status Validate(const V& v) const {
    if (IsEmpty(v)) return {};
    const std::string text = fmt::format("{}", v);
    for (const auto& e : elements) {
      if (e == text) return {};
    }
    return std::unexpected(ErrInInvalid());
  }
};

// The texts of an enumeration's values, in list order.
template <class Values>
std::vector<std::string> MustTypedToStrings(const Values& values) {
  std::vector<std::string> out;
  if constexpr (requires {
                  std::begin(values);
                  std::end(values);
                }) {
    for (const auto& v : values) out.push_back(fmt::format("{}", v));
  }
  return out;
}

// Applies the rules in order to `value`; the first failure gives "<path>: <rule message>",
// wrapping the rule error.
template <class V, class... Rules>
Status InPath(const Path& path, const V& value, const Rules&... rules) {
  Status result;
  ((result = result ? rules.Validate(value) : result), ...);
  if (result) return {};
  return std::unexpected(
      Error::Wrap(fmt::format("{}: {}", Join(path), result.error().What()), result.error()));
}

// Reports a name that an earlier entry of the same list already has, and records it in
// `seen`: "<path> '<name>' already defined at index <k>", k the first entry bearing it.
Status Unique(const Path& path, std::vector<std::string>& seen, std::string_view name);

}  // namespace trelvix::validate
