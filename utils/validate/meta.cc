/*
 * Checks definition metadata part by part, gathering failures in a Collector instead of stopping
 * at the first. Functions extend the path they receive so that a message names the exact field,
 * and the order of the Add calls is the order of the messages. Null list entries are read as empty
 * records, so a missing key or name in them is still reported.
 */
#include "utils/validate/meta.h"

#include <string>
#include <vector>

#include "utils/validate/errors.h"
#include "utils/validate/rules.h"
#include "utils/validate/values.h"

namespace trelvix::validate {

Status RuntimeDefinitionMeta(const sv1::RuntimeDefinitionMeta& meta, const Path& path,
                             bool partial) {
  Collector c;
  c.Add(DefinitionMeta(meta.DefinitionMeta, path, partial));
  c.Add(Limits(meta.Limits, path, partial));
  c.Add(PodSpec(meta.PodSpec, path, partial));
  return c.Result();
}

Status DefinitionMeta(const sv1::DefinitionMeta& meta, const Path& path, bool partial) {
  Collector c;
  c.Add(AssignedFlags(meta.Flags, path + "flags[]", partial));
  // Lives across the whole loop, because Unique compares each name with those recorded by earlier
  // calls.
  std::vector<std::string> seen;
  const Path settings = path + "settings[]";
  for (std::size_t i = 0; i < meta.Settings.size(); ++i) {
    const auto& s = meta.Settings[i].OrEmpty();
    const Path entry = LocalPath(settings, i);
    c.Add(Unique(entry + "name", seen, s.Name));
    c.Add(ServiceSetting(s, entry, partial));
  }
  return c.Result();
}

Status ServiceSetting(const sv1::SettingDefinition& setting, const Path& path, bool partial) {
  Collector c;
  c.Add(InPath(path + "name", setting.Name, Required{}));
  const Path from = path + "from[]";
  for (std::size_t i = 0; i < setting.From.size(); ++i) {
    c.Add(InPath(LocalPath(from, i), setting.From[i], InSettingFrom()));
  }
  // This runs once per setting, so the completeness messages of setting 0 come before the
  // structural ones of setting 1. Flags differs: it finishes one pass over the list before it
  // starts the other.
  if (!partial) {
    c.Add(InPath(path + "from", setting.From, Required{}));
    c.Add(InPath(path + "schema", setting.Schema, Required{}));
  }
  return c.Result();
}

// A pod template is a record, so this never fails; the rule is kept so the rule list stays
// complete.
Status PodSpec(const proto::Box<kube::core::v1::PodSpec>& spec, const Path& path,
               bool /*partial*/) {
  return InPath(path + "podspec", spec, NilOrNotEmpty{});
}

// Quantities are records: these checks pass whether a quantity is absent or present.
Status Limits(const proto::Box<sv1::Limits>& limits, const Path& path, bool /*partial*/) {
  const auto& l = limits.OrEmpty();
  Collector c;
  c.Add(InPath(path + "cpu", l.CPU, NilOrNotEmpty{}));
  c.Add(InPath(path + "ram", l.RAM, NilOrNotEmpty{}));
  c.Add(InPath(path + "rootfs", l.RootFS, NilOrNotEmpty{}));
  return c.Result();
}

Status AssignedFlags(const proto::List<proto::Box<sv1::AssignedFlag>>& flags, const Path& path,
                     bool partial) {
  Collector c;
  // Points into the entries of flags, which must outlive the call to Flags. A null entry keeps its
  // slot, so index i names the same element in both functions.
  std::vector<const sv1::Flag*> embedded;
  embedded.reserve(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const auto& f = flags[i];
    if (f) c.Add(InPath(LocalPath(path, i) + "to", f->To, InFlagTo()));
    embedded.push_back(f ? &f->Flag : nullptr);
  }
  c.Add(Flags(embedded, path, partial));
  return c.Result();
}

Status Flags(const std::vector<const sv1::Flag*>& flags, const Path& path, bool partial) {
  // Null entries are read as this shared empty flag; being static, it outlives the references that
  // at returns.
  static const sv1::Flag kNull;
  auto at = [&](std::size_t i) -> const sv1::Flag& { return flags[i] ? *flags[i] : kNull; };
  Collector c;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const auto& f = at(i);
    const Path entry = LocalPath(path, i);
    // Uniqueness goes first, so a second empty key gives two messages: already defined, then
    // blank.
    c.Add(Unique(entry + "key", seen, f.Key));
    c.Add(InPath(entry + "key", f.Key, Required{}));
    c.Add(InPath(entry + "from", f.From, InFlagFrom()));
  }
  if (!partial) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
      const auto& f = at(i);
      const Path entry = LocalPath(path, i);
      c.Add(InPath(entry + "from", f.From, Required{}));
      // Only a from of "value" demands a value. With "env" none is needed, and a blank from yields
      // just its own message.
      c.Add(InPath(entry + "value", f.Value, RequiredWhen{f.From == "value"}));
    }
  }
  return c.Result();
}

Status KeyValues(const proto::List<proto::Box<sv1::KeyValue>>& list, const Path& path,
                 bool partial) {
  Collector c;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& kv = list[i].OrEmpty();
    const Path entry = LocalPath(path, i);
    c.Add(Unique(entry + "key", seen, kv.Key));
    c.Add(InPath(entry + "key", kv.Key, Required{}));
  }
  if (!partial) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // An explicit JSON null counts as a value; one that is left out is blank.
      c.Add(InPath(LocalPath(path, i) + "value", list[i].OrEmpty().Value, Required{}));
    }
  }
  return c.Result();
}

}  // namespace trelvix::validate
