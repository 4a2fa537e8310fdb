#include "controllers/orvel/divoz_reconciler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "apis/orvel/v1/divoz.pb.def.h"
#include "apis/orvel/v1/register.h"
#include "controllers/orvel/divoz_codec.h"
#include "controllers/orvel/node_document.h"
#include "platform/base/duration.h"
#include "platform/kube/runtime/api.h"

namespace trelvix::controllers::orvel {
namespace {

using apis::orvel::v1::Divoz;

bool IsBeingDeleted(const Divoz& d) {
  auto ts = d.GetDeletionTimestamp();
  return ts.has_value() && !ts->IsZero();
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The document names the object's nodes give, whether or not a pass wrote them.
std::vector<std::string> NodeFileNames(const Divoz& d) {
  std::vector<std::string> names;
  for (const auto& cluster : d.GetInstance().GetClusters()) {
    if (!cluster) continue;
    for (const auto& node : cluster->GetNodes()) {
      if (node && CheckFQDN(node->GetFQDN())) names.push_back(node->GetFQDN() + ".yaml");
    }
  }
  return names;
}

}  // namespace

// An object's directories, each reached from its parent's descriptor.
struct ObjectDirs {
  std::shared_ptr<const Dir> instances;  // <DataDir>/instances
  Dir ns;                                // <DataDir>/instances/<namespace>
  Dir instance;                          // <DataDir>/instances/<namespace>/<name>
  std::shared_ptr<const Dir> nodes;      // <DataDir>/nodes
};

namespace {

// Opens dirs.ns and dirs.instance below `instances`; without `create` a missing level leaves
// itself and those below it not open.
Status OpenInstanceDirs(const Dir& instances, const std::string& ns, const std::string& name,
                        bool create, ObjectDirs& dirs) {
  auto below = [create](const Dir& parent, const std::string& entry) -> Result<Dir> {
    if (!parent.is_open()) return Dir(-1, parent.PathOf(entry));
    return OpenOwnDir(parent, entry, create);
  };
  auto ns_dir = below(instances, ns);
  if (!ns_dir) return std::unexpected(ns_dir.error());
  auto instance = below(*ns_dir, name);
  if (!instance) return std::unexpected(instance.error());
  dirs.ns = std::move(*ns_dir);
  dirs.instance = std::move(*instance);
  return {};
}

// The directory `name` below `parent`: `kept` while the name still leads to it, else opened
// as OpenOwnDir opens it and kept when it is there.
Result<std::shared_ptr<const Dir>> KeptDir(const Dir& parent, std::string_view name, bool create,
                                           std::shared_ptr<const Dir>& kept) {
  if (kept && kept->IsEntryOf(parent, name)) return kept;
  auto opened = OpenOwnDir(parent, name, create);
  if (!opened) return std::unexpected(opened.error());
  auto dir = std::make_shared<const Dir>(std::move(*opened));
  if (dir->is_open()) {
    kept = dir;
  } else {
    kept.reset();
  }
  return dir;
}

}  // namespace

std::string DivozReconciler::Finalizer() const {
  return fmt::format("{}/{}", apis::orvel::v1::kGroupName, ControllerName);
}

namespace {

// What to do about another user's entry, or a link, at instances or nodes of `data`.
Error SharedDirRefused(const Error& err, const Dir& data, std::string_view sub) {
  return Error::Wrap(
      fmt::format("{}: {}, or use another data directory", err.What(), RemovalStep(data, sub)),
      err);
}

// The data directory's path as its causes name it: a relative one below the working directory
// (as given where that cannot be told).
std::string AbsoluteCleanPath(const std::string& path) {
  return CleanPath(AbsolutePath(path).value_or(path));
}

// A failure of the start with what to do about it, where it is not said yet; `data` is the
// data directory when it was opened.
Error AtStart(const Error& err, const std::string& data_dir, const Dir* data) {
  const int code = SystemErrorOf(err);
  if (code != EACCES && code != EPERM && code != EROFS) return err;
  const std::string path = AbsoluteCleanPath(CleanPath(data_dir + "/"));
  // A volume is there, and this user may not write it: another volume, not one more.
  if (code != EROFS && data != nullptr && path != "/" && IsMountRoot(*data)) {
    return Error::Wrap(
        fmt::format("{}: the volume mounted at {} is not writable by uid {}, gid {}, as which "
                    "this controller runs: mount one there that they can write (an emptyDir, or "
                    "a volume with fsGroup: {} in the pod's securityContext), or give "
                    "--output-data-dir (OUTPUT_DATA_DIR) a directory that they can write",
                    err.What(), path, ::geteuid(), ::getegid(), ::getegid()),
        err);
  }
  std::string step = "give --output-data-dir (OUTPUT_DATA_DIR) a directory that you can write";
  if (path == "/") {
    // No one mounts a volume at /.
    if (data_dir.empty()) step += " (given empty, it is /)";
  } else {
    step += ", or, in the image, mount a volume at " + path;
  }
  return Error::Wrap(fmt::format("{}: {}", err.What(), step), err);
}

}  // namespace

Result<std::shared_ptr<const Dir>> DivozReconciler::DataDirectory() {
  std::lock_guard lock(data_dir_mu_);
  auto fail = [this](const Error& err,
                     const Dir* data = nullptr) -> Result<std::shared_ptr<const Dir>> {
    return std::unexpected(Error::Context("unable to create data dir", AtStart(err, DataDir, data)));
  };
  auto dir = DataDirectoryLocked();
  if (!dir) return fail(dir.error());
  for (auto [sub, kept] :
       {std::pair{"instances", &instances_dir_}, std::pair{"nodes", &nodes_dir_}}) {
    auto made = KeptDir(**dir, sub, /*create=*/true, *kept);
    if (!made) {
      return fail(IsRefusal(made.error()) ? SharedDirRefused(made.error(), **dir, sub)
                                          : made.error(),
                  dir->get());
    }
  }
  // What an earlier run left leading nowhere (stopped before it looked, or instances made
  // anew while it was stopped) goes before any pass; a failure is the first pass's to say,
  // which looks again.
  static_cast<void>(RemoveLinksIntoNothing(instances_dir_, nodes_dir_));
  return dir;
}

Result<std::shared_ptr<const Dir>> DivozReconciler::DataDirectoryLocked() {
  if (data_dir_ && data_dir_->PathLeadsHere()) return data_dir_;
  // Removed, or another directory put at the path: what the path leads to now is judged, and
  // nothing is written in the directory that was there (wherever it went) nor in the new one
  // until it is accepted.
  data_dir_.reset();
  instances_dir_.reset();
  nodes_dir_.reset();
  // An empty DataDir is the root directory, as the paths joined from it are.
  auto dir = OpenDataDir(CleanPath(DataDir + "/"));
  if (!dir) return std::unexpected(dir.error());
  auto data = std::make_shared<const Dir>(std::move(*dir));
  if (data_dir_opened_) {
    Log.WithField("path", data->path())
        .Warning("the data directory was removed or replaced: it is used again as its path leads");
  }
  // Not the last word while what is below it is refused: that is said again at once.
  refusal_said_.reset();
  data_dir_opened_ = true;
  data_dir_ = std::move(data);
  return data_dir_;
}

Error DivozReconciler::DataDirRefused(const Error& cause, const std::string& path) {
  // Every pass meets the same refusal: said once a period, not once a pass, and every object
  // waits without a back-off that would keep it away once the path is put right.
  const std::chrono::nanoseconds period =
      Requeue > std::chrono::nanoseconds::zero() ? Requeue : std::chrono::minutes(1);
  const kube::runtime::TimePoint now = Time ? Time->Now() : std::chrono::steady_clock::now();
  // A refusal of another path, or for another cause, is said when it is found.
  const bool same =
      refusal_said_ && refusal_said_->path == path && refusal_said_->cause == cause.What();
  if (!same || now - refusal_said_->at >= period) {
    refusal_said_ = RefusalSaid{path, cause.What(), now};
    Log.WithField("path", path)
        .WithError(cause)
        .Error(fmt::format("the data directory is refused: nothing is written or removed until "
                           "its path is put right, which is looked at every {} and at each "
                           "change of an object",
                           FormatDuration(period)));
  }
  return kube::runtime::ConditionError(Error::Context("unable to create data dir", cause), period);
}

Result<std::shared_ptr<ObjectDirs>> DivozReconciler::ObjectDirectories(const std::string& ns,
                                                                       const std::string& name,
                                                                       bool create) {
  if (auto st = CheckPathElement("namespace", ns); !st) return std::unexpected(st.error());
  if (auto st = CheckPathElement("name", name); !st) return std::unexpected(st.error());
  std::lock_guard lock(data_dir_mu_);
  auto dirs = std::make_shared<ObjectDirs>();
  auto fail = [create](const Error& err) -> Result<std::shared_ptr<ObjectDirs>> {
    if (!create) return std::unexpected(err);
    return std::unexpected(Error::Context("unable to create instance dir", err));
  };
  auto data = DataDirectoryLocked();
  if (!data) {
    if (IsRefusal(data.error())) {
      return std::unexpected(DataDirRefused(data.error(), CleanPath(DataDir + "/")));
    }
    if (create) return fail(data.error());
    // Gone, and not made again (a directory above that this user cannot write): nothing of
    // the object's is left at the path to remove.
    const std::string path = CleanPath(DataDir + "/");
    struct stat at{};
    if (::stat(path.c_str(), &at) == 0 || errno != ENOENT) {
      return std::unexpected(Error::Context("unable to create data dir", data.error()));
    }
    dirs->instances = std::make_shared<const Dir>(-1, CleanPath(path + "/instances"));
    dirs->nodes = std::make_shared<const Dir>(-1, CleanPath(path + "/nodes"));
    if (auto st = OpenInstanceDirs(*dirs->instances, ns, name, /*create=*/false, *dirs); !st) {
      return std::unexpected(st.error());
    }
    return dirs;
  }
  // Both shared directories before the object's own are made: what refuses one of them is
  // every object's, a condition as a refused data directory is.
  for (auto [sub, kept, out] : {std::tuple{"instances", &instances_dir_, &dirs->instances},
                                std::tuple{"nodes", &nodes_dir_, &dirs->nodes}}) {
    auto shared = KeptDir(**data, sub, create, *kept);
    if (!shared) {
      if (!IsRefusal(shared.error())) return fail(shared.error());
      return std::unexpected(
          DataDirRefused(SharedDirRefused(shared.error(), **data, sub), (*data)->PathOf(sub)));
    }
    *out = std::move(*shared);
  }
  refusal_said_.reset();
  if (auto st = OpenInstanceDirs(*dirs->instances, ns, name, create, *dirs); !st) {
    return fail(st.error());
  }
  // Before anything of the object's is written or released.
  if (auto st = RemoveLinksIntoNothing(dirs->instances, dirs->nodes); !st) {
    return std::unexpected(st.error());
  }
  return dirs;
}

Status DivozReconciler::RemoveLinksIntoNothing(const std::shared_ptr<const Dir>& instances,
                                               const std::shared_ptr<const Dir>& nodes) {
  // One pointer comparison a pass: a kept directory is the same Dir while its name leads to
  // it. Missing both times, nothing can have been linked into it meanwhile.
  auto same = [](const std::shared_ptr<const Dir>& was, const std::shared_ptr<const Dir>& now) {
    return was && (was == now || (!was->is_open() && !now->is_open()));
  };
  if (same(swept_instances_, instances) && same(swept_nodes_, nodes)) return {};
  if (nodes->is_open()) {
    // The texts LinkTarget writes: relative to the nodes directory for a relative data
    // directory, else the document's path; the one for the same directory given the other
    // way by an earlier run too. A link that leads elsewhere is not ours.
    std::vector<std::string> prefixes = {"../instances/"};
    const std::string absolute = AbsoluteCleanPath(instances->path());
    if (IsAbsolute(absolute)) prefixes.push_back(absolute + "/");
    auto removed = RemoveLinksToNothing(*nodes, prefixes, *instances);
    if (!removed) {
      return std::unexpected(
          Error::Context("unable to remove links that lead nowhere", removed.error()));
    }
    for (const auto& name : *removed) {
      Log.WithField("path", nodes->PathOf(name)).Warning("removing orphaned file");
    }
  }
  swept_instances_ = instances;
  swept_nodes_ = nodes;
  return {};
}

std::string DivozReconciler::LinkTarget(const std::string& ns, const std::string& name,
                                        const std::string& path,
                                        const std::string& file_name) const {
  // A relative data directory would leave the link pointing below the nodes directory;
  // point it at the instances directory beside it instead.
  return IsAbsolute(path) ? path
                          : CleanPath(fmt::format("../instances/{}/{}/{}", ns, name, file_name));
}

Status DivozReconciler::RemoveLeftoverLinks(const log::Entry& log, const std::string& ns,
                                            const std::string& name, const ObjectDirs& dirs,
                                            const Divoz* object) {
  if (!dirs.nodes->is_open()) return {};
  const Dir& nodes = *dirs.nodes;
  std::lock_guard lock(leftovers_.mu);
  const std::string key = ns + "/" + name;  // both checked: neither holds a slash
  if (leftovers_.dir != dirs.nodes || leftovers_.passed.contains(key)) {
    auto names = ListTemporaryNames(nodes);
    if (!names) return std::unexpected(names.error());
    leftovers_.dir = dirs.nodes;
    leftovers_.names = std::move(*names);
    leftovers_.passed.clear();
  }
  leftovers_.passed.insert(key);
  if (leftovers_.names.empty()) return {};

  // Documents are written before their links: every link this object replaced has its
  // document among the entries, unless that was removed by hand.
  bool missing = false;
  auto entries = ListDir(dirs.instance, &missing);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> files =
      object != nullptr ? NodeFileNames(*object) : std::vector<std::string>{};
  files.insert(files.end(), entries->begin(), entries->end());
  auto& names = leftovers_.names;
  for (auto it = names.begin(); it != names.end();) {
    bool gone = false;
    for (const auto& file : files) {
      if (!IsTemporaryNameOf(*it, file)) continue;
      // Another object's temporary (a node of the same FQDN) points at its own document.
      auto removed =
          RemoveLinkTo(nodes, *it, LinkTarget(ns, name, dirs.instance.PathOf(file), file));
      if (!removed) return std::unexpected(removed.error());
      if (*removed == LinkRemoval::kOther) continue;
      // The names are listed once a round: one may have gone since, and says nothing then.
      if (*removed == LinkRemoval::kRemoved)
        log.WithField("path", nodes.PathOf(*it)).Warning("removing orphaned file");
      gone = true;
      break;
    }
    it = gone ? names.erase(it) : it + 1;
  }
  return {};
}

Status DivozReconciler::SetupWithManager(kube::runtime::Manager& manager) {
  if (auto dir = DataDirectory(); !dir) return std::unexpected(dir.error());
  if (auto st = manager.RegisterType<Divoz>(
          DivozResource(), DivozCodec(), "install it with kubectl apply -f deploy/crd-divoz.yaml");
      !st) {
    return st;
  }
  return manager.AddController<Divoz>("divoz", shared_from_this());
}

Result<kube::runtime::ReconcileResult> DivozReconciler::Reconcile(
    const kube::runtime::Request& request) {
  const auto& key = request.NamespacedName;
  Divoz divoz;
  Divoz before;
  divozStepData data{
      .log = Log.WithField("Divoz", key.String()), .divoz = &divoz, .divozBefore = &before};

  if (auto st = GetWithCopy(key.Namespace, key.Name, divoz, before); !st) {
    if (kube::runtime::IsNotFoundError(st.error())) return kube::runtime::ReconcileResult{};
    if (const auto* bad = kube::runtime::UndecodableOf(st.error())) return ReconcileUndecodable(data.log, bad->meta);
    return std::unexpected(Error::Context("unable to fetch object", st.error()));
  }
  data.log.Trace("reconcile started");

  using Step = Status (DivozReconciler::*)(divozStepData&);
  for (Step step : {&DivozReconciler::stepAddFinalizer, &DivozReconciler::stepUpsertFiles,
                    &DivozReconciler::stepDeleteFiles, &DivozReconciler::stepDeleteOrphanedFiles,
                    &DivozReconciler::stepRemoveFinalizer}) {
    if (auto st = (this->*step)(data); !st) {
      // A condition was said where it was found, as seldom as it is said.
      if (!kube::runtime::ConditionOf(st.error())) {
        data.log.WithError(st.error()).Error("step unsuccessful");
      }
      data.log.Trace("reconcile finished with error");
      return std::unexpected(st.error());
    }
  }
  // Refused nodes fail the pass only now: the other nodes have their files, and orphans are
  // removed, however long the bad name stays in the object.
  if (!data.refusedNodes.empty()) {
    Error err(fmt::format("{}", fmt::join(data.refusedNodes, "; ")));
    data.log.WithError(err).Error("step unsuccessful");
    data.log.Trace("reconcile finished with error");
    return std::unexpected(err);
  }
  data.log.Trace("reconcile finished successful");
  kube::runtime::ReconcileResult result;
  if (Requeue > std::chrono::nanoseconds::zero()) result.RequeueAfter = Requeue;
  return result;
}

Status DivozReconciler::stepAddFinalizer(divozStepData& data) {
  if (IsBeingDeleted(*data.divoz)) return {};
  kube::AddFinalizer(*data.divoz, Finalizer());
  return Update(*data.divoz, *data.divozBefore);
}

Status DivozReconciler::stepUpsertFiles(divozStepData& data) {
  if (IsBeingDeleted(*data.divoz)) return {};
  const std::string ns = data.divoz->GetNamespace();
  const std::string name = data.divoz->GetName();
  // Every directory is reached before anything is written: a refused one fails the pass
  // with nothing written or removed.
  auto opened = ObjectDirectories(ns, name, /*create=*/true);
  if (!opened) return std::unexpected(opened.error());
  data.dirs = std::move(*opened);
  const ObjectDirs& dirs = *data.dirs;
  if (auto st = RemoveLeftoverLinks(data.log, ns, name, dirs, data.divoz); !st) return st;

  const auto& instance = data.divoz->GetInstance();
  // A null list entry (JSON null) holds no node: passed over like a node without actual.
  for (const auto& cluster_box : instance.GetClusters()) {
    if (!cluster_box) continue;
    const auto& cluster = *cluster_box;
    ClusterDocuments documents(instance, cluster);
    for (const auto& node_box : cluster.GetNodes()) {
      if (!node_box || node_box->GetActual().empty()) continue;
      const auto& node = *node_box;
      const std::string fqdn = node.GetFQDN();
      // A name that cannot be a file of its own keeps only its own node from a file.
      if (auto st = CheckFQDN(fqdn); !st) {
        data.refusedNodes.push_back(st.error().What());
        continue;
      }
      auto doc = documents.Contents(node);
      if (!doc) return std::unexpected(doc.error());
      const std::string file_name = fqdn + ".yaml";
      std::string path = dirs.instance.PathOf(file_name);
      data.managedFiles.push_back(path);
      if (auto st = atomicWriteFile(dirs.instance, file_name, *doc); !st) return st;
      if (auto st = atomicSymlink(LinkTarget(ns, name, path, file_name), *dirs.nodes, file_name);
          !st)
        return st;
    }
  }
  return {};
}

Status DivozReconciler::stepDeleteFiles(divozStepData& data) {
  if (!IsBeingDeleted(*data.divoz)) return {};
  return DeleteInstanceFiles(data.log, data.divoz->GetNamespace(), data.divoz->GetName(),
                             data.divoz);
}

Status DivozReconciler::DeleteInstanceFiles(const log::Entry& log, const std::string& ns,
                                            const std::string& name, const Divoz* object) {
  // Every directory is reached before anything is removed.
  auto opened = ObjectDirectories(ns, name, /*create=*/false);
  if (!opened) return std::unexpected(opened.error());
  const ObjectDirs& dirs = **opened;
  // First, while the entries still tell which documents the object had.
  if (auto st = RemoveLeftoverLinks(log, ns, name, dirs, object); !st) return st;
  bool missing = false;
  auto entries = ListDir(dirs.instance, &missing);
  if (!entries) return std::unexpected(entries.error());
  if (missing) return {};
  if (dirs.nodes->is_open()) {
    for (const auto& entry : *entries) {
      if (auto st = RemoveEntry(*dirs.nodes, entry, /*allow_missing=*/true); !st) return st;
    }
  }
  return RemoveAll(dirs.ns, name);
}

Result<kube::runtime::ReconcileResult> DivozReconciler::ReconcileUndecodable(
    const log::Entry& log, const kube::runtime::ObjectMeta& meta) {
  // The informer reported the decoding error once for this version; a live object is left
  // as it is until an edit makes it readable again.
  auto fail = [&](const Error& err) -> Result<kube::runtime::ReconcileResult> {
    if (!kube::runtime::ConditionOf(err)) log.WithError(err).Error("step unsuccessful");
    return std::unexpected(err);
  };
  const std::string& ns = meta.key.Namespace;
  const std::string& name = meta.key.Name;
  if (meta.deletion_timestamp.empty()) {
    log.Trace("object does not decode, its files are kept");
    // Not the leftover temporaries of its links, which would otherwise wait for an edit.
    if (CheckPathElement("namespace", ns) && CheckPathElement("name", name)) {
      auto dirs = ObjectDirectories(ns, name, /*create=*/false);
      if (!dirs) return fail(dirs.error());
      if (auto st = RemoveLeftoverLinks(log, ns, name, **dirs, nullptr); !st) {
        return fail(st.error());
      }
    }
    return kube::runtime::ReconcileResult{};
  }
  if (auto st = DeleteInstanceFiles(log, ns, name, nullptr); !st) return fail(st.error());
  const std::string finalizer = Finalizer();
  std::vector<std::string> kept;
  for (const auto& f : meta.finalizers) {
    if (f != finalizer) kept.push_back(f);
  }
  if (kept.size() == meta.finalizers.size()) return kube::runtime::ReconcileResult{};
  log.WithField("resource", "Divoz " + meta.key.String()).Info("update resource");
  if (DryRun) return kube::runtime::ReconcileResult{};
  if (Client == nullptr) return fail(Error("no API client"));
  if (auto st = Client->SetFinalizers<Divoz>(meta, kept); !st) {
    return fail(Error::Context(fmt::format("unable to update Divoz \"{}\"", meta.key.String()), st.error()));
  }
  return kube::runtime::ReconcileResult{};
}

Status DivozReconciler::stepDeleteOrphanedFiles(divozStepData& data) {
  if (IsBeingDeleted(*data.divoz)) return {};
  if (!data.dirs) {
    auto opened =
        ObjectDirectories(data.divoz->GetNamespace(), data.divoz->GetName(), /*create=*/false);
    if (!opened) return std::unexpected(opened.error());
    data.dirs = std::move(*opened);
  }
  const ObjectDirs& dirs = *data.dirs;
  auto entries = ListDir(dirs.instance);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    std::string path = dirs.instance.PathOf(entry);
    if (std::find(data.managedFiles.begin(), data.managedFiles.end(), path) !=
        data.managedFiles.end())
      continue;
    data.log.WithField("path", path).Warning("removing orphaned file");
    if (dirs.nodes->is_open()) {
      if (auto st = RemoveEntry(*dirs.nodes, entry, /*allow_missing=*/true); !st) return st;
    }
    // Gone meanwhile (another writer, a rename) is removed all the same.
    if (auto st = RemoveEntry(dirs.instance, entry, /*allow_missing=*/true); !st) return st;
  }
  return {};
}

Status DivozReconciler::stepRemoveFinalizer(divozStepData& data) {
  if (!IsBeingDeleted(*data.divoz)) return {};
  kube::RemoveFinalizer(*data.divoz, Finalizer());
  return Update(*data.divoz, *data.divozBefore);
}

}  // namespace trelvix::controllers::orvel
