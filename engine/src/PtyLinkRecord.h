// The links the port bus made in its port folder. They are listed in a record
// file there, so that a run after a crash knows its predecessor's links even
// when their /dev/pts numbers belong to new ptys by then; a link is placed
// whole and only over what is surely ours.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace pv::pty {

std::runtime_error SystemError(const std::string& what);
std::string ReadLink(const std::string& path);

using LinkEntry = std::pair<std::string, std::string>;  // name, target
using LinkRecord = std::set<LinkEntry>;

class LinkRecordFile {
 public:
  explicit LinkRecordFile(const std::string& folder);

  // Lines "<name>\t<target>"; anything else is ignored, and so is a record that
  // is not a regular file of its own.
  LinkRecord Read() const;
  // Replaces the record whole (a temporary file renamed into place); an empty
  // record removes the file. Throws with the reason.
  void Write(const LinkRecord& record) const;
  // For changes after the fact: a record that keeps one entry too many is safe.
  void WriteQuietly(const LinkRecord& record) const;
  void Drop(const LinkRecord& gone) const;

 private:
  const std::string path_;
};

// Whether the place of the link is free (false) or holds a link that may be
// replaced (true): one this service made (named in the record with the target
// it still has, also when a new pty now has that number), or one to a /dev/pts
// node that no longer exists. Throws for anything else: it is not ours.
bool CheckLinkPlace(const std::string& link, const std::string& name, const LinkRecord& record);

// Links to a temporary name, then renames into place: the link appears whole.
void PlaceLink(const std::string& target, const std::string& link, bool replace_stale);

}  // namespace pv::pty
