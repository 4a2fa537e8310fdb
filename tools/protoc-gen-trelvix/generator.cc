#include "generator.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "model.h"
#include "trelvix/options.pb.h"

namespace trelvix::protogen {

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::string Flags(const FieldModel& f) {
  std::vector<std::string> v;
  if (f.embed) v.push_back("p::kEmbed");
  if (f.inline_json) v.push_back("p::kInline");
  if (f.omitempty) v.push_back("p::kOmitEmpty");
  if (f.always_wire) v.push_back("p::kAlwaysWire");
  if (f.same_file) v.push_back("p::kSameFile");
  if (f.json == "-") v.push_back("p::kNoJSON");
  if (f.secret) v.push_back("p::kSecret");
  if (f.strict_elements) v.push_back("p::kStrictElements");
  if (v.empty()) return "0";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " | " : "") + v[i];
  return out;
}

// Messages of the file that `d` holds: by value (`hard`, must be complete first) or in a
// box, list or map (`soft`). A soft holder still needs the type complete before the holder's
// implicit members are defined, and clang defines a virtual destructor where the class ends.
void Holds(const pb::Descriptor* d, std::set<const pb::Descriptor*>* hard,
           std::set<const pb::Descriptor*>* soft) {
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    FieldModel fm;
    std::string err;
    if (!BuildField(fd, &fm, &err) || fm.value_kind != "message") continue;
    const pb::Descriptor* t = fd->message_type();
    if (fd->is_map()) t = t->map_value()->message_type();
    if (t == nullptr || t == d || t->file() != d->file()) continue;
    (fm.nullable || fm.is_list || fm.is_map ? soft : hard)->insert(t);
  }
}

// Messages in file order, except that each comes after the messages it holds. Records held
// by value cannot form a cycle; a cycle through boxes or lists is broken inside the cycle
// only (Box and List instantiate their destructors where they are used, not where declared).
bool Ordered(const pb::FileDescriptor* file, std::vector<const pb::Descriptor*>* out,
             std::string* error) {
  const int n = file->message_type_count();
  std::map<const pb::Descriptor*, int> at;
  for (int i = 0; i < n; ++i) at[file->message_type(i)] = i;
  std::vector<std::set<const pb::Descriptor*>> hard(n), soft(n);
  for (int i = 0; i < n; ++i) Holds(file->message_type(i), &hard[i], &soft[i]);
  // reach[i]: the messages that i holds, directly or through others.
  std::vector<std::set<const pb::Descriptor*>> reach(n);
  for (int i = 0; i < n; ++i) {
    std::vector<const pb::Descriptor*> todo(hard[i].begin(), hard[i].end());
    todo.insert(todo.end(), soft[i].begin(), soft[i].end());
    while (!todo.empty()) {
      const pb::Descriptor* t = todo.back();
      todo.pop_back();
      if (!reach[i].insert(t).second) continue;
      const int j = at[t];
      todo.insert(todo.end(), hard[j].begin(), hard[j].end());
      todo.insert(todo.end(), soft[j].begin(), soft[j].end());
    }
  }
  std::set<const pb::Descriptor*> done;
  auto ready = [&](int i, bool in_cycle_ok) {
    auto ok = [&](const pb::Descriptor* t) {
      return done.count(t) > 0 || (in_cycle_ok && reach[at[t]].count(file->message_type(i)) > 0);
    };
    return std::all_of(hard[i].begin(), hard[i].end(),
                       [&](auto* t) { return done.count(t) > 0; }) &&
           std::all_of(soft[i].begin(), soft[i].end(), ok);
  };
  while (static_cast<int>(out->size()) < n) {
    int pick = -1;
    for (int pass = 0; pass < 2 && pick < 0; ++pass) {
      for (int i = 0; i < n && pick < 0; ++i) {
        if (!done.count(file->message_type(i)) && ready(i, pass == 1)) pick = i;
      }
    }
    if (pick < 0) {
      for (int i = 0; i < n; ++i) {
        if (!done.count(file->message_type(i))) {
          *error = file->message_type(i)->full_name() +
                   ": records held by value form a cycle; make one of them nullable";
          break;
        }
      }
      return false;
    }
    done.insert(file->message_type(pick));
    out->push_back(file->message_type(pick));
  }
  return true;
}

// A message whose extra base makes it a runtime object (polymorphic, never an aggregate).
bool IsRuntimeKind(const pb::Descriptor* d) {
  const auto& mo = d->options();
  for (int i = 0; i < mo.ExtensionSize(trelvix::cpp_base); ++i) {
    const std::string& b = mo.GetExtension(trelvix::cpp_base, i);
    if (b.find("ObjectImpl<") != std::string::npos || b.find("KindImpl<") != std::string::npos)
      return true;
  }
  return false;
}

void EmitStruct(const pb::Descriptor* d, const std::vector<FieldModel>& fields,
                std::ostringstream& h) {
  const auto& mo = d->options();
  const int bases = mo.ExtensionSize(trelvix::cpp_base);
  h << "struct " << d->name() << " : ::trelvix::proto::Message<" << d->name() << ">";
  for (int i = 0; i < bases; ++i) h << ", public " << mo.GetExtension(trelvix::cpp_base, i);
  h << " {\n";
  for (const auto& f : fields) {
    h << "  " << f.cpp_type << " " << f.go_name;
    if (f.cpp_type == "bool")
      h << " = false";
    else if (f.cpp_type.rfind("std::int", 0) == 0 || f.cpp_type.rfind("std::uint", 0) == 0)
      h << " = 0";
    h << ";\n";
  }
  h << "\n";
  std::map<std::string, const FieldModel*> by_name;
  for (const auto& f : fields) by_name[f.go_name] = &f;
  for (const auto& a : Accessors(d)) {
    if (a.path.empty()) {
      const FieldModel& f = *by_name[a.name.substr(3)];
      bool scalar = f.cpp_type == "bool" || f.cpp_type.rfind("std::int", 0) == 0 ||
                    f.cpp_type.rfind("std::uint", 0) == 0;
      if (scalar) {
        h << "  " << f.cpp_type << " " << a.name << "() const { return " << f.go_name << "; }\n";
      } else {
        h << "  const " << f.cpp_type << "& " << a.name << "() const { return " << f.go_name
          << "; }\n";
        if (a.mutable_ref) {
          h << "  " << f.cpp_type << "& " << a.name << "() { return " << f.go_name << "; }\n";
        }
      }
    } else {
      h << "  decltype(auto) " << a.name << "() const { return " << a.path << a.name << "(); }\n";
      if (a.mutable_ref) {
        h << "  decltype(auto) " << a.name << "() { return " << a.path << a.name << "(); }\n";
      }
    }
  }
  // Declared here, defined in the message's own unit (EmitEquality): the memberwise
  // comparison of a large record is costly to compile in every unit that compares.
  h << "\n  friend bool operator==(const " << CppMessageName(d) << "&, const " << CppMessageName(d)
    << "&);\n";
  if (IsRuntimeKind(d)) {
    // The destructor, defined in the message's own unit, is the key function: the vtable,
    // and with it every virtual member of the object bases, is emitted there alone.
    const std::string& n = d->name();
    h << "\n  " << n << "() = default;\n  " << n << "(const " << n << "&) = default;\n  " << n
      << "(" << n << "&&) = default;\n  " << n << "& operator=(const " << n << "&) = default;\n  "
      << n << "& operator=(" << n << "&&) = default;\n  ~" << n << "();\n";
  }
  h << "};\n\n";
}

// Qualified: a member may bear the message's own name.
void EmitEquality(const pb::Descriptor* d, const std::vector<FieldModel>& fields,
                  std::ostringstream& c) {
  const std::string m = CppMessageName(d);
  if (d->options().ExtensionSize(trelvix::cpp_base) == 0) {
    c << "bool operator==(const " << m << "&, const " << m << "&) = default;\n";
    return;
  }
  // The extra bases hold no data and need not be comparable: compare the members.
  c << "bool operator==(const " << m << "& a, const " << m << "& b) {\n  return true";
  for (const auto& f : fields) c << " && a." << f.go_name << " == b." << f.go_name;
  c << ";\n}\n";
}

void EmitDescribe(const pb::Descriptor* d, int index, const std::vector<FieldModel>& fields,
                  const std::string& stem, std::ostringstream& h) {
  h << "constexpr auto TrelvixDescribe(const " << d->name() << "*) {\n"
    << "  namespace p = ::trelvix::proto;\n"
    << "  return p::MakeMessage<" << d->name() << ">(" << Quote(d->name()) << ", "
    << Quote(d->full_name()) << ", &kFile" << stem << ", " << index;
  for (const auto& f : fields) {
    h << ",\n      p::Field<&" << d->name() << "::" << f.go_name << ">{" << f.fd->number() << ", "
      << Quote(f.go_name) << ", " << Quote(f.json == "-" ? "" : f.json) << ", " << Flags(f) << ", "
      << Quote(f.type_name) << ", " << Quote(f.qualified) << "}";
  }
  h << ");\n}\n\n";
}

std::string Bytes(const std::string& s) {
  std::ostringstream o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 16 == 0) o << "\n    ";
    o << "0x" << std::hex << static_cast<int>(static_cast<unsigned char>(s[i])) << ",";
  }
  return o.str();
}

void Write(pb::compiler::GeneratorContext* ctx, const std::string& name, const std::string& s) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(ctx->Open(name));
  pb::io::Printer p(out.get(), '\x01');
  p.WriteRaw(s.data(), static_cast<int>(s.size()));
}

}  // namespace

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  const std::string ns = Namespace(file);
  const std::string stem = FileStem(file);
  std::map<const pb::Descriptor*, std::vector<FieldModel>> models;
  std::set<std::string> includes;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->nested_type_count(); ++j) {
      if (!d->nested_type(j)->options().map_entry()) {
        *error = d->full_name() + ": nested messages are not supported; declare them at top level";
        return false;
      }
    }
    if (d->oneof_decl_count() > 0) {
      *error = d->full_name() + ": oneof is not supported";
      return false;
    }
    auto& v = models[d];
    for (int j = 0; j < d->field_count(); ++j) {
      FieldModel fm;
      if (!BuildField(d->field(j), &fm, error)) return false;
      if (!fm.include.empty()) includes.insert(fm.include);
      v.push_back(std::move(fm));
    }
  }

  std::ostringstream h;
  h << "// Generated by protoc-gen-trelvix from " << file->name() << ". Do not edit.\n"
    << "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <span>\n"
    << "#include <string>\n\n#include \"platform/message/declare.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (!IsOptionsFile(file->dependency(i)))
      h << "#include \"" << HeaderPath(file->dependency(i)) << "\"\n";
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto& mo = file->message_type(i)->options();
    for (int j = 0; j < mo.ExtensionSize(trelvix::cpp_base_include); ++j)
      includes.insert(mo.GetExtension(trelvix::cpp_base_include, j));
  }
  for (const auto& inc : includes) h << "#include \"" << inc << "\"\n";
  h << "\nnamespace " << ns << " {\n\n";
  for (int i = 0; i < file->message_type_count(); ++i)
    h << "struct " << file->message_type(i)->name() << ";\n";
  h << "\n// Decoding error values of " << BaseName(file->name()) << ".\n"
    << "const ::trelvix::proto::FileErrors& Errors" << stem << "();\n"
    << "inline const ::trelvix::Error& ErrNegativeLength" << stem << "() { return Errors" << stem
    << "().ErrNegativeLength; }\n"
    << "inline const ::trelvix::Error& ErrIntegerOverflow" << stem << "() { return Errors" << stem
    << "().ErrIntegerOverflow; }\n"
    << "inline const ::trelvix::Error& ErrUnexpectedGroupEnd" << stem << "() { return Errors"
    << stem << "().ErrUnexpectedGroupEnd; }\n"
    << "// Length of the field that starts at data[0], tag included.\n"
    << "::trelvix::Result<std::int64_t> skip" << stem << "(std::span<const std::uint8_t> data);\n"
    << "// The gzip-compressed FileDescriptorProto registered for the file.\n"
    << "std::span<const std::uint8_t> FileDescriptor" << stem << "();\n"
    << "// Registers the file's messages, map entries and descriptor, in that order.\n"
    << "void Register" << stem << "Proto();\n"
    << "inline constexpr ::trelvix::proto::FileDef kFile" << stem << "{"
    << Quote(BaseName(file->name())) << ", &Errors" << stem << ", &FileDescriptor" << stem
    << "};\n\n";

  std::map<const pb::Descriptor*, int> index;
  for (int i = 0; i < file->message_type_count(); ++i) index[file->message_type(i)] = i;
  std::vector<const pb::Descriptor*> ordered;
  if (!Ordered(file, &ordered, error)) return false;
  // The field tables go to <file>.pb.def.h: deducing their types instantiates every field's
  // template, which most units including the header never need. The header declares only
  // the marker that makes each struct a message of ours (proto::OwnMessage).
  std::ostringstream t;
  t << "// Generated by protoc-gen-trelvix from " << file->name() << ". Do not edit.\n"
    << "// The field tables of the messages, for the units that run the engines over them.\n"
    << "#pragma once\n\n#include \"" << HeaderPath(file) << "\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (!IsOptionsFile(file->dependency(i)))
      t << "#include \"" << DefHeaderPath(file->dependency(i)) << "\"\n";
  }
  t << "\nnamespace " << ns << " {\n\n";
  for (const pb::Descriptor* d : ordered) {
    EmitStruct(d, models[d], h);
    h << "void TrelvixMessage(const " << d->name() << "*);\n\n";
    EmitDescribe(d, index[d], models[d], stem, t);
  }
  h << "}  // namespace " << ns << "\n\n";
  t << "}  // namespace " << ns << "\n";
  // The engines run for these messages in this file's .pb.cc only.
  for (int i = 0; i < file->message_type_count(); ++i) {
    h << "TRELVIX_DECLARE_MESSAGE(::" << ns << "::" << file->message_type(i)->name() << ");\n";
  }

  std::ostringstream c;
  c << "// Generated by protoc-gen-trelvix from " << file->name() << ". Do not edit.\n"
    << "#include \"" << DefHeaderPath(file) << "\"\n\n"
    << "#include \"platform/message/message_impl.h\"\n\n"
    << "namespace " << ns << " {\n\nnamespace {\nconstexpr std::uint8_t kDescriptor[] = {"
    << Bytes(RegisteredDescriptor(file)) << "\n};\n}  // namespace\n\n"
    << "const ::trelvix::proto::FileErrors& Errors" << stem << "() {\n"
    << "  static const ::trelvix::proto::FileErrors errors = "
       "::trelvix::proto::FileErrors::Make();\n"
    << "  return errors;\n}\n\n"
    << "::trelvix::Result<std::int64_t> skip" << stem << "(std::span<const std::uint8_t> data) {\n"
    << "  return ::trelvix::proto::Skip(data, Errors" << stem << "());\n}\n\n"
    << "std::span<const std::uint8_t> FileDescriptor" << stem << "() { return kDescriptor; }\n\n"
    << "void Register" << stem << "Proto() {\n"
    << "  auto& r = ::trelvix::proto::GlobalRegistry();\n";
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    c << "  r.RegisterType(" << Quote(d->full_name()) << ", ::trelvix::proto::MessageTypeOf<"
      << d->name() << ">());\n";
    std::vector<std::pair<std::string, const FieldModel*>> maps;
    for (const auto& f : models[d]) {
      if (f.is_map) maps.push_back({f.fd->message_type()->full_name(), &f});
    }
    std::sort(maps.begin(), maps.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, f] : maps) {
      c << "  r.RegisterMapType(" << Quote(name) << ", ::trelvix::proto::MapTypeOf<" << f->cpp_type
        << ">());\n";
    }
  }
  c << "  r.RegisterFile(" << Quote(BaseName(file->name())) << ", FileDescriptor" << stem
    << "());\n}\n\n}  // namespace " << ns << "\n\n";

  // The engines' instances of a large file take long to compile: "parts=N" spreads them over
  // N units (<file>.pb.cc, <file>.pb.1.cc, ...), messages in file order, split by field
  // count. A message reaches the others through their entry points only.
  int parts = 1;
  if (parameter.rfind("parts=", 0) == 0) parts = std::max(1, std::atoi(parameter.c_str() + 6));
  std::vector<int> part_of(file->message_type_count(), 0);
  {
    int total = 0;
    for (int i = 0; i < file->message_type_count(); ++i)
      total += 1 + file->message_type(i)->field_count();
    int seen = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
      part_of[i] = std::min(parts - 1, seen * parts / std::max(total, 1));
      seen += 1 + file->message_type(i)->field_count();
    }
  }
  std::string base = file->name().substr(0, file->name().rfind('.'));
  Write(context, base + ".pb.h", h.str());
  Write(context, base + ".pb.def.h", t.str());
  for (int part = 0; part < parts; ++part) {
    std::ostringstream u;
    if (part > 0) {
      u << "// Generated by protoc-gen-trelvix from " << file->name() << ". Do not edit.\n"
        << "#include \"" << DefHeaderPath(file) << "\"\n\n"
        << "#include \"platform/message/message_impl.h\"\n\n";
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (part_of[i] != part) continue;
      u << "TRELVIX_DEFINE_MESSAGE(::" << ns << "::" << file->message_type(i)->name() << ");\n";
    }
    u << "\nnamespace " << ns << " {\n\n";
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (part_of[i] != part) continue;
      EmitEquality(file->message_type(i), models[file->message_type(i)], u);
      if (IsRuntimeKind(file->message_type(i))) {
        const std::string& n = file->message_type(i)->name();
        u << n << "::~" << n << "() = default;\n";
      }
    }
    u << "\n}  // namespace " << ns << "\n";
    if (part == 0) {
      c << u.str();
      Write(context, base + ".pb.cc", c.str());
    } else {
      Write(context, base + ".pb." + std::to_string(part) + ".cc", u.str());
    }
  }
  return true;
}

}  // namespace trelvix::protogen
