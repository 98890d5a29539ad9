/*
 * Runs snmptrapd as a child process in its own temporary directory and turns its log back into
 * notifications. The constructor returns early when the program or directory is unavailable,
 * leaving ok_ false, so ok() comes first. Each read parses the whole log again, so polling keeps
 * no state.
 */
#include "snmp/trapd.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/net.h"

namespace sw::snmp::testing {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  // A log that does not exist yet reads as an empty string, which lets the constructor poll early.
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string Notification::Get(const std::string& oid) const {
  for (const auto& v : vars) {
    if (v.oid == oid) return v.value;
  }
  return "";
}

TrapReceiver::TrapReceiver(const std::string& community, const std::string& mibDir) {
  if (!sw::testing::HaveProgram("snmptrapd") && !std::filesystem::exists("/usr/sbin/snmptrapd")) {
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "sw-trapd-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  // Set only once mkdtemp has made the directory, because the destructor deletes whatever dir_
  // names.
  dir_ = tmpl;
  {
    // The inner scope closes the file, so the configuration is on disk before the daemon starts.
    std::ofstream conf(dir_ + "/snmptrapd.conf");
    conf << "authCommunity log " << community << "\n";
  }
  port_ = sw::testing::FreeUDPPort();
  std::vector<std::string> argv = {
      "/usr/sbin/snmptrapd",
      "-f",
      "-C",
      "-c",
      dir_ + "/snmptrapd.conf",
      "-Lf",
      dir_ + "/trap.log",
      "-n",  // numeric sender addresses
  };
  if (mibDir.empty()) {
    argv.insert(argv.end(), {"-m", "", "-On"});
  } else {
    argv.insert(argv.end(), {"-M", mibDir, "-m", "SIGWARDEN-MIB"});
  }
  // Notifications() relies on this framing: a TRAP line, one varbind per line, then END.
  argv.insert(argv.end(), {"-F", "TRAP %P\n%V\n%v\nEND\n", "-p", dir_ + "/pid",
                           "udp:127.0.0.1:" + std::to_string(port_)});
  proc_ = std::make_unique<sw::testing::Process>(argv);
  // snmptrapd writes its version line once it listens.
  ok_ = sw::testing::WaitUntil([&] { return Log().find("NET-SNMP version") != std::string::npos; },
                               20 * kSecond);
}

TrapReceiver::~TrapReceiver() {
  // The daemon stops before its directory goes.
  proc_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string TrapReceiver::Target() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TrapReceiver::Log() const { return readFile(dir_ + "/trap.log"); }

std::vector<Notification> TrapReceiver::Notifications() const {
  std::vector<Notification> out;
  std::istringstream in(Log());
  std::string line;
  Notification cur;
  bool inTrap = false;
  while (std::getline(in, line)) {
    if (line.rfind("TRAP ", 0) == 0) {
      cur = Notification{};
      size_t c = line.find("community ");
      if (c != std::string::npos) cur.community = line.substr(c + 10);
      inTrap = true;
    } else if (line == "END") {
      // Stored only at END, so a half-written trap waits for a later read.
      if (inTrap) out.push_back(cur);
      inTrap = false;
    } else if (inTrap) {
      size_t eq = line.find(" = ");
      if (eq != std::string::npos) cur.vars.push_back({line.substr(0, eq), line.substr(eq + 3)});
    }
  }
  return out;
}

std::vector<Notification> TrapReceiver::WaitFor(size_t n) const {
  // A timeout is not reported here; callers check the size.
  sw::testing::WaitUntil([&] { return Notifications().size() >= n; }, 20 * kSecond);
  return Notifications();
}

}  // namespace sw::snmp::testing
