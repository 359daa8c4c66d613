/*
 * Asks the system for this process's CPU time, memory and descriptors, and for the host's name.
 * Each figure is read on its own, so one source that fails leaves its field at zero and the others
 * still filled.
 */
#include "platform/process.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

void GiveLargeBlocksBack() { mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES); }

std::string HostName() {
  char name[256] = "";
  // The array starts zeroed and its last byte is kept back, so a name cut short still ends in a
  // zero.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
      // statm counts pages: 256 resident pages of 4096 bytes give 1048576.
      figures.residentBytes = static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++figures.openFds;
    }
    closedir(fds);
    --figures.openFds;  // the one reading the folder
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxFds = static_cast<long>(limit.rlim_cur);
  return figures;
}

}  // namespace platform
