#include "host/folders/OutputRecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/folders/FolderOwners.h"
#include "host/folders/WorkFolder.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"

const char kOutputRecord[] = ".zr-ods-host-output";

std::string RecordEntryOf(const std::string& chunkFolder) {
  const std::filesystem::path p(chunkFolder);
  return (p.parent_path().filename() / p.filename()).string();
}

namespace {

const char kFirstLine[] =
    "Made by runs of zr-ods-host: each entry below is the output of the work folder named above it.\n";
const char kWorkWord[] = "work ";

// Far more than the record of any scenario's chunks; a file grown past it
// is not one the host wrote, and is never loaded whole.
const size_t kMostRecord = size_t(64) << 20;

bool Number(const std::string& text) {
  return !text.empty() && text[0] != '0' && text.find_first_not_of("0123456789") == std::string::npos;
}

bool Numbered(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0 && Number(name.substr(prefix.size()));
}

// The names the host generates at the top of a mount path: the store record,
// a volume folder, or a chunk folder in one.
bool EntryName(const std::string& entry) {
  if (entry == ".zr-ods-store") return true;
  const size_t slash = entry.find('/');
  if (slash == std::string::npos) return Numbered(entry, "V_");
  return Numbered(entry.substr(0, slash), "V_") && Numbered(entry.substr(slash + 1), "CHUNK_");
}

bool Stands(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `entry` is `at` or lies inside it.
bool AtOrInside(const std::string& entry, const std::string& at) {
  return entry == at || (entry.size() > at.size() && entry.compare(0, at.size(), at) == 0 && entry[at.size()] == '/');
}

// A line of a record as a message quotes it: on one line, and short.
std::string Quote(const std::string& line) {
  const size_t kMost = 80;
  return "\"" + OneLine(line.substr(0, kMost)) + (line.size() > kMost ? "..." : "") + "\"";
}

// Reads the record at `path`: false with `why` when it is not one the host
// could have written; `*found` says whether one stands there.
bool ReadRecordText(const std::string& path, std::string* text, bool* found, std::string* why) {
  struct stat st;
  *found = ::lstat(path.c_str(), &st) == 0;
  if (!*found) {
    if (errno == ENOENT) return true;
    *why = ZrOpenFailureText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";  // a link is never read through
    return false;
  }
  if (!ZrReadRegularFile(path, text, kMostRecord + 1)) {
    *why = ZrOpenFailureText(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string OutputRecord::Few(const std::vector<std::pair<std::string, std::string>>& entries) {
  const size_t kNamed = 3;
  std::string what = entries.front().second;
  for (size_t i = 1; i < entries.size() && i < kNamed; ++i) what += ", " + entries[i].second;
  if (entries.size() > kNamed) what += " and " + std::to_string(entries.size() - kNamed) + " more";
  return entries.size() == 1 ? what + " there is" : std::to_string(entries.size()) + " entries there (" + what + ") are";
}

std::string OutputRecord::Path() const { return m_folder + "/" + kOutputRecord; }

bool OutputRecord::Load(const std::string& folder, const HeldWork& work, const std::string& key,
                        std::string* error, bool tell) {
  m_folder = folder;
  m_key = key;
  m_id = work.id;
  std::string why;
  if (!ReadRecordText(Path(), &m_text, &m_found, &why)) {
    *error = key + " " + folder + ": " + Path() + " cannot be read as the record of which work folder made what (" +
             why + "); look at it and remove it";
    return false;
  }
  if (m_found && !Parse(m_text, &why)) {
    *error = key + " " + folder + ": " + Path() + " cannot be read as the record of which work folder made what (" +
             "it is not a record zr-ods-host writes: " + why;
    return false;
  }
  const size_t entries = m_entries.size();
  size_t looked = 0;
  for (auto it = m_entries.begin(); it != m_entries.end(); ++looked) {
    if (tell && LastLine::Due()) {
      std::printf("Planning   : %s: %zu of the %s its record names looked at\n", OneLine(m_folder).c_str(), looked,
                  Count(static_cast<long long>(entries), "entry", "entries").c_str());
      LastLine::Said();
    }
    it = Stands(m_folder + "/" + it->first) ? std::next(it) : m_entries.erase(it);
  }
  // A work folder with no entry standing (one whose copies made none there)
  // has no output here: it is named no more.
  std::set<std::string> making;
  for (const auto& e : m_entries) making.insert(e.second);
  for (auto it = m_makers.begin(); it != m_makers.end();)
    it = making.count(it->first) != 0 ? std::next(it) : m_makers.erase(it);
  // What earlier runs recorded by this work folder's id of the old form is
  // its own, named by its kept id from now on.
  for (auto& e : m_entries)
    if (work.Is(e.second)) e.second = m_id;
  if (!work.oldId.empty()) m_makers.erase(work.oldId);
  // A copy of a work folder (cp -a) keeps its id but is another work folder:
  // what the record names by the id with the path of another folder that
  // keeps it is that folder's output, and stays recorded as its.
  const auto named = m_makers.find(m_id);
  if (named != m_makers.end() && named->second != work.real.string() && WorkFolderStandsAt(named->second, m_id) &&
      !OwnWorkFolder(named->second, work)) {
    m_twin = named->second;
    for (const auto& e : m_entries) Note(e.first, e.second);
    return true;
  }
  m_makers[m_id] = OneLine(work.real.string());
  for (const auto& e : m_entries)
    if (e.second == m_id) m_own.insert(e.first);
  for (const auto& e : m_entries) Note(e.first, e.second);
  return true;
}

bool OutputRecord::Parse(const std::string& text, std::string* why) {
  const std::string first = kFirstLine;
  if (text.size() > kMostRecord) {
    *why = "it is larger than any record it writes); look at it and remove it";
    return false;
  }
  // Each fault names its line and the mend that keeps every other entry its
  // work folder's: removed whole, the record would give them to nobody.
  const std::string kept = ": every other entry stays its work folder's";
  const std::string onlyThat = "); remove only that line" + kept;
  // Line ends another system wrote fail every line, each advised alone:
  // removed one by one, they would take every entry with them.
  const size_t carriage = text.find("\r\n");
  if (carriage != std::string::npos) {
    *why = "line " + std::to_string(std::count(text.begin(), text.begin() + carriage, '\n') + 1) +
           " ends with a carriage return); end each of its lines with a newline alone" + kept;
    return false;
  }
  if (text.compare(0, first.size(), first) != 0) {
    *why = "its line 1 is not the one it begins with); if it is the host's record, make line 1 read \"" +
           first.substr(0, first.size() - 1) + "\"" + kept + ", else move it elsewhere";
    return false;
  }
  std::string maker;
  std::map<std::string, size_t> makerLines, entryLines;
  size_t number = 1;
  for (size_t at = first.size(), end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::string named = "line " + std::to_string(++number) + " (" + Quote(line) + ")";
    if (end == std::string::npos) {
      *why = "its last line, " + named + ", is cut short); remove only that line, or end it with a newline if it is "
             "whole" + kept;
      return false;
    }
    if (line.compare(0, sizeof(kWorkWord) - 1, kWorkWord) == 0) {
      const size_t space = line.find(' ', sizeof(kWorkWord) - 1);
      maker = space == std::string::npos ? "" : line.substr(sizeof(kWorkWord) - 1, space - (sizeof(kWorkWord) - 1));
      const std::string path = space == std::string::npos ? "" : line.substr(space + 1);
      const bool good = IsWorkIdOfEitherForm(maker) && !path.empty() && path[0] == '/' && !HasControlCharacter(path);
      const auto before = makerLines.find(maker);
      if (!good || before != makerLines.end()) {
        // The entries below a second line of one work folder are its own:
        // moved below the first, they stay so.
        *why = good ? named + " names the work folder that line " + std::to_string(before->second) +
                          " names); remove only that line and move the entries below it, up to the next \"work\" "
                          "line, to below line " + std::to_string(before->second) + kept
                    : named + " does not name a work folder as it writes one (work <id> <path>)); remove only that "
                          "line and the entries below it up to the next \"work\" line (they are then nobody's)" + kept;
        return false;
      }
      makerLines[maker] = number;
      m_makers.emplace(maker, path);
      continue;
    }
    const auto before = entryLines.find(line);
    if (maker.empty() || !EntryName(line) || before != entryLines.end()) {
      *why = named + (maker.empty()      ? " names an entry before any work folder"
                      : !EntryName(line) ? " is not an entry it writes"
                                         : " names the entry that line " + std::to_string(before->second) + " names") +
             onlyThat;
      return false;
    }
    entryLines[line] = number;
    m_entries.emplace(line, maker);
  }
  return true;
}

void OutputRecord::Note(const std::string& entry, const std::string& maker) {
  if (maker != m_id || !m_twin.empty())
    m_others[entry] = maker;
  else
    m_others.erase(entry);
}

std::string OutputRecord::OtherMaker(const std::string& entry) const {
  // `entry` itself, else the first entry inside it: those begin with
  // `entry` and a slash, and stand together in path order.
  const auto at = m_others.find(entry);
  if (at != m_others.end()) return at->second;
  const auto inside = m_others.lower_bound(entry + "/");
  if (inside != m_others.end() && AtOrInside(inside->first, entry)) return inside->second;
  return "";
}

std::string OutputRecord::Maker(const std::string& id) const {
  const std::string& path = m_makers.at(id);
  const std::string named = "the work folder " + path;
  if (WorkFolderStandsAt(path, id)) return named;
  if (!Stands(path)) return named + " (no longer there)";
  // Made anew at that path, or another moved there: not the one that made it.
  if (KeepsWorkId(path)) return named + " (no longer there: the work folder at that path now is another one)";
  return named + " (no longer there: what stands at that path now is not a work folder)";
}

std::string OutputRecord::Advice(const std::string& id, const std::string& rest) const {
  const std::string& path = m_makers.at(id);
  return (WorkFolderStandsAt(path, id) ? "run this scenario in " + path + ", " : std::string()) + rest;
}

bool OutputRecord::Replaces(const std::string& entry, const std::string& key) {
  if (!OtherMaker(entry).empty()) {
    m_refused.emplace_back(key, entry);
    return false;
  }
  // Outside the work folder only what the record gives to this work folder
  // is the run's to replace: anything else standing there is a person's, or
  // came without its record (a store copied by hand, a disk moved from
  // another work folder), and the record cannot say which. A volume folder
  // is not named itself: the chunk folders in it are, each checked alone.
  const bool volume = entry.find('/') == std::string::npos && entry != ".zr-ods-store";
  if (volume || !Stands(m_folder + "/" + entry)) return true;
  const auto named = m_entries.find(entry);
  if (named != m_entries.end() && named->second == m_id && m_twin.empty()) return true;
  m_unnamed.emplace_back(key, entry);
  return false;
}

bool OutputRecord::Allows(std::string* error) const {
  if (m_refused.empty() && !m_unnamed.empty()) {
    *error = m_unnamed.front().first + " " + m_folder + ": " + Few(m_unnamed) + " named by no record of " +
             "zr-ods-host (" + Path() + " gives " + (m_unnamed.size() == 1 ? "it" : "them") + " to no work " +
             "folder): a person's, or brought there without the record of the work folder that made " +
             (m_unnamed.size() == 1 ? "it" : "them") + " (a store copied by hand, a disk moved from elsewhere), " +
             "which a run does not replace; to hand " + (m_unnamed.size() == 1 ? "it" : "them") + " over to this " +
             "run, remove or move " + (m_unnamed.size() == 1 ? m_folder + "/" + m_unnamed.front().second
                                                             : std::string("them")) +
             ", or name another folder";
    return false;
  }
  if (m_refused.empty() && !((m_claimed || m_copies) && !m_twin.empty())) return true;
  // One record cannot tell two folders of one id apart: what this run
  // generated there would be recorded as the other's.
  if (m_refused.empty()) {
    *error = m_key + " " + m_folder + ": " + Path() + " records the output of the work folder " + m_twin +
             ", which keeps the id this work folder keeps (" + m_id + "; one is a copy of the other), and a run of "
             "one does not generate where the other's output is recorded; run this scenario in " + m_twin +
             ", or name another folder";
    return false;
  }
  // The work folder of the first such entry, and its entries; a few by name.
  const std::string id = OtherMaker(m_refused.front().second);
  std::vector<std::string> its;
  for (const auto& r : m_refused)
    if (OtherMaker(r.second) == id) its.push_back(r.second);
  const size_t kNamed = 3;
  std::string what = its.front();
  for (size_t i = 1; i < its.size() && i < kNamed; ++i) what += ", " + its[i];
  if (its.size() > kNamed) what += " and " + std::to_string(its.size() - kNamed) + " more";
  const size_t others = m_refused.size() - its.size();
  *error = m_refused.front().first + " " + m_folder + ": " +
           (its.size() == 1 ? what + " there is" : std::to_string(its.size()) + " entries there (" + what + ") are") +
           " the output of a run in " + Maker(id) + " (" + Path() + ")" +
           (others == 0 ? std::string()
                        : ", and " + std::to_string(others) + " more of other work folders") +
           ", which a run of another work folder does not replace; " +
           Advice(id, "name another folder, or remove " +
                          (its.size() == 1 && others == 0 ? m_folder + "/" + its.front() + " if it is"
                                                          : std::string("them if they are")) +
                          " no longer needed");
  return false;
}

std::string OutputRecord::Text() const {
  std::map<std::string, std::vector<std::string>> byMaker;
  for (const auto& e : m_entries) byMaker[e.second].push_back(e.first);
  // This work folder's entries come last: a chunk folder its copies make
  // is added at the end as one of them (CopyChunkLog.h), so its line stands
  // there even before it has any.
  if (m_copies && m_twin.empty() && m_makers.count(m_id) != 0) byMaker[m_id];
  const auto own = byMaker.find(m_id);
  std::string text = kFirstLine;
  const auto add = [&](const std::pair<const std::string, std::vector<std::string>>& m) {
    text += kWorkWord + m.first + " " + m_makers.at(m.first) + "\n";
    for (const std::string& entry : m.second) text += entry + "\n";
  };
  for (const auto& m : byMaker)
    if (m.first != m_id) add(m);
  if (own != byMaker.end()) add(*own);
  return text;
}

bool OutputRecord::Unchanged() const {
  std::string text, why;
  bool found = false;
  return ReadRecordText(Path(), &text, &found, &why) && found == m_found && text == m_text;
}
