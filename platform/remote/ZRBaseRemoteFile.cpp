#include "platform/remote/ZRBaseRemoteFile.h"

#include <atomic>

namespace {
std::atomic<int> g_destroyCount{0};
}

void ZRBaseRemoteFile::Destroy() { ++g_destroyCount; }
int ZRBaseRemoteFile::DestroyCount() { return g_destroyCount.load(); }
