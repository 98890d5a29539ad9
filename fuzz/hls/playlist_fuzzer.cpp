// Playlists and attribute lists come from any HTTP server a stream URL names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "source/hls/playlist.h"

// Nothing about the results is asserted: a run fails only on a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace sw::source::hls;  // NOLINT(google-build-using-namespace)
  auto pl = ParsePlaylist(in, "https://cdn.example.com/live/chan/master.m3u8?tok=1");
  if (pl.ok()) {
    // These helpers take URIs that come from the input, so they see whatever the parser let
    // through.
    for (const auto& v : pl->Variants) {
      (void)VariantDisplay(v);
      (void)AlternativeURL("https://cdn.example.com/live/chan/master.m3u8", v.URI);
      (void)Authorized(v.URI, "https://cdn.example.com/live/chan/master.m3u8");
    }
    // The first four input bytes double as the selection text; substr shortens this for smaller
    // inputs. An empty variant list is not passed on.
    if (!pl->Variants.empty()) (void)ChooseVariant(pl->Variants, in.substr(0, 4));
    for (const auto& s : pl->Segments) (void)sw::config::RedactSecrets(s.URI);
  }
  (void)ParseAttributes(in);
  (void)DetectFormat(std::span<const uint8_t>(data, size));
  return 0;
}
