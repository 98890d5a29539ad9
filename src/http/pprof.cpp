/*
 * Answers the /debug/pprof/ requests about the running process from gperftools, /proc and the
 * dynamic loader. Routes binds paths to handlers, and those that capture this need the Profiler to
 * outlive the router and its copies. A CPU profile outlasts its handler call: profile starts the
 * profiler and opens a stream, then the cpu_ thread sleeps, stops the profiler, sends the file and
 * clears busy_. mu_ guards busy_, so a second CPU profile is turned away while one runs.
 */
#include "http/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace sw::http {

namespace {

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string. Reading through the stream buffer needs no
  // size up front, which matters for /proc files, whose reported size is 0.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void plain(Response& resp, int status, std::string body) {
  resp.Status = status;
  resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header.Set("X-Content-Type-Options", "nosniff");
  resp.Body = std::move(body);
}

std::string symbolize(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || !info.dli_sname) return "";
  int status = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Names that are not C++ mangled, such as main, make the demangler fail, so the raw symbol is
  // used instead.
  std::string name = status == 0 && dem ? dem : info.dli_sname;
  std::free(dem);
  return name;
}

// The heap sample of tcmalloc; empty when the program runs on another allocator. tcmalloc is
// looked up at run time: only the release executable is linked with it (sanitizer builds and the
// benchmarks keep their own allocator).
// (No vptr check: it would need tcmalloc's type information at link time.)
__attribute__((no_sanitize("vptr"))) std::string heapSample() {
  using Instance = MallocExtension* (*)();
  auto instance =
      reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  std::string out;
  // When no loaded object exports the symbol, dlsym gives null and out stays empty, which named
  // answers with 501.
  if (MallocExtension* ext = instance ? instance() : nullptr) ext->GetHeapSample(&out);
  return out;
}

}  // namespace

Profiler::Profiler() = default;

Profiler::~Profiler() {
  // The thread uses mu_ and busy_, so it must end before the members go. Without the stop request
  // the join could last the whole profile, up to an hour.
  if (cpu_.joinable()) {
    cpu_.request_stop();
    cpu_.join();
  }
}

Router Profiler::Routes() {
  Router r;
  r.Handle("/debug/pprof/", [this](const Request& q, Response& w) { named(q, w); });
  // The filter is copied here, so one set later does not reach this router.
  r.Handle("/debug/pprof/cmdline", [filter = cmdline_](const Request&, Response& w) {
    std::string cmd = readFile("/proc/self/cmdline");
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    plain(w, 200, filter ? filter(cmd) : cmd);
  });
  r.Handle("/debug/pprof/profile", [this](const Request& q, Response& w) { profile(q, w); });
  r.Handle("/debug/pprof/symbol", [](const Request& q, Response& w) {
    // GET: whether symbols are served; POST: "0xADDR+0xADDR..." -> one "0xADDR name" per line.
    if (q.Method != "POST") return plain(w, 200, "num_symbols: 1\n");
    std::string out;
    std::string_view body = q.Body;
    while (!body.empty()) {
      size_t plus = body.find('+');
      // For "0x10+0x20" the first token is "0x10" and "0x20" remains; with no plus left, substr
      // takes everything and the loop ends. Base 0 makes strtoull honour the 0x prefix.
      std::string_view tok = body.substr(0, plus);
      body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
      uintptr_t addr = std::strtoull(std::string(tok).c_str(), nullptr, 0);
      std::string name = symbolize(addr);
      if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
    }
    plain(w, 200, out);
  });
  r.Handle("/debug/pprof/trace", [](const Request&, Response& w) {
    plain(w, 501, "la traza de ejecución no está disponible en este agente\n");
  });
  return r;
}

void Profiler::named(const Request& req, Response& resp) {
  // The router sends only paths under this prefix here, so "/debug/pprof/heap" gives "heap";
  // substr would throw on a path shorter than the prefix.
  std::string name = req.Path.substr(std::string_view("/debug/pprof/").size());
  if (name.empty()) {
    resp.Header.Set("Content-Type", "text/html; charset=utf-8");
    resp.Body =
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<p>Perfiles:</p>\n<ul>\n"
        "<li><a href=\"profile?seconds=30\">profile</a>: perfil de CPU (seconds=N)</li>\n"
        "<li><a href=\"heap\">heap</a>: muestra del heap</li>\n"
        "<li><a href=\"cmdline\">cmdline</a>: línea de comando</li>\n"
        "<li><a href=\"symbol\">symbol</a>: símbolos de direcciones</li>\n"
        "</ul>\n</body></html>\n";
    return;
  }
  if (name == "heap" || name == "allocs") {
    std::string sample = heapSample();
    if (sample.empty()) {
      return plain(resp, 501,
                   "perfil de heap no disponible: el agente no corre sobre tcmalloc con muestreo "
                   "(TCMALLOC_SAMPLE_PARAMETER)\n");
    }
    resp.Header.Set("Content-Type", "application/octet-stream");
    resp.Header.Set("Content-Disposition", "attachment; filename=\"heap\"");
    resp.Body = std::move(sample);
    return;
  }
  plain(resp, 404, "perfil desconocido\n");
}

void Profiler::profile(const Request& req, Response& resp) {
  int64_t secs = 30;
  if (std::string s = req.QueryValue("seconds"); !s.empty()) {
    std::optional<int64_t> v = ParseInt(s);
    if (!v || *v <= 0) return plain(resp, 400, "seconds inválido\n");
    // seconds=7200 is cut to 3600, while 0 and negative values were refused above.
    secs = std::min<int64_t>(*v, 3600);
  }
  std::lock_guard lk(mu_);
  if (busy_) return plain(resp, 500, "ya hay un perfil de CPU en curso\n");
  char path[] = "/tmp/sigwarden-cpu-XXXXXX";
  // Only the unique name is needed, since ProfilerStart opens the file itself.
  int fd = mkstemp(path);
  if (fd < 0) return plain(resp, 500, "no se pudo crear el archivo del perfil\n");
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    return plain(resp, 500, "no se pudo iniciar el perfil de CPU\n");
  }
  // Set only once the profiler runs, so the failures above leave it false.
  busy_ = true;
  resp.Header.Set("Content-Type", "application/octet-stream");
  resp.Header.Set("Content-Disposition", "attachment; filename=\"profile\"");
  std::shared_ptr<Stream> out = resp.StartStream();
  // Joining under mu_ cannot deadlock: the thread clears busy_ under this lock as its last step,
  // so it no longer needs the lock once busy_ reads false.
  if (cpu_.joinable()) cpu_.join();  // the previous one has finished (busy_ was false)
  cpu_ = std::jthread([this, out, file = std::string(path), secs](std::stop_token stop) {
    // Ends early when the client leaves, the server shuts down or the profiler is destroyed.
    Context wait = out->Done().Child();
    std::stop_callback cb(stop, [&] { wait.Cancel(); });
    wait.SleepFor(secs * kSecond);
    // Stopping flushes and closes the file, so it must come before the read.
    ProfilerStop();
    std::string data = readFile(file);
    ::unlink(file.c_str());
    out->TryWrite(data);  // the queue is empty: taken whole unless the client left
    out->Close();
    std::lock_guard lk(mu_);
    busy_ = false;
  });
}

}  // namespace sw::http
