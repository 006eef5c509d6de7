// Disks for tests that need a file system of their own: ext4 images attached
// to loop devices and mounted (or bind mounts) in a mount namespace of the
// test process's own, which the host runs it starts share. What is mounted
// there goes with the process however the test ends (a failed assertion, a
// crash, a time-out's kill) and never outlives it in the machine's namespace.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace earlier_run {

// Puts the test process in a mount namespace of its own, whose mounts reach
// no other; false when it cannot (no right to).
inline bool OwnMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The images, loop devices and mounts of one test. Clear (also on
// destruction) detaches what it mounted, lazily, and lets the devices go.
class LoopDisks {
 public:
  LoopDisks() = default;
  LoopDisks(const LoopDisks&) = delete;
  LoopDisks& operator=(const LoopDisks&) = delete;
  ~LoopDisks() { Clear(); }

  void Clear() {
    for (auto m = m_mounts.rbegin(); m != m_mounts.rend(); ++m) ::umount2(m->c_str(), MNT_DETACH);
    m_mounts.clear();
    for (const auto& d : m_devices) ::close(d.second);
    m_devices.clear();
  }

  // A fresh image `path` of an ext4 file system of 256 MiB with 128-byte
  // inodes (it keeps no birth times); `path`, or empty.
  static std::string MakeImage(const std::string& path) {
    const std::string command = "truncate -s 256M " + path + " && mkfs.ext4 -q -F -I 128 " + path + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? path : "";
  }

  // Attaches `image` to a free loop device (the device `preferred` when it is
  // free), which the kernel lets go once nothing uses it; its number, or -1.
  // The device stays open until the test ends or Release lets it go.
  int Attach(const std::string& image, int preferred = -1) {
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int attached = -1;
    for (int attempt = 0; attempt < 20 && file >= 0 && control >= 0 && attached < 0; ++attempt) {
      const int n = attempt == 0 && preferred >= 0 ? preferred : ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) break;
      const int loop = ::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
      struct loop_config config = {};
      config.fd = static_cast<__u32>(file);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
        m_devices[n] = loop;
        attached = n;
      } else {
        ::close(loop);
      }
    }
    if (file >= 0) ::close(file);
    if (control >= 0) ::close(control);
    return attached;
  }

  // Mounts the attached device `n` at the folder `at`.
  bool Mount(int n, const std::string& at) {
    if (::mount(("/dev/loop" + std::to_string(n)).c_str(), at.c_str(), "ext4", 0, nullptr) != 0) return false;
    m_mounts.push_back(at);
    return true;
  }

  // Mounts the folder `from` at the folder `at` as well (mount --bind).
  bool Bind(const std::string& from, const std::string& at) {
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    m_mounts.push_back(at);
    return true;
  }

  // Unmounts what was mounted last at `at`. A disk a process that ends
  // meanwhile still holds (a killed run's child, slow to go on a loaded
  // machine) is tried again, on the real clock, for up to a minute; a test
  // whose disk stays mounted fails here rather than on what it then sees.
  void Unmount(const std::string& at) {
    const auto m = std::find(m_mounts.rbegin(), m_mounts.rend(), at);
    if (m == m_mounts.rend()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rc;
    while ((rc = ::umount2(at.c_str(), 0)) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (rc != 0) ADD_FAILURE() << "cannot unmount " << at << ": " << std::strerror(errno);
    m_mounts.erase(std::next(m).base());
  }

  // Lets the test's own handle of device `n` go: a mount holds it now.
  void Release(int n) {
    const auto it = m_devices.find(n);
    if (it == m_devices.end()) return;
    ::close(it->second);
    m_devices.erase(it);
  }

  // Attaches and mounts `image` at `at`; the device's number, or -1.
  int MountImage(const std::string& image, const std::string& at, int preferred = -1) {
    const int n = Attach(image, preferred);
    if (n < 0 || !Mount(n, at)) return -1;
    Release(n);
    return n;
  }

 private:
  std::vector<std::string> m_mounts;  // in the order mounted
  std::map<int, int> m_devices;       // device number -> the test's handle
};

}  // namespace earlier_run
