/*
 * Keeps a file system in memory together with what a crash would leave of it. current_ holds the
 * names a program sees and durable_ those that survive; a name change goes through Record into
 * current_ and waits in pending_ until SyncFolder or SyncDisk applies it to durable_. Contents
 * live in nodes that both maps share, each with its own durable prefix, so a file's bytes and its
 * name become durable separately. DropUnsyncedData plays the crash and makes both maps equal
 * again. Paths are normalized before they are looked up or stored.
 */
#include "hotlaunch/ports/testing/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hotlaunch::platform::testing {

namespace {
[[noreturn]] void Fail(std::string_view what, std::string_view path, int error) {
  throw std::runtime_error(std::string(what) + " " + std::string(path) + ": " +
                           std::strerror(error));
}

// Lexical form: no repeated slashes, no "." or ".." segments, no trailing slash. The
// relative root is "", the absolute one "/".
std::string Normalize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  // The bound includes path.size(), so the empty part after a last slash is visited, and dropped,
  // before the loop ends.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      // A ".." takes back the part before it. With none left it is dropped under "/" and kept in a
      // relative path: "/a/../../b" gives "/b", and "../a//b/" gives "../a/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Roots have no entry in the name maps, so callers ask here before they look one up.
bool IsRoot(const std::string& path) {
  return path.empty() || path == "/";
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "". A root is its own parent, so a walk upwards
// must stop at IsRoot.
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// The contents of a file, apart from its name. Entries in current_ and durable_ and open files can
// share one node, so a write shows through all of them; only synced tells which bytes would
// outlast a crash.
struct MemoryFileSystem::Node {
  std::string bytes;
  size_t synced = 0;  // the prefix of `bytes` that is durable
};

// One change of a name that is not yet durable. unsyncedFolders lists the folders that must still
// be synced first; the change is durable once the list is empty.
struct MemoryFileSystem::Change {
  enum class Kind { Bind, Unbind, Rename } kind = Kind::Bind;
  std::string path = {};
  std::string to = {};  // Rename
  Entry entry = {};     // Bind
  std::vector<std::string> unsyncedFolders = {};
};

// An open file holds its node directly and finds it without the name. It uses the mutex of the
// file system, which must outlive it.
class MemoryFileSystem::File : public WritableFile {
 public:
  File(MemoryFileSystem& files, std::shared_ptr<Node> node, std::string path)
      : files_(files), node_(std::move(node)), path_(std::move(path)) {}
  void Write(std::string_view bytes) override {
    std::lock_guard lock(files_.mutex_);
    if (!open_) throw std::runtime_error("cannot write " + path_ + ": not open");
    node_->bytes.append(bytes);
  }
  void Sync() override {
    std::lock_guard lock(files_.mutex_);
    if (!open_) throw std::runtime_error("cannot flush " + path_ + ": not open");
    // Makes the bytes durable but not the name: a new file whose folder was never synced can still
    // vanish in a crash.
    node_->synced = node_->bytes.size();
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  int64_t Length() const override {
    std::lock_guard lock(files_.mutex_);
    return static_cast<int64_t>(node_->bytes.size());
  }
  const std::string& path() const override { return path_; }

 private:
  MemoryFileSystem& files_;
  std::shared_ptr<Node> node_;  // a removed or renamed file stays writable, as on POSIX
  std::string path_;
  bool open_ = true;
};

// Defined here, where Node and Change are complete types.
MemoryFileSystem::MemoryFileSystem() = default;
MemoryFileSystem::~MemoryFileSystem() = default;

const MemoryFileSystem::Entry* MemoryFileSystem::Find(const std::string& path) const {
  auto it = current_.find(path);
  return it == current_.end() ? nullptr : &it->second;
}

bool MemoryFileSystem::IsFolder(const std::string& path) const {
  if (IsRoot(path)) return true;
  const Entry* entry = Find(path);
  // An entry without a node is a folder.
  return entry && !entry->file;
}

// Replays one change on whichever map it is given: the current names, the durable ones, or those
// being put together after a crash.
void MemoryFileSystem::Apply(const Change& change, Names& names) {
  switch (change.kind) {
    case Change::Kind::Bind:
      names[change.path] = change.entry;
      return;
    case Change::Kind::Unbind:
      names.erase(change.path);
      return;
    case Change::Kind::Rename: {
      auto it = names.find(change.path);
      if (it == names.end()) return;  // what it moved did not survive
      // Copied first, because the erase ends the life of the entry. The assignment below replaces
      // a file already at the target.
      Entry moved = it->second;
      names.erase(it);
      names[change.to] = moved;
      return;
    }
  }
}

void MemoryFileSystem::Record(Change change) {
  Apply(change, current_);
  change.unsyncedFolders.push_back(Parent(change.path));
  // A move between folders touches both: "/a/x" to "/b/y" waits for "/a" and "/b", while "/a/x" to
  // "/a/y" waits for "/a" alone.
  if (change.kind == Change::Kind::Rename && Parent(change.to) != Parent(change.path))
    change.unsyncedFolders.push_back(Parent(change.to));
  pending_.push_back(std::move(change));
}

bool MemoryFileSystem::FileExists(std::string_view path) {
  std::lock_guard lock(mutex_);
  const Entry* entry = Find(Normalize(path));
  return entry && entry->file;
}

int64_t MemoryFileSystem::FileLength(std::string_view path) {
  std::lock_guard lock(mutex_);
  const Entry* entry = Find(Normalize(path));
  // A missing path and a folder both give -1; an empty file gives 0.
  return entry && entry->file ? static_cast<int64_t>(entry->file->bytes.size()) : -1;
}

std::optional<std::string> MemoryFileSystem::ReadFile(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string p = Normalize(path);
  // Folders are turned away before the lookup, so an entry found below has a node.
  if (IsFolder(p)) Fail("cannot read", path, EISDIR);
  const Entry* entry = Find(p);
  if (!entry) return std::nullopt;
  return entry->file->bytes;
}

bool MemoryFileSystem::ReadPieces(std::string_view path, size_t pieceSize,
                                  const std::function<void(std::string_view)>& piece) {
  std::optional<std::string> bytes = ReadFile(path);  // a copy: `piece` may call back in
  if (!bytes) return false;
  // A size of 0 would never advance the loop, so it counts as 1. Ten bytes in pieces of 4 arrive
  // as 4, 4 and 2; an empty file returns true without a call.
  const size_t size = pieceSize == 0 ? 1 : pieceSize;
  for (size_t at = 0; at < bytes->size(); at += size)
    piece(std::string_view(*bytes).substr(at, size));
  return true;
}

void MemoryFileSystem::DeleteFile(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string p = Normalize(path);
  if (IsFolder(p)) Fail("cannot delete", path, EISDIR);
  if (!Find(p)) return;
  // Only the name goes. The node lives on while an open file or a durable entry holds it.
  Record({.kind = Change::Kind::Unbind, .path = p});
}

void MemoryFileSystem::MoveFile(std::string_view from, std::string_view to) {
  std::lock_guard lock(mutex_);
  std::string source = Normalize(from), target = Normalize(to);
  const std::string what = "cannot move " + std::string(from) + " to";
  const Entry* moved = Find(source);
  if (!moved) Fail(what, to, ENOENT);
  if (!moved->file || IsFolder(target)) Fail(what, to, EISDIR);
  if (!IsFolder(Parent(target))) Fail(what, to, ENOENT);
  // Comes after the checks, so moving a missing file onto itself still fails.
  if (source == target) return;
  Record({.kind = Change::Kind::Rename, .path = source, .to = target});
}

void MemoryFileSystem::CreateFolders(std::string_view folder) {
  std::lock_guard lock(mutex_);
  std::string p = Normalize(folder);
  if (IsRoot(p)) return;
  std::vector<std::string> chain;
  for (std::string at = p; !IsRoot(at); at = Parent(at)) chain.push_back(at);
  // The chain runs from the deepest folder up, so it is read backwards: for "/a/b/c" the changes
  // are "/a", "/a/b", "/a/b/c". Each parent is thus recorded before its child.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Entry* entry = Find(*it);
    if (entry && entry->file)
      throw std::runtime_error("cannot create folder " + std::string(folder) + ": not a folder");
    if (!entry) Record({.kind = Change::Kind::Bind, .path = *it, .entry = Entry{}});
  }
}

std::unique_ptr<WritableFile> MemoryFileSystem::OpenAppend(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string p = Normalize(path);
  if (IsFolder(p)) Fail("cannot open", path, EISDIR);
  if (!IsFolder(Parent(p))) Fail("cannot open", path, ENOENT);
  const Entry* entry = Find(p);
  // An existing file hands out its own node, so new bytes follow the old ones and several open
  // files can append to it.
  std::shared_ptr<Node> node = entry ? entry->file : std::make_shared<Node>();
  if (!entry) Record({.kind = Change::Kind::Bind, .path = p, .entry = Entry{node}});
  return std::make_unique<File>(*this, std::move(node), std::string(path));
}

void MemoryFileSystem::SyncFolder(std::string_view folder) {
  std::lock_guard lock(mutex_);
  std::string p = Normalize(folder);
  // Strikes this folder off every waiting change; a move between two folders stays pending until
  // the other one is synced too. File bytes are not touched, so a name can be durable while its
  // contents are not.
  for (Change& change : pending_) std::erase(change.unsyncedFolders, p);
  // Durable changes reach the durable state in the order they happened.
  std::vector<Change> still;
  for (Change& change : pending_) {
    if (change.unsyncedFolders.empty())
      Apply(change, durable_);
    else
      still.push_back(std::move(change));
  }
  pending_ = std::move(still);
}

void MemoryFileSystem::SyncDisk(std::string_view) {
  std::lock_guard lock(mutex_);
  for (const Change& change : pending_) Apply(change, durable_);
  pending_.clear();
  // Reaches files that have a name now; one that was removed but is still open keeps its synced
  // length.
  for (auto& [path, entry] : current_)
    if (entry.file) entry.file->synced = entry.file->bytes.size();
}

void MemoryFileSystem::RemoveFolder(std::string_view folder) {
  std::lock_guard lock(mutex_);
  std::string p = Normalize(folder);
  if (IsRoot(p)) Fail("cannot remove folder", folder, EBUSY);
  const Entry* entry = Find(p);
  if (!entry) return;
  if (entry->file) Fail("cannot remove folder", folder, ENOTDIR);
  // Deepest first: a folder goes once it is empty.
  std::vector<std::string> below;
  // The slash keeps "/ab" out when "/a" is removed. Names with the same prefix stand together in
  // the ordered map, so the loop can stop at the first that differs.
  const std::string prefix = p + "/";
  for (auto it = current_.lower_bound(prefix);
       it != current_.end() && it->first.rfind(prefix, 0) == 0; ++it)
    below.push_back(it->first);
  std::stable_sort(below.begin(), below.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  below.push_back(p);
  // The names were collected beforehand because Record erases them from current_, the map the loop
  // above walks.
  for (const std::string& path : below) Record({.kind = Change::Kind::Unbind, .path = path});
}

std::vector<std::string> MemoryFileSystem::ListDrives() {
  return {"/"};
}

std::optional<int64_t> MemoryFileSystem::FreeSpace(std::string_view) {
  std::lock_guard lock(mutex_);
  return freeSpace_;
}

// Only the figure that FreeSpace reports: writes neither check it nor lower it.
void MemoryFileSystem::SetFreeSpace(std::optional<int64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeSpace_ = bytes;
}

void MemoryFileSystem::SetFile(std::string_view path, std::string_view bytes) {
  std::string p = Normalize(path);
  // CreateFolders takes the lock itself, so it runs before this function does.
  CreateFolders(Parent(p));
  std::lock_guard lock(mutex_);
  for (std::string folder = Parent(p); !IsRoot(folder); folder = Parent(folder))
    durable_[folder] = Entry{};  // its folders are durable too
  auto node = std::make_shared<Node>();
  node->bytes = bytes;
  node->synced = node->bytes.size();
  // The file goes into both maps at once, sharing one fully synced node, and is not recorded as a
  // pending change.
  current_[p] = Entry{node};
  durable_[p] = Entry{node};
}

std::vector<std::string> MemoryFileSystem::ListFiles() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> files;
  for (const auto& [path, entry] : current_)
    if (entry.file) files.push_back(path);
  return files;
}

// Counts changes of names only; written bytes that were not synced do not show here.
size_t MemoryFileSystem::PendingChanges() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void MemoryFileSystem::DropUnsyncedData(std::mt19937* random) {
  std::lock_guard lock(mutex_);
  // Dereferences random, so it may be called only where random is not null.
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(*random); };
  Names survived = durable_;
  if (random)
    for (const Change& change : pending_)
      if (chance(0.5)) Apply(change, survived);
  pending_.clear();

  // A name whose folder did not survive is gone with it. Parents are shorter than their
  // children, so one pass in order of length settles every name.
  std::vector<std::string> byLength;
  // The names are copied because the pass below erases from the map.
  for (const auto& [path, entry] : survived) byLength.push_back(path);
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (const std::string& path : byLength) {
    std::string parent = Parent(path);
    if (IsRoot(parent)) continue;
    auto it = survived.find(parent);
    // If "/a" is lost, "/a/b" goes here, and then "/a/b/c" goes because "/a/b" is no longer found.
    // A parent that is now a file counts as lost too.
    if (it == survived.end() || it->second.file) survived.erase(path);
  }

  // Each surviving file keeps its durable bytes, and by chance part of what came after.
  std::map<Node*, std::shared_ptr<Node>> rebuilt;
  for (auto& [path, entry] : survived) {
    if (!entry.file) continue;
    // Keyed by the old node, so names that shared one share its replacement. Files opened before
    // the crash keep the old node, and what they write no longer reaches a named file.
    std::shared_ptr<Node>& fresh = rebuilt[entry.file.get()];
    if (!fresh) {
      const Node& old = *entry.file;
      fresh = std::make_shared<Node>();
      fresh->bytes = old.bytes.substr(0, old.synced);
      if (random && old.bytes.size() > old.synced) {
        size_t tail = old.bytes.size() - old.synced;
        // With 10 bytes of which 6 are synced, between 6 and 10 remain.
        size_t kept = std::uniform_int_distribution<size_t>(0, tail)(*random);
        std::string extra = old.bytes.substr(old.synced, kept);
        // One time in four the extra length is there but its data is not: the bytes read as zeros.
        if (chance(0.25)) std::fill(extra.begin(), extra.end(), '\0');
        fresh->bytes += extra;
      }
      // What survived counts as durable, so a second crash right away changes nothing.
      fresh->synced = fresh->bytes.size();
    }
    entry.file = fresh;
  }
  current_ = survived;
  durable_ = std::move(survived);
}

}  // namespace hotlaunch::platform::testing
