#pragma once

// The Divoz file reconciler: brings the data directory and the object's finalizer list in
// line with each Divoz object, one node document per node.
//
//   <DataDir>/instances/<namespace>/<name>/<fqdn>.yaml   the node documents (0666 less umask)
//   <DataDir>/nodes/<fqdn>.yaml                          links to them, shared by all objects
//
// Namespace, name and FQDN come from outside: a value that would leave its directory is
// refused with an error before any path built from it is listed, written or removed. A
// refused FQDN (or one too long for a file name) fails the pass with an error naming it,
// once the object's other nodes have their files and the orphans are removed.
//
// The data directory is found by its path, judged as OpenDataDir judges it, at the start and
// again by a pass that finds the path no longer leading to the directory open (removed, or
// another put in its place); the directories below it are reached from its descriptor and
// must be this process's user's own. A link or another user's directory where one of them
// belongs is refused before anything is written or removed: at an object's own directories
// it fails that object's pass; at instances or nodes it fails the start, and later it is a
// condition of the controller (reconciler.h), as a data directory that the judgement refuses
// is, said once a requeue period (a minute without one) while it lasts. A deletion whose data
// directory is not at its path, nor can be made again there, has nothing to remove.
//
// An object's links are found through the entries of its instance directory. Once instances
// is made anew, the documents that went with the old one are listed nowhere: so at the start,
// and at the first pass that finds instances (or nodes) missing or not the directory kept
// open, the links of the nodes directory that lead into instances and to nothing are removed
// before that pass writes or releases anything. Other links there are left alone.
//
// A process stopped in the middle of a replacement can leave a temporary name: one of a
// document is an orphan of the instance directory; one of a link, in the nodes directory,
// is removed by the object's next pass or its deletion, when it points at the object's
// document.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apis/orvel/v1/divoz.pb.h"
#include "controllers/orvel/files.h"
#include "controllers/service/common_reconciler.h"
#include "platform/base/error.h"
#include "platform/kube/runtime/clock.h"
#include "platform/kube/runtime/manager.h"
#include "platform/kube/runtime/store.h"
#include "platform/kube/runtime/reconciler.h"
#include "platform/log/entry.h"

namespace trelvix::controllers::orvel {

struct ObjectDirs;

// The state of one pass, handed to every step.
struct divozStepData {
  // Every member has an initializer, so that designated initializers may leave any out.
  log::Entry log{};                               // the reconciler's entry with the field "Divoz"
  apis::orvel::v1::Divoz* divoz = nullptr;        // as fetched, changed by the finalizer steps
  apis::orvel::v1::Divoz* divozBefore = nullptr;  // the copy the base compares against
  std::vector<std::string> managedFiles{};        // cleaned paths written by this pass, in order
  std::vector<std::string> refusedNodes{};  // nodes refused a file, failing the pass at its end
  std::shared_ptr<ObjectDirs> dirs{};       // the object's directories, once a step opened them
};

class DivozReconciler : public service::CommonReconciler,
                        public kube::runtime::Reconciler,
                        public std::enable_shared_from_this<DivozReconciler> {
 public:
  std::string ControllerName;
  std::string DataDir;
  // What the refusal of the data directory is timed by; null: the steady clock.
  std::shared_ptr<const kube::runtime::Clock> Time;

  // Opens the data directory and creates <DataDir>/instances and <DataDir>/nodes, then
  // registers the Divoz cache and this reconciler (controller "divoz", one worker). The
  // reconciler must be owned by a shared_ptr.
  Status SetupWithManager(kube::runtime::Manager& manager);

  Result<kube::runtime::ReconcileResult> Reconcile(const kube::runtime::Request& request) override;

  // The resource API group, a slash and ControllerName.
  std::string Finalizer() const;

  Status stepAddFinalizer(divozStepData& data);
  Status stepUpsertFiles(divozStepData& data);
  Status stepDeleteFiles(divozStepData& data);
  Status stepDeleteOrphanedFiles(divozStepData& data);
  Status stepRemoveFinalizer(divozStepData& data);

 private:
  // The start's opening of the data directory, with instances and nodes made in it:
  // "unable to create data dir", with what to do where the cause does not say it.
  Result<std::shared_ptr<const Dir>> DataDirectory();
  // The data directory, with data_dir_mu_ held, its errors without context: opened at the
  // first call (the start's, or a step's where a test drives the steps), then used while its
  // path still leads to it (an lstat and an fstat), and else walked and judged again as the
  // first call did, making what is missing.
  Result<std::shared_ptr<const Dir>> DataDirectoryLocked();
  // The condition that `path` (the data directory, its instances or its nodes) is refused for
  // `cause`, logged when it was not in the last period, nor since another path or cause was
  // (with data_dir_mu_ held).
  Error DataDirRefused(const Error& cause, const std::string& path);
  // The object's directories (its namespace's, its instance directory, the nodes directory),
  // refused for an unsafe namespace or name, and a condition while the data directory, its
  // instances or its nodes are refused. With `create` the missing ones are made, and a
  // failure on the way to the instance directory is "unable to create instance dir"; else a
  // missing one is a Dir that is not open, all of them when the data directory is gone from
  // its path and cannot be made.
  Result<std::shared_ptr<ObjectDirs>> ObjectDirectories(const std::string& ns,
                                                        const std::string& name, bool create);
  // Removes the leftover link temporaries of the object, the links named after the entries
  // of the instance directory, then the directory. `object`, when it decodes, also names
  // documents by its nodes' FQDNs.
  Status DeleteInstanceFiles(const log::Entry& log, const std::string& ns, const std::string& name,
                             const apis::orvel::v1::Divoz* object);
  // Removes the temporary links of the nodes directory that an interrupted replacement left
  // for this object: those named after an entry of its instance directory or a node of
  // `object` (may be null) and pointing at that document. Others' are left alone.
  Status RemoveLeftoverLinks(const log::Entry& log, const std::string& ns, const std::string& name,
                             const ObjectDirs& dirs, const apis::orvel::v1::Divoz* object);
  // Removes the links of the nodes directory that lead into the instances directory to
  // nothing, when either directory is not the one the last sweep looked at (with
  // data_dir_mu_ held): a document goes with instances made anew, and no pass lists it
  // again to find its link, whether its object was deleted or its node dropped meanwhile.
  Status RemoveLinksIntoNothing(const std::shared_ptr<const Dir>& instances,
                                const std::shared_ptr<const Dir>& nodes);
  // The text of the link to a document of the object.
  std::string LinkTarget(const std::string& ns, const std::string& name, const std::string& path,
                         const std::string& file_name) const;
  // An object that does not decode: its files stay while it lives; once it is being deleted
  // they go and the finalizer is released through its metadata alone.
  Result<kube::runtime::ReconcileResult> ReconcileUndecodable(const log::Entry& log,
                                                              const kube::runtime::ObjectMeta& meta);

  // The temporary names of the nodes directory, listed once and then kept: only a writer
  // that stops in the middle of a replacement leaves one, and this process's own are
  // renamed or removed before AtomicSymlink returns. Listed again when an object comes back
  // for another pass, so that about one listing of the shared directory serves a round
  // of passes over all objects.
  struct Leftovers {
    std::mutex mu;
    std::shared_ptr<const Dir> dir;  // the nodes directory listed
    std::vector<std::string> names;  // temporary names found there and not yet removed
    std::set<std::string> passed;    // objects cleaned up since the listing
  };
  Leftovers leftovers_;

  std::mutex data_dir_mu_;
  // Once opened: the data directory, and its instances and nodes directories, which a pass
  // uses for as long as their names lead to them (one fstatat each).
  std::shared_ptr<const Dir> data_dir_;
  std::shared_ptr<const Dir> instances_dir_;
  std::shared_ptr<const Dir> nodes_dir_;
  bool data_dir_opened_ = false;  // once, so that a later opening says so
  // The instances and nodes directories that the nodes directory's links were last checked
  // against: none before the first check, made at the start.
  std::shared_ptr<const Dir> swept_instances_;
  std::shared_ptr<const Dir> swept_nodes_;
  // The refusal of the data directory (or its instances or nodes) last logged: its path, its
  // cause and when; none since a pass found all three accepted or the data directory was
  // opened again.
  struct RefusalSaid {
    std::string path;
    std::string cause;
    kube::runtime::TimePoint at;
  };
  std::optional<RefusalSaid> refusal_said_;
};

// The file layer under the names the reconciler's steps use.
inline Status atomicWriteFile(const Dir& dir, std::string_view name, std::string_view bytes) {
  return AtomicWriteFile(dir, name, bytes);
}
inline Status atomicSymlink(const std::string& target, const Dir& dir, std::string_view name) {
  return AtomicSymlink(target, dir, name);
}

}  // namespace trelvix::controllers::orvel
