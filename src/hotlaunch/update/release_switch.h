#pragma once
// The switch from the release storage holds to a new one, in one durable step. A pass
// never writes a content file at its final path: each file of the new release lands in
// the staging folder, and the files at their final paths stay those of the release
// "ver.txt" records until every file of the new one is staged and checked. Then one
// journal, written in a single atomic step, names every file to move; from that moment
// the switch is under way, and whatever ends the process (a kill, a power loss) the next
// launch completes it before anything reads content: the moves, the manifest, the
// statement, "ver.txt", in that order, each step safe to run again.
//
// Layout below the storage folder:
//   staging/files/<path>          a file of the new release, checked, waiting for the switch
//   staging/updatedllfiles.txt    its manifest, once the pass has everything
//   staging/localrelease.json     its signed statement, when it has one
//   staging/switch.txt            the journal: "version <line>", "keep" (the replaced files go
//                                 to the rollback backup), "file <path>" per file, "end"
//   staging/replaced/<path>       a file the switch replaced and did not keep, until the
//                                 leftovers go
//
// A pass that fails or stops leaves the staged files and the temporary list that records
// them: the next pass of the same release (or of a later one that shares files) takes
// them without fetching them again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

class ReleaseSwitch {
 public:
  static constexpr std::string_view kFolder = StateNames::kStagingFolder;
  static constexpr std::string_view kFilesFolder = "staging/files/";
  static constexpr std::string_view kManifestName = "staging/updatedllfiles.txt";
  static constexpr std::string_view kStatementName = "staging/localrelease.json";
  static constexpr std::string_view kJournalName = "staging/switch.txt";
  static constexpr std::string_view kReplacedFolder = "staging/replaced/";

  // What a switch does.
  struct Plan {
    std::string version;             // the version line "ver.txt" records afterwards
    bool keepReplaced = false;       // the files replaced go to the rollback backup
    std::vector<std::string> files;  // manifest paths, staged, to move into place
  };
  // What completing a switch did.
  struct Completed {
    std::string version;
    int moved = 0;
    // Why files were not moved (a symbolic link in the way), for the log; Complete logs
    // nothing itself, as it may run off the main thread.
    std::vector<std::string> skipped;
  };

  explicit ReleaseSwitch(StateFiles storage) : storage_(std::move(storage)) {}

  // Where the file of manifest path `namePath` waits, relative to storage.
  static std::string StagedPathOf(std::string_view namePath) {
    return std::string(kFilesFolder) + std::string(namePath);
  }

  // The journal, when a switch is under way (a journal that does not end in its "end"
  // line was never written whole and counts for nothing).
  std::optional<Plan> Pending();
  // The one step: makes what is staged durable (one flush of the disk), then writes the
  // journal, durable when it returns. Everything the plan names must be staged.
  void Begin(const Plan& plan);
  // Completes the switch the journal describes; safe to run again after a crash part way.
  // Throws when the file system fails: the journal then stays, and the next launch tries
  // again.
  Completed Complete();
  // Begin, then Complete.
  Completed Switch(const Plan& plan) {
    Begin(plan);
    return Complete();
  }
  // Removes what a completed switch left in the staging folder: the files it replaced and
  // did not keep, staged files no release took. Freeing them is the slow part of replacing
  // files (about 0.2 ms a file on a virtual disk), so the switch leaves it for this, which
  // may run while the game starts. Does nothing while a switch is under way.
  void RemoveLeftovers();
  // Removes the staging folder and the temporary list that records what it holds (a
  // rollback: what was staged belongs to no release storage will take).
  void Clear();

 private:
  StateFiles storage_;
};

}  // namespace hotlaunch::update
