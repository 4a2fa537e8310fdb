#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

// The library's tree builder, refusing a whole number beyond 64 bits, which it would turn
// into a float of another value (the uint64 range stays exact), and naming the key of a
// number beyond a double. Underflow reads as the nearest double, as strtod gives it.
class Builder : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit Builder(json& root) : Base(root) {}

  bool start_object(std::size_t n) {
    Enter();
    frames_.push_back({false, 0, {}});
    return Base::start_object(n);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    Enter();
    frames_.push_back({true, 0, {}});
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  bool key(std::string& k) {
    frames_.back().key = k;
    return Base::key(k);
  }
  bool null() { return Enter(), Base::null(); }
  bool boolean(bool b) { return Enter(), Base::boolean(b); }
  bool string(std::string& v) { return Enter(), Base::string(v); }
  bool binary(json::binary_t& v) { return Enter(), Base::binary(v); }
  bool number_integer(std::int64_t v) { return Enter(), numbers_++, Base::number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return Enter(), numbers_++, Base::number_unsigned(v); }
  bool number_float(double v, const std::string& text) {
    Enter();
    if (text.find_first_of(".eE") == std::string::npos) {
      bad_ = text;
      return false;
    }
    numbers_++;
    return Base::number_float(v, text);
  }
  // A number beyond the range of a double comes here instead (the library's error 406),
  // without its value begun.
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>) {
      if (ex.id == 406) {
        Enter();
        bad_ = token;
        return false;
      }
    }
    return Base::parse_error(pos, token, ex);
  }

  // The refused number and its key ("a.b[2]"), and how many numbers came before it.
  const std::optional<std::string>& bad() const { return bad_; }
  NumberKind bad_kind() const {
    return bad_->find_first_of(".eE") == std::string::npos ? NumberKind::kInteger
                                                           : NumberKind::kFloat;
  }
  std::string Path() const {
    std::string out;
    for (const Frame& f : frames_) {
      if (f.array) {
        out += fmt::format("[{}]", f.index - 1);
      } else {
        out += (out.empty() ? "" : ".") + f.key;
      }
    }
    return out;
  }
  size_t numbers() const { return numbers_; }

 private:
  struct Frame {
    bool array;
    size_t index;  // elements begun so far
    std::string key;
  };
  void Enter() {
    if (!frames_.empty() && frames_.back().array) frames_.back().index++;
  }

  std::vector<Frame> frames_;
  std::optional<std::string> bad_;
  size_t numbers_ = 0;
};

// The offset of the number after `before` others: outside strings only numbers hold digits
// or "-".
size_t NumberOffset(std::string_view text, size_t before) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) i += text[i] == '\\';
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (seen++ == before) return i;
      while (i + 1 < text.size() && std::string_view("0123456789+-.eE").find(text[i + 1]) !=
                                        std::string_view::npos) {
        i++;
      }
    }
  }
  return text.size();
}

}  // namespace

Result<json> DecodeJson(std::string_view text, std::string_view file) {
  try {
    json v;
    Builder builder(v);
    if (!json::sax_parse(text, &builder) && builder.bad()) {
      return std::unexpected(NumberOutOfRange(file,
                                              LineOf(text, NumberOffset(text, builder.numbers())),
                                              builder.Path(), *builder.bad(), builder.bad_kind()));
    }
    if (!v.is_object()) return std::unexpected(ParseFailure(file, 1, "top level is not an object"));
    return v;
  } catch (const json::parse_error& e) {
    // The library's text repeats the position; keep only its reason.
    std::string what = e.what();
    auto colon = what.find(": ", what.find("parse error"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    return std::unexpected(ParseFailure(file, LineOf(text, e.byte > 0 ? e.byte - 1 : 0), reason));
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure(file, 0, e.what()));
  }
}

Result<std::string> EncodeJson(const json& settings) {
  if (auto spot = FindBad(settings, NotFinite)) {
    return Failf("key \"{}\" holds {}, which json cannot carry", spot->path,
                 FloatText(*spot->value));
  }
  try {
    return settings.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return Failf("encoding json: {}", e.what());
  }
}

}  // namespace trelvix::config::internal
