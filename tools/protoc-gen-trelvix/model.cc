/*
 * Maps protobuf descriptors and their custom options to the C++ names, types and flags that the
 * generator prints. BuildField does the central work: it settles one field's names and flags,
 * picks a scalar or message type, then wraps it in Box, std::optional, List or Map. Accessors
 * builds on it, modelling the fields again and recursing into embedded messages to find the
 * getters they lend. Nothing is cached, so each call derives its result from the descriptors
 * alone.
 */
#include "model.h"

#include <map>
#include <set>

#include "trelvix/options.pb.h"

namespace trelvix::protogen {

namespace {

std::string UpperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// An empty result means the type has no mapping, such as float, double or enum, and leaves kind
// untouched. BuildField reports that as an error for plain fields.
std::string ScalarType(const pb::FieldDescriptor* fd, std::string* kind) {
  switch (fd->type()) {
    case pb::FieldDescriptor::TYPE_STRING: *kind = "text"; return "::trelvix::proto::Text";
    case pb::FieldDescriptor::TYPE_BYTES: *kind = "bytes"; return "::trelvix::proto::Bytes";
    case pb::FieldDescriptor::TYPE_BOOL: *kind = "bool"; return "bool";
    case pb::FieldDescriptor::TYPE_INT32: *kind = "int32"; return "std::int32_t";
    case pb::FieldDescriptor::TYPE_UINT32: *kind = "uint32"; return "std::uint32_t";
    case pb::FieldDescriptor::TYPE_INT64: *kind = "int64"; return "std::int64_t";
    case pb::FieldDescriptor::TYPE_UINT64: *kind = "uint64"; return "std::uint64_t";
    default: return "";
  }
}

std::string LastSegment(const std::string& pkg) {
  auto p = pkg.rfind('.');
  return p == std::string::npos ? pkg : pkg.substr(p + 1);
}

// The type of a message-typed value (field, list element or map value), before boxing.
bool MessageValueType(const pb::FieldDescriptor* holder, const pb::Descriptor* md,
                      FieldModel* out, std::string* type, std::string* error) {
  // Options are read from the holder, not from md. For a map the holder is the map field itself,
  // since its generated entry has no place in the source to write options.
  const auto& o = holder->options();
  std::string cast = o.GetExtension(trelvix::cast);
  if (cast == "quantity") {
    *type = "::trelvix::kube::Quantity";
    out->include = "platform/kube/quantity.h";
    out->value_kind = "platform";
    out->type_name = "Quantity";
    out->qualified = "resource.Quantity";
  } else if (!cast.empty() && cast != "rawjson") {
    *type = cast;
    out->include = o.GetExtension(trelvix::cpp_include);
    out->value_kind = "platform";
    out->type_name = md ? md->name() : "";
  } else if (md != nullptr) {
    *type = CppMessageName(md);
    out->value_kind = "message";
    out->type_name = md->name();
    out->same_file = md->file() == holder->file();
    // Only a message from another package gets a qualified name. With no go_alias, type Pod in
    // package a.core.v1 becomes "v1.Pod".
    if (md->file()->package() != holder->file()->package()) {
      std::string alias = md->file()->options().GetExtension(trelvix::go_alias);
      if (alias.empty()) alias = LastSegment(md->file()->package());
      out->qualified = alias + "." + md->name();
    }
  } else {
    *error = "field " + holder->full_name() + ": cast " + cast + " needs a message carrier";
    return false;
  }
  // Applied last so that explicit names win over whatever the branches above derived.
  if (o.HasExtension(trelvix::type_name)) out->type_name = o.GetExtension(trelvix::type_name);
  if (o.HasExtension(trelvix::qualified)) out->qualified = o.GetExtension(trelvix::qualified);
  return true;
}

}  // namespace

// The cpp_namespace option wins; otherwise package a.b.v1 gives a::b::v1.
std::string Namespace(const pb::FileDescriptor* f) {
  std::string ns = f->options().GetExtension(trelvix::cpp_namespace);
  if (!ns.empty()) return ns;
  for (char c : f->package()) {
    if (c == '.') ns += "::";
    else ns += c;
  }
  return ns;
}

std::string CppMessageName(const pb::Descriptor* d) {
  return "::" + Namespace(d->file()) + "::" + d->name();
}

std::string BaseName(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Makes the suffix for per-file identifiers: "api/my_file-v1.proto" gives "MyFileV1". Separators
// are dropped and the character after each is upper-cased.
std::string FileStem(const pb::FileDescriptor* f) {
  std::string b = BaseName(f->name());
  b = b.substr(0, b.rfind('.'));
  std::string out;
  bool up = true;
  for (char c : b) {
    if (c == '_' || c == '-' || c == '.') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// The directory is kept, so "api/v1/types.proto" gives "api/v1/types.pb.h" and includes resolve
// from the same root as the proto imports.
std::string HeaderPath(const pb::FileDescriptor* f) {
  std::string n = f->name();
  return n.substr(0, n.rfind('.')) + ".pb.h";
}

std::string DefHeaderPath(const pb::FileDescriptor* f) {
  std::string n = f->name();
  return n.substr(0, n.rfind('.')) + ".pb.def.h";
}

// The generator and the registered descriptor leave these imports out, so no header is included
// for them.
bool IsOptionsFile(const pb::FileDescriptor* f) {
  return f->name() == "trelvix/options.proto" || f->name().rfind("google/protobuf/", 0) == 0;
}

// Fills out step by step, so on false it may be half set and must not be used. The cpp_type is
// assigned only on success.
bool BuildField(const pb::FieldDescriptor* fd, FieldModel* out, std::string* error) {
  const auto& o = fd->options();
  out->fd = fd;
  out->go_name = o.HasExtension(trelvix::go_name) ? o.GetExtension(trelvix::go_name)
                                                  : UpperFirst(fd->name());
  out->json = o.HasExtension(trelvix::json) ? o.GetExtension(trelvix::json) : fd->name();
  out->embed = o.GetExtension(trelvix::embed);
  // An embedded field is inlined into its parent's JSON unless it was given a JSON name, which
  // keeps it as a nested object. An explicit inline option overrides both.
  out->inline_json = o.HasExtension(trelvix::inline_)
                         ? o.GetExtension(trelvix::inline_)
                         : (out->embed && !o.HasExtension(trelvix::json));
  out->omitempty = o.HasExtension(trelvix::omitempty) ? o.GetExtension(trelvix::omitempty) : true;
  out->secret = o.GetExtension(trelvix::secret);
  out->strict_elements = o.GetExtension(trelvix::strict_elements);
  bool proto2 = fd->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO2;
  std::string cast = o.GetExtension(trelvix::cast);

  // Maps must be handled first: protobuf presents a map as a repeated message of entries, which
  // the code below would turn into a List.
  if (fd->is_map()) {
    out->is_map = true;
    const pb::FieldDescriptor* key = fd->message_type()->map_key();
    const pb::FieldDescriptor* val = fd->message_type()->map_value();
    if (key->type() != pb::FieldDescriptor::TYPE_STRING) {
      *error = "map " + fd->full_name() + ": only text keys are supported";
      return false;
    }
    std::string vt;
    // A cast replaces the type outright, even over a scalar carrier. The exception is rawjson,
    // which only changes how the carrier's bytes are represented, so it takes the scalar path.
    if (val->type() == pb::FieldDescriptor::TYPE_MESSAGE || (!cast.empty() && cast != "rawjson")) {
      if (!MessageValueType(fd, val->message_type(), out, &vt, error)) return false;
      // Message values are boxed by default, so a message M becomes Map<Box<M>>; nullable = false
      // gives Map<M>.
      out->nullable = o.HasExtension(trelvix::nullable) ? o.GetExtension(trelvix::nullable) : true;
      if (out->nullable) vt = "::trelvix::proto::Box<" + vt + ">";
    } else {
      vt = ScalarType(val, &out->value_kind);
      if (cast == "rawjson") {
        vt = "::trelvix::proto::RawJSON";
        out->value_kind = "raw";
      }
      if (out->value_kind != "text" && out->value_kind != "bytes" && out->value_kind != "raw") {
        *error = "map " + fd->full_name() + ": values must be text, bytes or messages";
        return false;
      }
    }
    out->elem_type = vt;
    out->cpp_type = "::trelvix::proto::Map<" + vt + ">";
    return true;
  }

  std::string t;
  if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE || (!cast.empty() && cast != "rawjson")) {
    if (!MessageValueType(fd, fd->message_type(), out, &t, error)) return false;
    // An embedded field defaults to by-value and others to boxed, so the check below fires only
    // when nullable is set explicitly on an embedded field.
    out->nullable = o.HasExtension(trelvix::nullable) ? o.GetExtension(trelvix::nullable)
                                                      : !out->embed;
    if (out->embed && out->nullable) {
      *error = "field " + fd->full_name() + ": an embedded record is held by value";
      return false;
    }
    if (out->nullable) t = "::trelvix::proto::Box<" + t + ">";
  } else {
    t = ScalarType(fd, &out->value_kind);
    if (t.empty()) {
      *error = "field " + fd->full_name() + ": unsupported type";
      return false;
    }
    if (cast == "rawjson") {
      if (out->value_kind != "bytes") {
        *error = "field " + fd->full_name() + ": rawjson needs bytes";
        return false;
      }
      t = "::trelvix::proto::RawJSON";
      out->value_kind = "raw";
    }
    out->nullable = o.GetExtension(trelvix::nullable);
    // Bytes and raw JSON are not wrapped in std::optional, nor are list elements. A nullable
    // singular int32 becomes std::optional<std::int32_t>.
    if (out->nullable && !fd->is_repeated() && out->value_kind != "bytes" &&
        out->value_kind != "raw") {
      t = "std::optional<" + t + ">";
    } else if (proto2 && !fd->is_repeated()) {
      out->always_wire = true;
    }
  }
  // Must run before the List wrapping, while t is still the element type. A repeated message
  // passes by default because it is boxed; with nullable = false it is rejected.
  if (out->strict_elements && !(fd->is_repeated() && t.find("Box<") != std::string::npos)) {
    *error = "field " + fd->full_name() + ": strict_elements needs a list of optional records";
    return false;
  }
  if (fd->is_repeated()) {
    out->is_list = true;
    out->elem_type = t;
    t = "::trelvix::proto::List<" + t + ">";
  }
  out->cpp_type = t;
  return true;
}

namespace {

// Gathers the message's own getters first, then those of embedded messages by recursion. Fields
// that cannot be modelled are skipped and their error dropped.
void Collect(const pb::Descriptor* d, std::vector<Accessor>* out) {
  std::set<std::string> own;
  std::vector<Accessor> result;
  for (int i = 0; i < d->field_count(); ++i) {
    FieldModel fm;
    std::string err;
    if (!BuildField(d->field(i), &fm, &err)) continue;
    if (fm.embed) continue;
    // Plain numbers, bools and text get a const getter only; the other kinds also get one
    // returning a mutable reference.
    bool mut = fm.is_list || fm.is_map || fm.nullable || fm.value_kind == "bytes" ||
               fm.value_kind == "raw" || fm.value_kind == "message" ||
               fm.value_kind == "platform";
    // An empty path marks an own field. The generator cuts off the three letters of "Get" to find
    // the field again, so the prefix must stay that long.
    result.push_back({"Get" + fm.go_name, "", mut});
    own.insert("Get" + fm.go_name);
  }
  // Promoted from embedded records: a name offered by two records at the same depth is
  // ambiguous and promoted from neither. A message with bases of its own takes the
  // borrowed operations from them instead.
  std::map<std::string, std::vector<Accessor>> promoted;
  if (d->options().ExtensionSize(trelvix::cpp_base) > 0) {
    *out = std::move(result);
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    FieldModel fm;
    std::string err;
    if (!BuildField(d->field(i), &fm, &err) || !fm.embed || fm.value_kind != "message") continue;
    std::vector<Accessor> inner;
    Collect(d->field(i)->message_type(), &inner);
    for (auto& a : inner) {
      // The message's own getter hides a promoted one of the same name.
      if (own.count(a.name)) continue;
      // Paths grow outward and end in a dot, ready for the call. If Outer embeds Meta, which
      // embeds Base, then GetName from Base has path "Meta.Base." in Outer and prints as
      // Meta.Base.GetName().
      promoted[a.name].push_back({a.name, fm.go_name + "." + a.path, a.mutable_ref});
    }
  }
  // The map iterates by name, so promoted getters come out in a stable, sorted order after the own
  // ones.
  for (auto& [name, list] : promoted) {
    if (list.size() == 1) result.push_back(list[0]);
  }
  *out = std::move(result);
}

}  // namespace

std::vector<Accessor> Accessors(const pb::Descriptor* d) {
  std::vector<Accessor> out;
  Collect(d, &out);
  return out;
}

}  // namespace trelvix::protogen
