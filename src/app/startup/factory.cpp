/*
 * Produces the function that turns a stream URL into a source. NewSourceFactory first fills in the
 * builders and the warning function the caller left empty, then moves the options into the
 * returned function. Each call parses the URL, warns about multicast problems, picks a transport
 * by kind and, when the configuration asks for RTP, wraps that transport. Failures to parse or
 * build come back as errors.
 */
#include "app/startup/factory.h"

#include "base/log.h"
#include "base/text.h"
#include "source/hls/hls.h"
#include "source/mcast/mcast.h"
#include "source/rtp/rtp.h"
#include "source/srt/srt.h"
#include "source/udp/udp.h"

namespace sw::startup {

monitor::SourceFactory NewSourceFactory(FactoryOptions opts) {
  if (!opts.Warn) opts.Warn = [](const std::string& w) { sw::Warn(w); };
  if (!opts.SRT) {
    // Stall is copied into the builder because opts itself is moved into the returned function
    // further down.
    opts.SRT = [stall = opts.Stall](
                   const config::StreamConfig& c) -> Result<std::shared_ptr<source::StreamSource>> {
      auto r = source::srt::Source::New(
          source::srt::Options{c.Address, c.Mode, c.Latency, c.Passphrase, c.StreamID, {}, stall});
      if (!r) return r.error();
      return std::shared_ptr<source::StreamSource>(*r);
    };
  }
  if (!opts.HLS) {
    opts.HLS = [](const config::StreamConfig& c) -> Result<std::shared_ptr<source::StreamSource>> {
      auto r = source::hls::Source::New(
          source::hls::Options{c.Address, c.Variant, c.Timeout, c.Headers});
      if (!r) return r.error();
      return std::shared_ptr<source::StreamSource>(*r);
    };
  }
  // The returned function owns the options, so it stays valid after NewSourceFactory returns.
  return [opts = std::move(opts)](
             const std::string& url) -> Result<std::shared_ptr<source::StreamSource>> {
    Result<config::StreamConfig> parsed = config::Parse(url);
    if (!parsed) return parsed.error();
    const config::StreamConfig& cfg = *parsed;

    // Preflight findings are only reported; the multicast source is still built below.
    if (cfg.Kind == config::kKindMulticast) {
      for (const std::string& w : source::mcast::Preflight(cfg.Interface, opts.ProcRoot)) {
        opts.Warn(w);
      }
    }

    std::shared_ptr<source::StreamSource> base;
    if (cfg.Kind == config::kKindHLS && opts.HLS) {
      Result<std::shared_ptr<source::StreamSource>> r = opts.HLS(cfg);
      if (!r) return r.error();
      base = *r;
    } else if (cfg.Kind == config::kKindSRT && opts.SRT) {
      Result<std::shared_ptr<source::StreamSource>> r = opts.SRT(cfg);
      if (!r) return r.error();
      base = *r;
    } else if (cfg.Kind == config::kKindUDP) {
      if (cfg.Address.empty()) return Error("udp: falta dirección de bind");
      base = std::make_shared<source::udp::Source>(source::udp::Options{cfg.Address, cfg.RcvBuf});
    } else if (cfg.Kind == config::kKindMulticast) {
      auto r = source::mcast::New(
          source::mcast::Options{cfg.Group, cfg.Address, cfg.Interface, cfg.SSMSource, cfg.RcvBuf});
      if (!r) return r.error();
      base = *r;
    } else {
      return Errorf("transporte desconocido {}", Quote(cfg.Kind));
    }

    // RTP is a layer over whichever transport was chosen: a UDP configuration with RTP set yields
    // an rtp::Source that holds the udp::Source. Without RTP the transport is returned bare.
    if (cfg.RTP)
      return std::shared_ptr<source::StreamSource>(
          std::make_shared<source::rtp::Source>(std::move(base), opts.Stall));
    return base;
  };
}

}  // namespace sw::startup
