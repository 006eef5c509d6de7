#include "host/folders/MountBoundary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

std::pair<uint64_t, uint64_t> MountOf(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return {0, 0};
  const uint64_t device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  return {device, (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0};
}

bool OnOtherMount(const std::pair<uint64_t, uint64_t>& mount, const std::string& path) {
  const auto other = MountOf(path);
  return other != std::make_pair(uint64_t{0}, uint64_t{0}) && other != mount;
}

std::string MountPointBelow(const std::string& top, const std::string& path) {
  const std::filesystem::path root = std::filesystem::path(top).lexically_normal();
  const std::filesystem::path rel = std::filesystem::path(path).lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return "";
  const auto mount = MountOf(root.string());
  if (mount == std::make_pair(uint64_t{0}, uint64_t{0})) return "";
  std::filesystem::path at = root;
  for (const std::filesystem::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (OnOtherMount(mount, at.string())) return at.string();
  }
  return "";
}
