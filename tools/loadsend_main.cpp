// sw-loadsend: emits N synthetic TS streams at R Mbit/s each to consecutive UDP ports.
//   sw-loadsend [-host 127.0.0.1] [-port 5000] [-n 1] [-rate 10] [-rtp] [-duration 10s]
//               [-mcast-if 127.0.0.1]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "loadsend.h"

// Turns the options into a LoadOptions, runs one LoadSender for the given time or until a signal,
// then prints its totals. Bad arguments exit with 2, a failed Start with 1.
int main(int argc, char** argv) {
  sw::tools::LoadOptions o;
  sw::Duration duration{};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Advances i past the value it returns, so the loop doesn't take that value for an option.
    // Only options that call it consume a second argument.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "error: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-host") {
      o.Host = val();
    } else if (a == "-port") {
      o.BasePort = std::atoi(val().c_str());
    } else if (a == "-n") {
      // Text that isn't a number becomes 0, which Start then rejects; the same holds for -rate.
      o.Streams = std::atoi(val().c_str());
    } else if (a == "-rate") {
      o.Mbps = std::atof(val().c_str());
    } else if (a == "-rtp") {
      o.RTP = true;
    } else if (a == "-mcast-if") {
      o.MulticastIf = val();
    } else if (a == "-duration") {
      auto d = sw::ParseDuration(val());
      if (!d.ok()) {
        std::fprintf(stderr, "error: %s\n", d.error().what());
        return 2;
      }
      duration = *d;
    } else {
      std::fprintf(stderr,
                   "usage: sw-loadsend [-host H] [-port P] [-n N] [-rate MBPS] [-rtp] "
                   "[-duration D] [-mcast-if ADDR]\n");
      return 2;
    }
  }
  sw::Context ctx = sw::InstallSignalContext();
  sw::tools::LoadSender s;
  if (auto r = s.Start(o); !r.ok()) {
    std::fprintf(stderr, "error: %s\n", r.error().what());
    return 1;
  }
  // Without -duration the value stays zero, which means run until cancelled.
  if (duration.count() > 0) {
    ctx.SleepFor(duration);
  } else {
    ctx.Wait();
  }
  // Joins the sending thread, so the counts printed next are final.
  s.Stop();
  std::printf("sent %llu datagrams, %llu refused\n", static_cast<unsigned long long>(s.Sent()),
              static_cast<unsigned long long>(s.Failed()));
  return 0;
}
