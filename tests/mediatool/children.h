// Test helpers: the child processes of this process and its open descriptors, read from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sw::mediatool {

struct Child {
  int pid = 0;
  char state = '?';     // Z for a zombie
  std::string cmdline;  // arguments separated by spaces
};

inline std::vector<Child> Children() {
  std::vector<Child> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // A process that ends while it is read makes /proc fail the read, which the stream library
    // reports by throwing: it is gone, so it is skipped.
    try {
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      if (!std::getline(st, line)) continue;
      size_t rp = line.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream rest(line.substr(rp + 2));
      char state;
      std::string ppid;
      rest >> state >> ppid;
      if (ppid != self) continue;
      std::ifstream cl("/proc/" + std::string(e->d_name) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cl)), {});
      for (char& c : args) {
        if (c == '\0') c = ' ';
      }
      out.push_back(Child{static_cast<int>(pid), state, args});
    } catch (const std::exception&) {
      continue;
    }
  }
  closedir(d);
  return out;
}

inline size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace sw::mediatool
