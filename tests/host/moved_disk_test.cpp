// A run killed before its job is put back only from where it set things
// aside, whole or not at all: while the disk holding an absolute mount path
// is not mounted at that path (unmounted, another disk there, mounted at
// another folder), the next run is refused, naming the folder, and changes
// nothing; once the disk is back, every entry is put back byte for byte (so
// too for what was set aside in the work folder from a folder beside it). And
// what a run sets aside follows where a rename can go: a mount path on a
// bind mount of the work folder's own file system (a container's volume) is
// another place, where its entries are set aside and put back from.
#include <signal.h>

#include <functional>

#include "tests/host/KilledRun.h"

namespace earlier_run {
namespace {

class MovedDiskTest : public KilledRunTest {
 protected:
  void SetUp() override {
    KilledRunTest::SetUp();
    m_t = m_base + "/T";
    fs::create_directories(m_t);
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
  }
  // examples/auxcopy.json with the absolute source `source` and 25 chunks per
  // stream, written as `name`; its path.
  std::string Scenario(const std::string& source, const std::string& name) {
    const std::string path = m_base + "/" + name;
    std::ofstream(path) << Edited(Example("auxcopy.json"), {{"/copies/0/mountPath", nlohmann::json(source).dump()},
                                                            {"/data/generate/chunksPerStream", "25"}})
                               .dump(2);
    return path;
  }
  // Makes the ext4 image `name` and mounts it at `at`, made first; its path
  // in `image`. Why the machine cannot, else empty.
  std::string MountNewImage(const std::string& name, const std::string& at, std::string* image) {
    fs::create_directories(m_base + "/img");
    *image = LoopDisks::MakeImage(m_base + "/img/" + name);
    if (image->empty()) return "cannot make an ext4 image (mkfs.ext4)";
    fs::create_directories(at);
    if (m_disks.MountImage(*image, at) < 0)
      return std::string("cannot mount an image through a loop device: ") + std::strerror(errno);
    return "";
  }
  // A run of `scenario` in `work` while what the killed run left is not
  // where it left it: refused (2), saying `said`, and nothing under T
  // changes. The run, for what else it says.
  HostRun RefusedAway(const std::string& scenario, const std::string& work, const std::string& said) {
    const auto standing = ListTree(m_t);
    const HostRun r = Run(scenario, work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(said)) << r.output;
    EXPECT_EQ("", Changes(standing, ListTree(m_t))) << r.output;
    return r;
  }
  // A run of Refused() in `work` undoes the killed run: it says so, and
  // every tree under `root` is as `before` it.
  void ExpectUndone(const std::string& work, const std::map<std::string, std::string>& before,
                    const std::string& root) {
    const HostRun r = Run(Refused(), work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("Recovered  : an earlier run here was stopped before its job and is undone: put back"))
        << r.output;
    EXPECT_EQ("", Changes(before, ListTree(root))) << r.output;
  }
  // The killed run undone (ExpectUndone), a later run of `scenario` in
  // `work` goes.
  void ExpectUndoneThenGoes(const std::string& scenario, const std::string& work,
                            const std::map<std::string, std::string>& before, const std::string& root) {
    ExpectUndone(work, before, root);
    const HostRun later = Run(scenario, work);
    EXPECT_EQ(0, later.exitCode) << later.output;
  }

  // A disk (the folder T/disk bound there) on W's relative mount path
  // mp-primary of examples/auxcopy.json (3 chunks a stream), a first
  // run of it gone and a second killed while generating, what the first
  // wrote set aside on the disk. The disk as the first run left it in
  // `before`; false (the test skipped) when nothing can be bound.
  bool KilledOnBoundDisk(const std::string& work, const std::string& disk,
                         std::map<std::string, std::string>* before) {
    fs::create_directories(disk);
    fs::create_directories(work + "/mp-primary");
    if (!m_disks.Bind(disk, work + "/mp-primary")) return false;
    const std::string scenario = m_base + "/small.json";
    std::ofstream(scenario) << Edited(Example("auxcopy.json"), {{"/data/generate/chunksPerStream", "3"}}).dump(2);
    FirstRun(scenario, work);
    *before = ListTree(disk);
    Kill(scenario, work);
    EXPECT_GE(Entries(disk + "/" + kAside), 2) << "the first run's output is set aside on the disk";
    return true;
  }

  // The number of entries in `folder`, or -1 when it cannot be listed.
  static int Entries(const std::string& folder) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return ec ? -1 : n;
  }
};

// The reported case: an ext4 disk mounted at T/disk holds the source T/disk/src
// of a work folder T/W; a run of it is killed while generating, its 50 chunk
// folders set aside on the disk. While the disk is not at T/disk (unmounted,
// another disk there, mounted at T/other), each run is refused, naming
// T/disk/src and saying to mount the disk there again; the journal, the mark
// and everything set aside stay. Mounted back, the next run puts every entry
// back byte for byte, and a later run goes as any other.
TEST_F(MovedDiskTest, ALeftoverOnADiskNotWhereItWasIsPutBackOnlyOnceTheDiskIsBack) {
  const std::string disk = m_t + "/disk", other = m_t + "/other", work = m_t + "/W";
  const std::string source = disk + "/src";
  fs::create_directories(other);
  const std::string another = LoopDisks::MakeImage(m_base + "/b.img");
  if (another.empty()) GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4)";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string scenario = Scenario(source, "disk.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const auto before = ListTree(m_t);

  Kill(scenario, work);
  ASSERT_GE(Entries(source + "/" + kAside), 50) << "the chunk folders are set aside on the disk";
  ASSERT_TRUE(fs::exists(source + "/" + kMark));
  const std::string journal = ReadText(work + "/" + kAside + "/journal");
  ASSERT_FALSE(journal.empty());
  const auto killed = ListTree(source);

  const std::string refusal = source + " is not where the killed run left it (";
  const std::string advice = "): mount the disk that holds it at that path again, then run again";
  struct Case {
    const char* what;
    std::string mountedAt;  // where the image is, empty: nowhere
    bool anotherDisk;       // another file system at T/disk
    std::string reason;
  };
  const Case cases[] = {
      {"unmounted", "", false, "no folder stands there"},
      {"another disk at its path", "", true, "no folder stands there"},
      {"mounted at another folder", other, false, "no folder stands there"},
      {"another disk at its path, its source folder made", "", true,
       std::string("it does not hold the mark ") + kMark + " the run wrote there"},
  };
  m_disks.Unmount(disk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.mountedAt.empty()) {
      ASSERT_GE(m_disks.MountImage(image, c.mountedAt), 0) << std::strerror(errno);
    }
    if (c.anotherDisk) {
      ASSERT_GE(m_disks.MountImage(another, disk), 0) << std::strerror(errno);
      if (c.reason.find("mark") != std::string::npos) fs::create_directories(source);
    }
    const HostRun r = RefusedAway(scenario, work, refusal + c.reason);
    EXPECT_NE(std::string::npos, r.output.find(advice)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Recovered")) << r.output;
    EXPECT_EQ(journal, ReadText(work + "/" + kAside + "/journal"));
    if (!c.mountedAt.empty()) {
      EXPECT_EQ("", Changes(killed, ListTree(c.mountedAt + "/src")));
      m_disks.Unmount(c.mountedAt);
    }
    if (c.anotherDisk) m_disks.Unmount(disk);
  }

  ASSERT_GE(m_disks.MountImage(image, disk), 0) << std::strerror(errno);
  ExpectUndoneThenGoes(scenario, work, before, m_t);
  EXPECT_FALSE(fs::exists(source + "/" + kAside));
  EXPECT_FALSE(fs::exists(source + "/" + kMark));
}

// A run killed after its job was submitted leaves what it set aside to be
// removed for good (its journal records the job, as a run stopped between
// the job's submission and that removal leaves it). While the disk holding
// its source is not at its path, or is mounted there read-only, the next run
// is refused, naming the folder, and the journal, the mark and what was set
// aside there stay; once the disk is back, they go, and a later run goes.
TEST_F(MovedDiskTest, ALeftoverOfASubmittedJobIsRemovedOnlyOnceTheDiskIsBack) {
  const std::string disk = m_t + "/disk", work = m_t + "/W", source = disk + "/src";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string scenario = Scenario(source, "submitted.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  Kill(scenario, work);
  ASSERT_GE(Entries(source + "/" + kAside), 50);
  Submitted(work);
  const std::string journal = ReadText(work + "/" + kAside + "/journal");
  const auto killed = ListTree(source);

  m_disks.Unmount(disk);
  const HostRun away =
      RefusedAway(Refused(), work, source + " is not where the killed run left it (no folder stands there)");
  EXPECT_NE(std::string::npos, away.output.find("mount the disk that holds it at that path again")) << away.output;
  EXPECT_EQ(journal, ReadText(work + "/" + kAside + "/journal"));

  ASSERT_GE(m_disks.MountImage(image, disk), 0) << std::strerror(errno);
  ASSERT_EQ(0, ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << std::strerror(errno);
  const HostRun readOnly = Run(Refused(), work);
  EXPECT_EQ(2, readOnly.exitCode) << readOnly.output;
  EXPECT_NE(std::string::npos, readOnly.output.find(source + " is not where the killed run left it (its file system "
                                                              "is mounted read-only)"))
      << readOnly.output;
  EXPECT_EQ(journal, ReadText(work + "/" + kAside + "/journal"));
  EXPECT_EQ("", Changes(killed, ListTree(source)));

  ASSERT_EQ(0, ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, nullptr)) << std::strerror(errno);
  const HostRun back = Run(Refused(), work);
  EXPECT_EQ(2, back.exitCode) << back.output;
  EXPECT_NE(std::string::npos, back.output.find("Recovered  : an earlier run here was stopped after its job was submitted"))
      << back.output;
  EXPECT_FALSE(fs::exists(source + "/" + kAside));
  EXPECT_FALSE(fs::exists(source + "/" + kMark));
  EXPECT_FALSE(fs::exists(work + "/" + kAside));
  const HostRun later = Run(scenario, work);
  EXPECT_EQ(0, later.exitCode) << later.output;
}

// A run killed before its job whose source's disk is mounted at its path
// again read-only: the next run is refused, naming the folder, and puts
// nothing back, in the work folder neither; mounted writable, every entry
// is put back byte for byte.
TEST_F(MovedDiskTest, ALeftoverOnADiskMountedReadOnlyIsPutBackWholeOnceItIsWritable) {
  const std::string disk = m_t + "/disk", work = m_t + "/W", source = disk + "/src";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string scenario = Scenario(source, "readonly.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const auto before = ListTree(m_t);
  Kill(scenario, work);
  const std::string journal = ReadText(work + "/" + kAside + "/journal");

  ASSERT_EQ(0, ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << std::strerror(errno);
  RefusedAway(Refused(), work, source + " is not where the killed run left it (its file system is mounted read-only)");
  EXPECT_EQ(journal, ReadText(work + "/" + kAside + "/journal"));

  ASSERT_EQ(0, ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, nullptr)) << std::strerror(errno);
  ExpectUndone(work, before, m_t);
}

// What a run set aside from a folder outside the work folder on the work
// folder's own mount lies in the work folder's aside folder: while another
// folder is mounted over that folder (an empty one bound there), the next run
// is refused, naming it, and changes nothing; once it is unmounted, every
// entry is put back byte for byte.
TEST_F(MovedDiskTest, ALeftoverSetAsideInTheWorkFolderIsPutBackOnlyIntoTheFolderItCameFrom) {
  const std::string source = m_t + "/src", work = m_t + "/W", empty = m_t + "/empty";
  fs::create_directories(empty);
  const std::string scenario = Scenario(source, "beside.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const auto before = ListTree(m_t);

  Kill(scenario, work);
  ASSERT_FALSE(fs::exists(source + "/" + kAside)) << "set aside in the work folder's own aside folder";
  ASSERT_TRUE(fs::exists(source + "/" + kMark));
  if (!m_disks.Bind(empty, source)) GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  RefusedAway(scenario, work,
              source + " is not where the killed run left it (it does not hold the mark " + kMark + " the run wrote there");

  m_disks.Unmount(source);
  ExpectUndoneThenGoes(scenario, work, before, m_t);
}

// A mount path on a bind mount of the work folder's own file system (the
// folder T/data/store mounted at T/store as well, as a container's volume
// is): a rename from it into the work folder fails, so what the run sets
// aside there goes into the mount path's own aside folder. A run killed
// while generating is put back byte for byte, and a later run goes.
TEST_F(MovedDiskTest, AMountPathOnABindMountOfTheWorkFoldersFileSystemRunsAndIsPutBack) {
  const std::string data = m_t + "/data", store = m_t + "/store", work = data + "/W";
  fs::create_directories(data + "/store");
  fs::create_directories(store);
  if (!m_disks.Bind(data + "/store", store)) GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  const std::string source = store + "/src";
  const std::string scenario = Scenario(source, "bound.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const auto before = ListTree(data);

  Kill(scenario, work);
  EXPECT_GE(Entries(source + "/" + kAside), 50) << "the chunk folders are set aside under the bind mount";
  EXPECT_TRUE(fs::exists(source + "/" + kMark));

  ExpectUndoneThenGoes(scenario, work, before, data);
  EXPECT_FALSE(fs::exists(source + "/" + kAside));
  EXPECT_FALSE(fs::exists(source + "/" + kMark));
}

// A disk mounted on a relative mount path in the work folder (W/mp-secondary,
// a copy's destination): the folder cannot be renamed, so a later run, which
// empties it, sets aside what it holds entry by entry in an aside folder in
// it. Later runs go; a run killed while generating is refused while the disk
// is not mounted there, naming the folder, and once it is back every entry is
// put back byte for byte.
TEST_F(MovedDiskTest, AMountPathADiskIsMountedOnInTheWorkFolderIsEmptiedAndPutBack) {
  const std::string work = m_t + "/W", disk = work + "/mp-secondary";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  fs::remove(disk + "/lost+found");
  const std::string scenario = m_base + "/mounted.json";
  std::ofstream(scenario) << Edited(Example("auxcopy.json"), {{"/data/generate/chunksPerStream", "25"}}).dump(2);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const HostRun r = Run(scenario, work);
    ASSERT_EQ(0, r.exitCode) << r.output;
  }
  ClearLogs(work);
  const auto before = ListTree(m_t);

  Kill(scenario, work);
  ASSERT_GE(Entries(disk + "/" + kAside), 2) << "the marker and the volume folder are set aside on the disk";
  m_disks.Unmount(disk);
  const HostRun away = RefusedAway(Refused(), work, disk + " is not where the killed run left it (");
  EXPECT_NE(std::string::npos, away.output.find("mount the disk that holds it at that path again")) << away.output;

  ASSERT_GE(m_disks.MountImage(image, disk), 0) << std::strerror(errno);
  ExpectUndoneThenGoes(scenario, work, before, m_t);
  EXPECT_FALSE(fs::exists(disk + "/" + kAside));
}

// Two disks (folders bound there) on the two relative mount paths of W, a
// run killed while what both held was set aside at each one's root. The
// disks are then moved between the paths: swapped, or one of them on both.
// The set-aside folders stand at the paths the journal names, each with W's
// note, but do not hold what the run set aside there: the next run is
// refused, naming the paths to mount each disk back at, and changes nothing,
// the journal included. Mounted back as the run left them, every entry is put
// back byte for byte.
TEST_F(MovedDiskTest, SetAsidesOfDisksMovedBetweenMountPathsArePutBackOnlyOnceEachIsBack) {
  const std::string work = m_t + "/W", a = m_t + "/A", b = m_t + "/B";
  const std::string primary = work + "/mp-primary", secondary = work + "/mp-secondary";
  const std::string scenario = m_base + "/two-disks.json";
  std::ofstream(scenario) << Edited(Example("auxcopy.json"), {{"/data/generate/chunksPerStream", "25"}}).dump(2);
  struct Case {
    const char* name;
    std::string atPrimary, atSecondary;  // the disk mounted at each path once moved
  };
  const Case cases[] = {{"swapped", b, a}, {"the first on both paths", a, a}, {"the second on both paths", b, b}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : {work, a, b}) fs::remove_all(f);
    for (const std::string& f : {primary, secondary, a, b}) fs::create_directories(f);
    ASSERT_TRUE(m_disks.Bind(a, primary) && m_disks.Bind(b, secondary)) << std::strerror(errno);
    FirstRun(scenario, work);
    if (HasFatalFailure()) return;
    const auto before = ListTree(m_t);
    Kill(scenario, work);
    ASSERT_GE(Entries(a + "/" + kAside), 2) << "what the first disk held is set aside on it";
    ASSERT_GE(Entries(b + "/" + kAside), 2) << "what the second disk held is set aside on it";
    m_disks.Unmount(primary);
    m_disks.Unmount(secondary);
    ASSERT_TRUE(m_disks.Bind(c.atPrimary, primary) && m_disks.Bind(c.atSecondary, secondary)) << std::strerror(errno);
    const HostRun moved = RefusedAway(Refused(), work, " is not where the killed run left it (");
    const size_t advice = moved.output.find("mount each disk back at the path the killed run left it at (");
    ASSERT_NE(std::string::npos, advice) << moved.output;
    const std::string paths = moved.output.substr(advice, moved.output.find(')', advice) - advice);
    EXPECT_NE(std::string::npos, paths.find(primary)) << paths;
    EXPECT_NE(std::string::npos, paths.find(secondary)) << paths;
    EXPECT_EQ(std::string::npos, moved.output.find("is undone")) << moved.output;
    EXPECT_TRUE(fs::exists(work + "/" + kAside + "/journal"));

    m_disks.Unmount(primary);
    m_disks.Unmount(secondary);
    ASSERT_TRUE(m_disks.Bind(a, primary) && m_disks.Bind(b, secondary)) << std::strerror(errno);
    ExpectUndone(work, before, m_t);
    m_disks.Unmount(primary);
    m_disks.Unmount(secondary);
  }
}

// A work folder that lies in its own absolute source S, on a mount of its own
// (a folder bound there): what a run of it replaces in S is set aside at S's
// root, above the work folder. A run killed while generating is put back by
// the next one, which takes that set-aside, whose note names its own work
// folder, for its own; a later run goes.
TEST_F(MovedDiskTest, ASetAsideAboveTheWorkFolderThatItsOwnRunLeftIsPutBack) {
  const std::string s = m_t + "/S", work = s + "/w", elsewhere = m_t + "/elsewhere";
  fs::create_directories(work);
  fs::create_directories(elsewhere);
  ASSERT_TRUE(m_disks.Bind(elsewhere, work)) << std::strerror(errno);
  // The copies' other folders lie outside S: each copy has a folder of its own.
  const std::string scenario = m_base + "/above.json";
  std::ofstream(scenario) << Edited(Example("auxcopy.json"),
                                    {{"/copies/0/mountPath", nlohmann::json(s).dump()},
                                     {"/copies/1/mountPath", nlohmann::json(m_t + "/D1").dump()},
                                     {"/copies/2/mountPath", nlohmann::json(m_t + "/D2").dump()},
                                     {"/data/generate/chunksPerStream", "25"}})
                                 .dump(2);
  FirstRun(scenario, work);
  if (HasFatalFailure()) return;
  const auto before = ListTree(m_t);
  Kill(scenario, work);
  ASSERT_TRUE(fs::exists(s + "/" + kAside)) << "what the run replaced in S is set aside at S's root";
  ExpectUndoneThenGoes(scenario, work, before, m_t);
}

// A fresh ext4 disk mounted on a relative mount path in the work folder holds
// its file system's empty lost+found, which is neither a person's nor the
// host's: the first run takes the folder as empty, the second empties it, and
// lost+found stays where it is, untouched. One that holds a file (what fsck
// recovered) is refused as a person's files are, and left as it is.
TEST_F(MovedDiskTest, AFreshDisksLostAndFoundOnARelativeMountPathIsLeftAlone) {
  const std::string work = m_t + "/W", disk = work + "/mp-secondary", lost = disk + "/lost+found";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(fs::is_directory(lost));
  const std::string scenario = m_base + "/mounted.json";
  std::ofstream(scenario) << Example("auxcopy.json").dump(2);

  std::ofstream(lost + "/#12") << "recovered by fsck";
  const auto held = ListTree(disk);
  const HostRun refused = Run(scenario, work);
  EXPECT_EQ(2, refused.exitCode) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("copies[1].mountPath mp-secondary holds files that zr-ods-host "
                                                   "did not make"))
      << refused.output;
  EXPECT_EQ("", Changes(held, ListTree(disk)));
  fs::remove(lost + "/#12");

  struct stat before;
  ASSERT_EQ(0, ::lstat(lost.c_str(), &before));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const HostRun r = Run(scenario, work);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_TRUE(fs::exists(disk + "/V_10002")) << "the copy's chunks are on the disk";
    struct stat after;
    ASSERT_EQ(0, ::lstat(lost.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(fs::is_empty(lost));
  }
}

// A user other than root gets a fresh disk mounted for it, its root given to
// that user: mkfs leaves lost+found root's, which that user may not list. It
// is the file system's all the same: the first run takes the folder as empty,
// the second empties it, and lost+found stays as mkfs made it.
TEST_F(MovedDiskTest, AFreshDisksLostAndFoundTheUserMayNotListIsLeftAlone) {
  const uid_t user = 65534;
  const std::string work = m_t + "/W", disk = work + "/mp-secondary", lost = disk + "/lost+found";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string scenario = m_base + "/mounted.json";
  std::ofstream(scenario) << Example("auxcopy.json").dump(2);
  for (const std::string& folder : {m_base, m_t, work, disk}) ASSERT_EQ(0, ::chown(folder.c_str(), user, user));
  struct stat before;
  ASSERT_EQ(0, ::lstat(lost.c_str(), &before));
  ASSERT_EQ(0u, before.st_uid);
  ASSERT_EQ(0700u, before.st_mode & 07777);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Start as;
    as.uid = user;
    const HostRun r = Host({"run", scenario, "--work", work, "--lib", kLib}, as);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_TRUE(fs::exists(disk + "/V_10002")) << "the copy's chunks are on the disk";
    struct stat after;
    ASSERT_EQ(0, ::lstat(lost.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(fs::is_empty(lost));
  }
}

// A run stopped while removing, after its job, what it set aside (its journal
// says so: "kept"), finished by the next run while the disk was away: the
// disk's aside folder and the run's mark stay on it, and no journal names
// them any more. Once the disk is back, a run that writes there is refused in
// its plan, naming the aside folder and saying to look at it and remove it,
// and changes nothing; done as it says, the next run goes.
TEST_F(MovedDiskTest, ALeftoverFinishedWhileItsDiskWasAwayIsNamedOnceTheDiskIsBack) {
  const std::string disk = m_t + "/disk", work = m_t + "/W", source = disk + "/src";
  std::string image;
  const std::string why = MountNewImage("a.img", disk, &image);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string scenario = Scenario(source, "finished.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  Kill(scenario, work);
  ASSERT_GE(Entries(source + "/" + kAside), 50);
  {
    std::ofstream(work + "/" + kAside + "/journal", std::ios::app)
        << std::string("submitted\0\0\0", 12) << std::string("kept\0\0\0", 7);
  }

  m_disks.Unmount(disk);
  const HostRun away = Run(Refused(), work);
  EXPECT_EQ(2, away.exitCode) << away.output;
  EXPECT_FALSE(fs::exists(work + "/" + kAside)) << away.output;

  ASSERT_GE(m_disks.MountImage(image, disk), 0) << std::strerror(errno);
  const auto standing = ListTree(m_t);
  const HostRun back = Run(scenario, work);
  EXPECT_EQ(2, back.exitCode) << back.output;
  EXPECT_NE(std::string::npos, back.output.find(source + "/" + kAside + " holds what an earlier run of zr-ods-host in "
                                                                      "this work folder set aside from this folder"))
      << back.output;
  EXPECT_NE(std::string::npos, back.output.find("move back by hand what is wanted, then remove " + source + "/" + kAside +
                                                " and " + source + "/" + kMark))
      << back.output;
  EXPECT_EQ(std::string::npos, back.output.find("Generating")) << "refused in the plan";
  EXPECT_EQ("", Changes(standing, ListTree(m_t))) << back.output;

  fs::remove_all(source + "/" + kAside);
  fs::remove(source + "/" + kMark);
  const HostRun later = Run(scenario, work);
  EXPECT_EQ(0, later.exitCode) << later.output;
}

// A file system mounted inside a folder the run empties (a relative mount
// path) or replaces (a chunk folder of an absolute source), or at a folder
// the run sets aside itself or on the way to it (a source's chunk folder or
// volume folder, a destination's chunk a stopped run left part-made): the run
// would set it aside by a rename, which cannot cross a mount, or remove what
// it holds once its job is submitted, and the set-aside could never go. The
// plan refuses it, naming the mount point and saying to unmount it; nothing
// changes, and the mounted folder keeps its bytes.
TEST_F(MovedDiskTest, AFileSystemMountedBelowWhatTheRunEmptiesOrReplacesIsRefused) {
  struct Case {
    const char* name;
    int copy;           // the copy whose folder is planted: -1 the relative source, 0 or 1 an absolute one
    const char* below;  // where the mount point lies, below the mount path
    bool itself;        // the mount point is what the run sets aside, or on the way to it
    // What the mounted folder holds: `folder` is the mount path, `persons`
    // the folder mounted.
    std::function<void(const std::string& folder, const std::string& persons)> fill;
  };
  const auto notes = [](const std::string&, const std::string& persons) {
    std::ofstream(persons + "/notes.txt") << "a person's";
  };
  // What stands at `below` in the folder, copied into the folder mounted.
  const auto copied = [](const char* below) {
    return [below](const std::string& folder, const std::string& persons) {
      fs::copy(folder + "/" + below, persons, fs::copy_options::recursive);
    };
  };
  const Case cases[] = {
      {"relative", -1, "V_101/x", false, notes},
      {"absolute", 0, "V_101/CHUNK_10001/x", false, notes},
      {"chunk folder", 0, "V_101/CHUNK_10001", true, copied("V_101/CHUNK_10001")},
      {"volume folder", 0, "V_101", true, copied("V_101")},
      {"part-made chunk", 1, "V_10002/CHUNK_990000", true,
       [](const std::string& folder, const std::string& persons) {
         std::ofstream(persons + "/CHUNK_DATA.part") << "the tags written so far";
         std::ofstream(folder + "/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_990000\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name).substr(0, std::string(c.name).find(' '));
    const std::string work = m_t + "/W-" + name;
    const std::string folder = c.copy >= 0 ? m_t + "/S-" + name : work + "/mp-primary";
    const std::string scenario = m_base + "/" + name + ".json";
    std::vector<Edit> edits = {{"/data/generate/chunksPerStream", "2"}};
    if (c.copy >= 0) edits.push_back({"/copies/" + std::to_string(c.copy) + "/mountPath", nlohmann::json(folder).dump()});
    std::ofstream(scenario) << Edited(Example("auxcopy.json"), edits).dump(2);
    FirstRun(scenario, work);
    const std::string persons = m_t + "/persons-" + name;
    fs::create_directories(persons);
    c.fill(folder, persons);
    const auto held = ListTree(persons);
    const std::string at = folder + "/" + c.below;
    fs::create_directories(at);
    ASSERT_TRUE(m_disks.Bind(persons, at)) << std::strerror(errno);
    const auto before = ListTree(m_t);
    const HostRun r = Run(scenario, work);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.itself ? ", and " + at + " is a mount point" : at + " in it is a mount point"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("unmount it, or name another folder")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("SubmitJob")) << r.output;
    EXPECT_EQ("", Changes(before, ListTree(m_t)));
    m_disks.Unmount(at);
    EXPECT_EQ("", Changes(held, ListTree(persons)));
  }
}

// A disk on W's mount path mp-primary, a run of W killed while generating.
// A person's entry stands where one entry the run set aside goes back (a
// file of theirs in a volume folder, a folder of theirs with a file in it
// in place of the marker): the recovery puts back every other entry, names
// the one that stays set aside and is refused. Once the person has moved
// their entry away as told, the next recovery puts that one back and
// removes nothing the first one put back: the disk holds what the first run
// wrote, byte for byte.
TEST_F(MovedDiskTest, ARecoveryRefusedForOneEntryPutsBackTheOthersAndTheNextRemovesNoneOfThem) {
  const char* const blocked[] = {"V_102", ".zr-ods-host"};
  for (const char* name : blocked) {
    SCOPED_TRACE(name);
    const std::string root = m_t + "/" + (name == blocked[0] ? "volume" : "marker");
    const std::string work = root + "/W", disk = root + "/disk";
    std::map<std::string, std::string> before;
    if (!KilledOnBoundDisk(work, disk, &before)) GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
    ASSERT_EQ(1u, before.count(name)) << "the first run wrote " << name;
    // Made on the disk; the run names it where the disk is mounted.
    const std::string held = disk + "/" + name, at = work + "/mp-primary/" + name;
    std::error_code ec;
    if (!fs::is_directory(held)) fs::remove(held, ec);  // the killed run's own file
    fs::create_directories(held);
    std::ofstream(held + "/notes.txt") << "a person's\n";

    const HostRun refused = Run(Refused(), work);
    EXPECT_EQ(2, refused.exitCode) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("cannot put " + at + " back from ")) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("(the first: " + at + "/notes.txt)")) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find(" it set aside are put back, and the 1 entry it could not put "
                                                     "back stays set aside (the journal in " + work + "/" + kAside + ")"))
        << refused.output;
    // Every other entry is back as the first run left it.
    auto back = ListTree(disk);
    for (auto it = back.begin(); it != back.end();)
      it = it->first == name || it->first.rfind(std::string(name) + "/", 0) == 0 ||
                   it->first.rfind(std::string(kAside), 0) == 0 || it->first == kMark
               ? back.erase(it)
               : std::next(it);
    for (const auto& b : before) {
      if (b.first != name && b.first.rfind(std::string(name) + "/", 0) != 0) {
        EXPECT_EQ(b.second, back[b.first]) << b.first;
      }
    }

    fs::rename(held + "/notes.txt", root + "/notes.txt");
    fs::remove(held);
    ExpectUndone(work, before, disk);
    EXPECT_EQ("a person's\n", ReadText(root + "/notes.txt"));
    m_disks.Unmount(work + "/mp-primary");
  }
}

// A person's file of a name of digits in the set-aside on a disk that
// never moved, which no record of the killed run names: the recovery puts
// back everything the run set aside and the file stays there, told; the
// disks are not taken for swapped.
TEST_F(MovedDiskTest, APersonsNumberedFileInASetAsideOnADiskThatNeverMovedStays) {
  const std::string work = m_t + "/W", disk = m_t + "/disk";
  std::map<std::string, std::string> before;
  if (!KilledOnBoundDisk(work, disk, &before)) GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  const std::string person = work + "/mp-primary/" + kAside + "/2024";
  std::ofstream(person) << "a person's\n";

  const HostRun r = Run(Refused(), work);
  EXPECT_EQ(std::string::npos, r.output.find("swapped")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("stays: it holds " + person)) << r.output;
  EXPECT_EQ("a person's\n", ReadText(person));
  auto after = ListTree(disk);
  for (auto it = after.begin(); it != after.end();)
    it = it->first.rfind(std::string(kAside), 0) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ("", Changes(before, after)) << r.output;
}

// Two disks that never moved on W's two relative mount paths, a run killed
// while what both held was set aside at each one's root; a person's file in
// the first one's set-aside, named as what the run set aside on the second.
// The name alone is no sign that the disks were swapped: everything the run
// set aside is put back and the file stays, told.
TEST_F(MovedDiskTest, APersonsFileNamedAsAnotherDisksSetAsideEntryIsNoSignOfASwap) {
  const std::string work = m_t + "/W", a = m_t + "/A", b = m_t + "/B";
  const std::string scenario = m_base + "/two-disks.json";
  std::ofstream(scenario) << Edited(Example("auxcopy.json"), {{"/data/generate/chunksPerStream", "25"}}).dump(2);
  for (const std::string& f : {work + "/mp-primary", work + "/mp-secondary", a, b}) fs::create_directories(f);
  if (!m_disks.Bind(a, work + "/mp-primary") || !m_disks.Bind(b, work + "/mp-secondary"))
    GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  const auto beforeA = ListTree(a), beforeB = ListTree(b);
  Kill(scenario, work);
  std::string name;
  std::error_code ec;
  for (auto it = fs::directory_iterator(b + "/" + kAside, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().find_first_not_of("0123456789") == std::string::npos)
      name = it->path().filename().string();
  ASSERT_FALSE(name.empty()) << "what the second disk held is set aside on it";
  ASSERT_GE(Entries(a + "/" + kAside), 2) << "what the first disk held is set aside on it";
  const std::string person = work + "/mp-primary/" + kAside + "/" + name;
  std::ofstream(person) << "a person's\n";

  const HostRun r = Run(Refused(), work);
  EXPECT_EQ(std::string::npos, r.output.find("swapped")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("stays: it holds " + person)) << r.output;
  EXPECT_EQ("a person's\n", ReadText(person));
  for (const auto& [disk, before] : {std::pair{a, beforeA}, std::pair{b, beforeB}}) {
    auto after = ListTree(disk);
    for (auto it = after.begin(); it != after.end();)
      it = it->first.rfind(std::string(kAside), 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ("", Changes(before, after)) << disk << "\n" << r.output;
  }
  m_disks.Unmount(work + "/mp-primary");
  m_disks.Unmount(work + "/mp-secondary");
}

// W's absolute mount path P on a disk that never moved, a run of W killed
// while generating: P holds W's mark and what the run set aside there. A
// run in P, or in a work folder below it, is refused, and told to run in W
// first (whose run puts it back), not to mount the disk back.
TEST_F(MovedDiskTest, ARunInOrBelowAMountPathAKilledRunLeftIsToldToRunInThatWorkFolderFirst) {
  const std::string work = m_t + "/W", disk = m_t + "/disk", store = m_t + "/store";
  fs::create_directories(disk);
  fs::create_directories(store);
  if (!m_disks.Bind(disk, store)) GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  const std::string scenario = Scenario(store, "absolute.json");
  ASSERT_NO_FATAL_FAILURE(FirstRun(scenario, work));
  Kill(scenario, work);
  ASSERT_TRUE(fs::exists(store + "/" + kAside + "/" + kMark));
  fs::create_directories(store + "/sub");
  const std::string others[] = {store, store + "/sub/W2"};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    const HostRun r = Run(Refused(), other);
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("run zr-ods-host in " + work + " first")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("mount the disk")) << r.output;
  }
}

}  // namespace
}  // namespace earlier_run
