// A dashboard fed with made-up snapshots of two streams, so the terminal side can be exercised
// without the agent. Exits 0 when the user leaves, 1 with "error: ..." when the dashboard fails.
// An optional argument names a file that receives the process id.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "ui/tui/program.h"

int main(int argc, char** argv) {
  sw::Context run = sw::InstallSignalContext();
  if (argc > 1) std::ofstream(argv[1]) << ::getpid() << "\n";
  auto prog = sw::ui::tui::New();
  std::jthread feeder([&](std::stop_token stop) {
    for (uint64_t n = 1; !stop.stop_requested(); ++n) {
      for (const char* id : {"udp://:5002", "srt://:6000?passphrase=secreto-de-prueba"}) {
        sw::monitor::Snapshot s;
        s.SourceID = id;
        s.URI = id;
        s.Health = sw::monitor::Health::Receiving;
        s.Uptime = sw::Duration(static_cast<int64_t>(n) * 100'000'000);
        s.Status.Detail = "conectado";
        s.Transport.PacketsReceived = n * 100;
        s.TS.Synced = true;
        s.TS.TotalPackets = n * 700;
        s.TS.MbpsTotal = 4.5;
        s.TS.PIDs.Add(sw::ts::PIDStats{256, "H.264/AVC prog 1 +PCR", n * 700, 4.5, 0, 0, 0, false});
        prog->Update(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto r = prog->Run(run);
  feeder.request_stop();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().what());
    return 1;
  }
  return 0;
}
