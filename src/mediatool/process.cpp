/*
 * Starts an external program with posix_spawn, feeds and drains its pipes, and reaps it. Start
 * gives the child its pipe ends as descriptors 0 to 2 and registers a callback that kills it on
 * cancellation. Wait reaps the child and stores its status and CPU time under the mutex that Kill
 * also takes. Run drives all of this from one poll loop on the calling thread, while WriteAll and
 * ReadLines are plain loops over a descriptor the caller supplies.
 */
#include "mediatool/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace sw::mediatool {

namespace {

// Start attaches this to the system's text and IsSpawnError looks for it; pipe errors are built
// without it, which tells the two apart.
const Error kSpawnError("no se pudo lanzar el programa");

std::string sysText(int err) { return std::strerror(err); }

bool executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, so the mode alone would accept them.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Resets the descriptor to -1, so closing twice is harmless and cannot hit a number the system has
// since reused.
void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes whatever ends it still holds, which covers the early returns of Start.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    closeFD(r);
    closeFD(w);
  }
};

// Restores the signal mask and dispositions the agent changed for itself: the run context
// blocks SIGINT and SIGTERM in every thread and the agent ignores SIGPIPE, and a child would
// inherit both.
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() {
    posix_spawnattr_init(&a);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&def, s);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setsigdefault(&a, &def);
    // Its own process group: a Ctrl-C at the terminal is the agent's to handle, and the agent
    // ends its children itself.
    posix_spawnattr_setpgroup(&a, 0);
    posix_spawnattr_setflags(
        &a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

struct FileActions {
  posix_spawn_file_actions_t f;
  FileActions() { posix_spawn_file_actions_init(&f); }
  ~FileActions() { posix_spawn_file_actions_destroy(&f); }
};

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  // A write to a closed pipe left SIGPIPE pending on this thread: take it before unblocking.
  sigset_t set, pending;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) == 1) {
    // A zero timeout takes the pending signal without ever waiting for one.
    timespec zero{};
    sigtimedwait(&set, nullptr, &zero);
  }
  // Puts the saved mask back instead of unblocking SIGPIPE outright, so an outer block on the same
  // thread stays in force.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool IsSpawnError(const Error& e) { return e.Is(kSpawnError); }

std::string Find(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash is a path: it is checked as it stands and never searched for.
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t c = rest.find(':');
    // On the last entry c is npos and substr takes all that is left. A search path of
    // "/usr/bin::/opt" gives "/usr/bin", then "." for the empty entry, then "/opt".
    std::string dir(rest.substr(0, c));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (executable(cand)) return cand;
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  for (const char* dir : kFallbackDirs) {
    std::string cand = std::string(dir) + "/" + name;
    if (executable(cand)) return cand;
  }
  return "";
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const Command& cmd) {
  Pipe in, out, err;
  for (auto [want, p] : {std::pair{cmd.Stdin, &in}, {cmd.Stdout, &out}, {cmd.Stderr, &err}}) {
    if (!want) continue;
    int fds[2];
    // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a leaked
    // write end would hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(sysText(errno));
    p->r = fds[0];
    p->w = fds[1];
  }
  FileActions fa;
  int childIn = cmd.Stdin ? in.r : -1;
  int childOut = cmd.Stdout ? out.w : -1;
  int childErr = cmd.Stderr ? err.w : -1;
  int fdNo = 0;
  for (int fd : {childIn, childOut, childErr}) {
    if (fd >= 0) {
      // The duplicate does not inherit close-on-exec, so it survives into the program while the
      // original does not.
      posix_spawn_file_actions_adddup2(&fa.f, fd, fdNo);
    } else {
      posix_spawn_file_actions_addopen(&fa.f, fdNo, "/dev/null", fdNo == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
    ++fdNo;
  }
  // Whatever else the agent has open (sockets, the database) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.f, 3);
  SpawnAttr attr;

  // The pointers refer to the strings in cmd, which must stay unchanged until posix_spawn returns;
  // the list has to end with a null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const std::string& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.Path.c_str(), &fa.f, &attr.a, argv.data(), environ);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return Errorf("{}", Error(sysText(rc), kSpawnError));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The parent must drop the child's ends: with its own copy of out.w open, reading out.r would
  // never reach end of file.
  closeFD(in.r);
  closeFD(out.w);
  closeFD(err.w);
  // Swapping leaves -1 in the Pipe, whose destructor then does not close what the Process now
  // owns.
  std::swap(p->in_, in.w);
  std::swap(p->out_, out.r);
  std::swap(p->err_, err.r);
  Process* raw = p.get();
  p->onCancel_ = ctx.OnCancel([raw] { raw->Kill(); });
  return p;
}

Process::~Process() {
  // Unregistered first, because the callback holds a bare pointer to this object.
  onCancel_.reset();
  closeFD(in_);
  closeFD(out_);
  closeFD(err_);
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    // Without the kill, Wait would block for as long as the child chose to run.
    Kill();
    Wait();
  }
}

void Process::CloseStdin() { closeFD(in_); }

void Process::Kill() {
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

int Process::Wait() {
  {
    // The lock is dropped again before waitid; held across it, Kill would block until the child
    // ended by itself.
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait for the end without reaping, so that a concurrent Kill can never hit a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // Another caller may have reaped the child while this one was waiting; a second wait4 would find
  // no such child.
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  struct rusage ru {};
  do {
    r = ::wait4(pid_, &st, 0, &ru);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r > 0) {
    auto tv = [](const timeval& v) { return v.tv_sec * kSecond + v.tv_usec * kMicrosecond; };
    cpu_ = tv(ru.ru_utime) + tv(ru.ru_stime);
  }
  if (r < 0) {
    status_ = -1;
  } else if (WIFEXITED(st)) {
    status_ = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    // A child ended by SIGKILL, signal 9, gives 137.
    status_ = 128 + WTERMSIG(st);
  }
  return status_;
}

Duration Process::CPUTime() const {
  std::lock_guard lock(mu_);
  return cpu_;
}

bool WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool ReadLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& fn) {
  std::string buf;
  char tmp[8192];
  while (true) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t start = 0;
    // Reading "ab\ncd" hands over "ab" and keeps "cd" for the next read to complete. The view
    // points into buf and is valid only during the call to fn.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLine) return false;
      fn(line);
    }
    buf.erase(0, start);
    // Checked on the unfinished line too, so input without any line end cannot grow the buffer
    // much beyond maxLine plus one read.
    if (buf.size() > maxLine) return false;
  }
  // The last line may lack its line end; it is handed over all the same.
  if (!buf.empty()) fn(buf);
  return true;
}

Result<Outcome> Run(const Context& ctx, Command cmd, std::span<const uint8_t> input, Duration limit,
                    size_t maxOut) {
  constexpr size_t kTail = 4096;
  // The loop below needs all three pipes, whatever the caller set.
  cmd.Stdin = cmd.Stdout = cmd.Stderr = true;
  Result<std::unique_ptr<Process>> started = Process::Start(ctx, cmd);
  if (!started) return started.error();
  Process& p = **started;
  SigpipeBlock noSigpipe;
  // A blocking write of a large input could stall while the child is itself stuck on a full output
  // pipe, and then neither would move and the limit would go unnoticed.
  for (int fd : {p.StdinFD(), p.StdoutFD(), p.StderrFD()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // The loop closes standard input only after a write, so with nothing to send it is closed here;
  // a tool that reads to the end of its input would otherwise hang.
  if (input.empty()) p.CloseStdin();

  Outcome res;
  MonoTime deadline = MonoNow() + limit;
  bool outOpen = true, errOpen = true;
  char buf[16384];
  while (outOpen || errOpen) {
    Duration left = deadline - MonoNow();
    if (left <= Duration::zero()) {
      res.TimedOut = true;
      p.Kill();
      break;
    }
    // poll skips negative descriptors, so standard input drops out by itself once CloseStdin has
    // set it to -1.
    pollfd fds[3] = {
        {p.StdoutFD(), POLLIN, 0}, {p.StderrFD(), POLLIN, 0}, {p.StdinFD(), POLLOUT, 0}};
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    // The process is killed when ctx ends, which closes its pipes; the slice only bounds how
    // late the limit is noticed.
    int ms = static_cast<int>(std::min<int64_t>(left.count() / 1'000'000 + 1, 100));
    int n = ::poll(fds, 3, ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Any event counts, not just POLLOUT: when the child has closed its input, the write fails and
    // the pipe gets closed below.
    if (fds[2].revents != 0) {
      ssize_t w = ::write(p.StdinFD(), input.data(), input.size());
      if (w > 0) input = input.subspan(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) p.CloseStdin();
    }
    if (fds[0].revents != 0) {
      ssize_t r = ::read(p.StdoutFD(), buf, sizeof buf);
      if (r > 0) {
        // With maxOut 100000 and 98304 bytes held, a read of 16384 keeps 1696. Later output is
        // still read but dropped, so the child does not block on a full pipe.
        size_t keep =
            std::min(static_cast<size_t>(r), maxOut - std::min(maxOut, res.Stdout.size()));
        res.Stdout.append(buf, keep);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outOpen = false;
      }
    }
    if (fds[1].revents != 0) {
      ssize_t r = ::read(p.StderrFD(), buf, sizeof buf);
      if (r > 0) {
        res.StderrTail.append(buf, static_cast<size_t>(r));
        if (res.StderrTail.size() > kTail) res.StderrTail.erase(0, res.StderrTail.size() - kTail);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        errOpen = false;
      }
    }
  }
  if (ctx.Cancelled()) p.Kill();
  // Has to come before CPUTime, which stays zero until the child is reaped.
  res.Status = p.Wait();
  res.CPU = p.CPUTime();
  return res;
}

}  // namespace sw::mediatool
