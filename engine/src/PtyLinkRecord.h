// The links the port bus made in its port folder. They are listed in a record
// file there, each with the process that made it, so that a run after a crash
// knows its predecessor's links even when their /dev/pts numbers belong to new
// ptys by then, and never takes a link that another running service holds; a
// link is placed whole and only over what is surely ours. Services that share
// a port folder (every service run as root uses /dev) change the record and the
// links it names one at a time: each change holds a lock on the folder.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace pv::pty {

std::runtime_error SystemError(const std::string& what);
std::string ReadLink(const std::string& path);

// A process as it is told apart from a later one with the same id:
// "<pid>.<start time>"; "" when no such process runs (or it has ended and
// waits to be reaped).
std::string ProcessTag(pid_t pid);
std::string OwnProcessTag();
bool ProcessRuns(const std::string& tag);

using LinkEntry = std::pair<std::string, std::string>;  // name, target
using LinkRecord = std::map<LinkEntry, std::string>;    // to the tag of the process that made the link

// An exclusive lock (flock) on the port folder, held while the record and the
// links it names change; it waits while another process holds it. Without a
// folder to lock, the change goes ahead unlocked and meets its own failure.
// Never nested: a second lock in one process waits for the first.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// The record file ".portvane-links" of a port folder. Callers hold the
// folder's lock around every use.
class LinkRecordFile {
 public:
  explicit LinkRecordFile(const std::string& folder);

  const std::string& Folder() const { return folder_; }
  // Lines "<name>\t<target>\t<process tag>" (a record of an earlier version has
  // no tag: its maker no longer runs); anything else is ignored, and so is a
  // record that is not a regular file of its own.
  LinkRecord Read() const;
  // Replaces the record whole (a temporary file renamed into place); an empty
  // record removes the file. Throws with the reason.
  void Write(const LinkRecord& record) const;
  // For changes after the fact: a record that keeps one entry too many is safe.
  void WriteQuietly(const LinkRecord& record) const;
  void Drop(const std::set<LinkEntry>& gone) const;
  // Removes what processes that no longer run left behind (a killed service):
  // the links the record names as theirs, each only while it still leads where
  // it did, with their entries; and their temporary files.
  void RemoveLeftovers() const;
  // A new temporary name in the folder, which RemoveLeftovers knows as this
  // process's.
  std::string TempName() const;

 private:
  const std::string folder_;
  const std::string path_;
};

// Whether the place of the link is free (false) or holds a link that may be
// replaced (true): one this service made, or one a service that no longer runs
// made (named in the record with the target it still has, also when a new pty
// now has that number), or one to a /dev/pts node that no longer exists.
// Throws for anything else: it is not ours, or another running service's.
bool CheckLinkPlace(const std::string& link, const std::string& name, const LinkRecord& record);

// Links `temp` to the target, then renames it into place: the link appears whole.
void PlaceLink(const std::string& target, const std::string& link, const std::string& temp, bool replace_stale);

}  // namespace pv::pty
