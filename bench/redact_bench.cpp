// Replacing every stream URL by its public identifier in a whole file (the diagnostics bundle,
// a viewer's answer): one pass with every URL at once, against the former one pass per URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/replace.h"
#include "config/config.h"
#include "config/redactor.h"

namespace {

using namespace sw;  // NOLINT(google-build-using-namespace)

constexpr int kStreams = 500;

std::vector<std::string> urls() {
  std::vector<std::string> out;
  for (int i = 0; i < kStreams; i++) {
    out.push_back(fmt::format("srt://10.0.{}.{}:9000?streamid=ch{}&passphrase=clave-secreta-{}",
                              i / 250, i % 250, i, i));
  }
  return out;
}

// snapshots.json as the bundle writes it: one indented object per stream naming its URL twice,
// with about 2 KB of figures.
std::string snapshotsFile(const std::vector<std::string>& us) {
  std::string out = "{\n";
  for (const std::string& u : us) {
    out += fmt::format("  \"{}\": {{\n    \"SourceID\": \"{}\",\n    \"URI\": \"{}\",\n",
                       config::PublicID(u), JsonEscape(u, false), JsonEscape(u, false));
    for (int k = 0; k < 60; k++) out += fmt::format("    \"Figure{}\": {},\n", k, k * 1234567);
    out += "    \"health\": \"RECEIVING\"\n  },\n";
  }
  out += "}\n";
  return out;
}

// The former way: for each URL, longest first, one scan of the whole text per form.
std::string perURL(std::string text, std::vector<std::string> us) {
  std::sort(us.begin(), us.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
      text.replace(pos, from.size(), to);
    }
  };
  for (const std::string& u : us) {
    std::string id = config::PublicID(u);
    replaceAll(JsonEscape(u, true), JsonEscape(id, true));
    replaceAll(JsonEscape(u, false), JsonEscape(id, false));
  }
  return text;
}

void BM_RedactSnapshots500OnePass(benchmark::State& state) {
  const std::vector<std::string> us = urls();
  const std::string text = snapshotsFile(us);
  for (auto _ : state) {
    config::Redactor r(us);  // built per bundle, as the handler does
    benchmark::DoNotOptimize(r.Apply(text));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RedactSnapshots500OnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedactSnapshots500PerURL(benchmark::State& state) {
  const std::vector<std::string> us = urls();
  const std::string text = snapshotsFile(us);
  for (auto _ : state) benchmark::DoNotOptimize(perURL(text, us));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RedactSnapshots500PerURL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
