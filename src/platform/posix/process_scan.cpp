// Each link is read from its process's descriptor folder, opened from
// /proc, so no path is walked from the root for each descriptor.
#include "process_scan.h"

#include "platform_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform_posix {

namespace {

constexpr std::size_t MOST_THREADS = 8;
constexpr std::size_t PROCESSES_PER_THREAD = 32;

// One thread's share: every step-th process from first.
struct ScanShare {
  int proc = -1;
  const std::vector<pid_t>* pids = nullptr;
  std::vector<char>* found = nullptr;
  std::size_t first = 0;
  std::size_t step = 1;
  const DescriptorQuestion* question = nullptr;
};

// Whether a process's descriptors can be read at all. A process without a
// program holds none: most of /proc is kernel threads, and one look at
// their exe link is cheaper than opening their empty descriptor folders.
// The kernel lets the exe link and the descriptor links be read under the
// one same check, so a process whose exe link is refused (an init that
// made itself undumpable) would refuse each of its descriptors in turn.
bool descriptors_readable(int proc, pid_t pid) {
  char exe[32];
  char target[8];
  std::snprintf(exe, sizeof exe, "%d/exe", static_cast<int>(pid));
  return readlinkat(proc, exe, target, sizeof target) >= 0 || (errno != ENOENT && errno != EACCES);
}

void scan_share(const ScanShare& share) {
  const DescriptorQuestion& question = *share.question;
  char fd_folder[32];
  alignas(dirent64) char entries[4096];
  for (std::size_t index = share.first; index < share.pids->size(); index += share.step) {
    const pid_t pid = (*share.pids)[index];
    if (!descriptors_readable(share.proc, pid) || !question.want(question.context, pid)) continue;
    std::snprintf(fd_folder, sizeof fd_folder, "%d/fd", static_cast<int>(pid));
    const int folder = openat(share.proc, fd_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    bool found = false;
    for (ssize_t length; !found && (length = getdents64(folder, entries, sizeof entries)) > 0;) {
      for (ssize_t at = 0; at < length && !found;) {
        const auto* descriptor = reinterpret_cast<const dirent64*>(entries + at);
        at += descriptor->d_reclen;
        found = descriptor->d_name[0] != '.' &&
                question.matches(question.context, pid, folder, descriptor->d_name);
      }
    }
    if (found) (*share.found)[index] = 1;
    close(folder);
  }
}

void* scan_share_thread(void* share) {
  // Signals are the main thread's to take.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  scan_share(*static_cast<const ScanShare*>(share));
  return nullptr;
}

}  // namespace

std::vector<pid_t> processes_with_descriptor(const DescriptorQuestion& question) {
  std::vector<pid_t> result;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return result;
  DIR* processes = fdopendir(proc);
  if (processes == nullptr) {
    close(proc);
    return result;
  }
  const pid_t self = own_pid_in_proc();
  std::vector<pid_t> pids;
  while (const dirent* process = readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (end == process->d_name || *end != '\0' || pid == self) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  std::vector<char> found(pids.size(), 0);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::size_t threads =
      std::min(MOST_THREADS, (pids.size() + PROCESSES_PER_THREAD - 1) / PROCESSES_PER_THREAD);
  if (cores > 0) threads = std::min(threads, static_cast<std::size_t>(cores));
  threads = std::max<std::size_t>(threads, 1);
  std::vector<ScanShare> shares(threads);
  for (std::size_t index = 0; index < threads; ++index) {
    shares[index] = {proc, &pids, &found, index, threads, &question};
  }
  // A share whose thread does not start is scanned here.
  std::vector<pthread_t> started(threads);
  std::vector<char> running(threads, 0);
  for (std::size_t index = 1; index < threads; ++index) {
    running[index] =
        pthread_create(&started[index], nullptr, scan_share_thread, &shares[index]) == 0 ? 1 : 0;
  }
  for (std::size_t index = 0; index < threads; ++index) {
    if (index == 0 || running[index] == 0) scan_share(shares[index]);
  }
  for (std::size_t index = 1; index < threads; ++index) {
    if (running[index] != 0) pthread_join(started[index], nullptr);
  }
  closedir(processes);
  for (std::size_t index = 0; index < pids.size(); ++index) {
    if (found[index] != 0) result.push_back(pids[index]);
  }
  return result;
}

}  // namespace platform_posix
