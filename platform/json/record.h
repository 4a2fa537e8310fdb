#pragma once

// Base of hand-written records without a protobuf form: the JSON form and the deep copies,
// driven by each type's field table (TrelvixDescribe) like the generated messages. They
// have no wire or text form, so they do not derive from proto::Message.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/codec.h"
#include "platform/proto/box.h"

namespace trelvix::json {

template <class M>
class JSONRecord {
 public:
  Result<std::string> MarshalJSON() const {
    std::string out;
    if (auto st = json::EncodeObject(out, self()); !st) return std::unexpected(st.error());
    return out;
  }
  // Merging decode: keys absent from `text` leave their fields as they are.
  Status UnmarshalJSON(std::string_view text) { return json::Decode(text, self()); }

  // Every member owns its storage, so a copy is a deep copy.
  void DeepCopyInto(M* out) const { *out = self(); }
  proto::Box<M> DeepCopy() const { return proto::Box<M>(self()); }

  friend bool operator==(const JSONRecord&, const JSONRecord&) { return true; }

 private:
  const M& self() const { return static_cast<const M&>(*this); }
  M& self() { return static_cast<M&>(*this); }
};

}  // namespace trelvix::json
