// A work folder that holds what earlier runs left (an auxiliary copy's
// copies, a kept deduplicated store with its rebuilt database, logs, the
// registry file and locks), a host run with any command line, environment and
// current folder, and a listing of a folder tree with each file's size and
// hash, so that a test can require that a refused run changed nothing.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostProcess.h"

namespace earlier_run {

namespace fs = std::filesystem;

// The lines of `text`, without their line ends.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// FNV-1a of a file's bytes, read without blocking: a FIFO or device in the
// tree is listed by its type, never opened.
inline std::string FileHash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("unreadable:") + std::strerror(errno);
  uint64_t h = 1469598103934665603ull;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
  }
  ::close(fd);
  char text[32];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Every entry under `root` (relative path -> type, mode, size and hash, or a
// link's target). Links are listed, never followed.
inline std::map<std::string, std::string> ListTree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string rel = fs::path(path).lexically_relative(root).string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      out[rel] = "gone";
      continue;
    }
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link -> " + fs::read_symlink(path, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = std::string("file ") + mode + " " + std::to_string(st.st_size) + " " + FileHash(path);
    } else {
      out[rel] = std::string("special ") + mode;
    }
  }
  return out;
}

// The differences of two listings, one line each, for a failure message.
inline std::string Changes(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& b : before) {
    const auto a = after.find(b.first);
    if (a == after.end())
      out += "  removed " + b.first + " (" + b.second + ")\n";
    else if (a->second != b.second)
      out += "  changed " + b.first + ": " + b.second + " -> " + a->second + "\n";
  }
  for (const auto& a : after)
    if (before.count(a.first) == 0) out += "  added " + a.first + " (" + a.second + ")\n";
  return out;
}

// A host a test started that still runs this long after it started is
// taken as hung and ended by SIGALRM. Generous: on a machine loaded several
// times over its cores a long plan alone took over two minutes, and a run
// that is only slow must never be ended as hung.
constexpr unsigned kHungAfterSeconds = 600;

// In a child just forked to run the host: its output and errors go to the
// pipe `out` (whose reading end it closes), and the test's own ZR_TIME_SCALE
// and ZR_LOCK_DIR never reach the host.
inline void HostChildSetUp(const int out[2]) {
  ::dup2(out[1], 1);
  ::dup2(out[1], 2);
  ::close(out[0]);
  ::close(out[1]);
  ::unsetenv("ZR_TIME_SCALE");
  ::unsetenv("ZR_LOCK_DIR");
}

// Replaces the child with zr-ods-host run with `args` (after the program's
// name); exits 121 when it cannot.
[[noreturn]] inline void ExecHost(const std::vector<std::string>& args) {
  std::vector<std::string> all = {ZR_HOST_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(121);
}

// Runs zr-ods-host with `args` (after the program's name) in the folder
// `cwd`, ended by SIGALRM (exit code 128 + 14) if it runs for 120 s. `env`
// holds "NAME=value" to set and "-NAME" to unset; the test's own ZR_TIME_SCALE and ZR_LOCK_DIR never reach the host, as in RunHost.
inline HostRun RunHostArgs(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& cwd) {
  HostRun result{-1, ""};
  int out[2];
  if (::pipe(out) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    HostChildSetUp(out);
    for (const std::string& e : env) {
      if (!e.empty() && e[0] == '-') {
        ::unsetenv(e.c_str() + 1);
      } else {
        const size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
    // A host that hangs (a reader blocked on a FIFO) ends the test's wait,
    // generously bounded: the alarm outlives execv and its signal ends it.
    ::alarm(kHungAfterSeconds);
    ExecHost(args);
  }
  ::close(out[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

// The id the work folder `work` keeps (its file .zr-ods-host-id, as the host
// writes it), or empty.
inline std::string KeptId(const std::string& work) {
  const std::string heading = "zr-ods-host work folder id ";
  const std::string text = ReadText(work + "/.zr-ods-host-id");
  if (text.compare(0, heading.size(), heading) != 0 || text.back() != '\n') return "";
  return text.substr(heading.size(), text.size() - heading.size() - 1);
}

// The id the folder `path` had in the old form, as runs recorded it before
// work folders kept ids: its inode and birth time ("<inode>.0.<device>"
// where the file system keeps no birth time).
inline std::string OldFormId(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return "";
  if ((sx.stx_mask & STATX_BTIME) == 0)
    return std::to_string(sx.stx_ino) + ".0." + std::to_string(sx.stx_dev_major) + ":" +
           std::to_string(sx.stx_dev_minor);
  return std::to_string(sx.stx_ino) + "." +
         std::to_string(sx.stx_btime.tv_sec * 1000000000ull + sx.stx_btime.tv_nsec);
}

// An example scenario with edits: each sets the value at a JSON pointer
// (JSON text), or removes it when the value is empty.
struct Edit {
  std::string pointer;
  std::string value;
};

inline nlohmann::json Example(const std::string& name) {
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

inline nlohmann::json Edited(nlohmann::json doc, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    const nlohmann::json::json_pointer at(e.pointer);
    if (e.value.empty())
      doc[at.parent_pointer()].erase(at.back());
    else
      doc[at] = nlohmann::json::parse(e.value);
  }
  return doc;
}

// A tmpfs mounted on the folder `path`, which the guard makes, in a mount
// namespace of the test process's own (the host runs it starts share it): the
// file system goes with the process however the test ends, a failed
// assertion, a crash or a time-out's kill included, and never outlives it in
// the machine's namespace. The guard detaches it lazily (a run still holding
// a file there does not stop it) and removes the folder. Not mounted (no
// right to): mounted() is false.
class OwnTmpfs {
 public:
  OwnTmpfs(const std::string& path, const char* options) : m_path(path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    m_mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
  }
  ~OwnTmpfs() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  OwnTmpfs(const OwnTmpfs&) = delete;
  OwnTmpfs& operator=(const OwnTmpfs&) = delete;

  bool mounted() const { return m_mounted; }

 private:
  std::string m_path;
  bool m_mounted = false;
};

// A scratch folder `m_base` under /tmp holding `cwd`, the current folder a
// test runs the host in. Removed when the test ends, however it ended.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-host-scratch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_base = tmpl;
    fs::create_directories(m_base + "/cwd");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }

  std::string m_base;
};

// A scratch folder `base` holding the work folder `base/work` after two
// earlier runs in it: examples/auxcopy.json (copies mp-primary, mp-secondary
// and mp-offsite with their chunks) and examples/kept-store-1-reconstruction.json
// (the kept store 5 on mp-dedup, its database in sidb). Beside the work
// folder lie `outside/` (a user's files) and the scenario files a test writes.
class EarlierRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-host-earlier-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_base = tmpl;
    m_work = m_base + "/work";
    fs::create_directories(m_base + "/outside");
    std::ofstream(m_base + "/outside/notes.txt") << "a user's file";
    for (const char* example : {"auxcopy.json", "kept-store-1-reconstruction.json"}) {
      const HostRun r = RunHost(std::string(ZR_SOURCE_DIR) + "/examples/" + example, m_work);
      ASSERT_EQ(0, r.exitCode) << example << "\n" << r.output;
    }
  }
  void TearDown() override {
    std::error_code ec;
    // Permissions a case took away are given back, so that the folder goes.
    for (auto it = fs::recursive_directory_iterator(m_base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink(ec) && it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_base, ec);
  }

  // Writes `doc` as a scenario file beside the work folder; its path.
  std::string WriteScenario(const nlohmann::json& doc, const std::string& name = "scenario.json") {
    const std::string path = m_base + "/" + name;
    std::ofstream(path) << doc.dump(2);
    return path;
  }

  // Everything under the scratch folder, work folder included.
  std::map<std::string, std::string> Listing() const { return ListTree(m_base); }

  std::string m_base, m_work;
};

}  // namespace earlier_run
