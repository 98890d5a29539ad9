#include "prom/prom.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <unordered_map>

#include "config/config.h"

namespace sw::prom {

// The digits are the shortest that read back to v; only the notation depends on magnitude. Decimal
// exponents from -4 to 5 print plainly, others in exponent form: 999999 stays "999999", 1000000
// gives "1e+06", 0.0001 stays "0.0001" and 0.00001 gives "1e-05". NaN and the infinities must
// return first, because their to_chars text has no exponent to parse.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // The shortest digits that read back to v, in exponent form to learn the decimal exponent.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  // A view into buf, not a copy: it is valid only until buf is written again by the fixed-form
  // conversion below.
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus sign, so "e+06" is read from the 0 and gives 6, while "e-05"
  // is read from the minus and gives -5.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The copy into a string has to happen here, before buf is reused. The range check also bounds
  // the fixed form: no value that passes it needs long runs of zeros, so 64 characters are enough.
  if (exp < -4 || exp >= 6) return std::string(sci);
  auto [fend, fec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fend);
}

// Backslash, double quote and newline are the characters the text format requires to be escaped in
// a label value; left raw, a quote would end the value early and a newline would split the sample
// line. Other bytes pass through unchanged, so UTF-8 names survive.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// Durations count nanoseconds, so 1500000000 becomes 1.5.
double seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }
// Unix time in seconds with its fraction; a double cannot hold present-day nanoseconds exactly, so
// the last digits are rounded.
double seconds(Time t) { return static_cast<double>(t.UnixNano()) / 1e9; }
double flag(bool b) { return b ? 1 : 0; }
// Counters above 2^53 lose their lowest digits in a double.
double count(uint64_t n) { return static_cast<double>(n); }

using Label = std::pair<std::string_view, std::string_view>;

// Families in order of first use; each keeps its header and sample lines.
class Builder {
 public:
  // An empty suffix makes the sample name equal to the family name, as gauges and counters need.
  void Add(std::string_view name, std::string_view typ, std::string_view help,
           std::initializer_list<Label> labels, double value) {
    AddSample(name, typ, help, "", labels, value);
  }

  // A sample named family + suffix (histogram _bucket, _sum, _count) under the family's header.
  void AddSample(std::string_view name, std::string_view typ, std::string_view help,
                 std::string_view suffix, std::initializer_list<Label> labels, double value) {
    // The first call for a name fixes the family's place on the page, its type and its help. Later
    // calls reuse the stored header and ignore the type and help they pass, which is why some
    // callers give an empty help for a second sample.
    auto it = index_.find(name);
    Family* f;
    if (it == index_.end()) {
      // The index is recorded before the push, when the current size is the position the new
      // family is about to take.
      index_.emplace(name, families_.size());
      families_.push_back(Family{name, typ, help, {}});
      // This pointer is good only within this call: the next new family may reallocate the vector.
      // The index map therefore keeps positions, not pointers.
      f = &families_.back();
    } else {
      f = &families_[it->second];
    }
    // Label values are copied into the samples text here, so callers may pass views of temporaries
    // that live just as long as the call.
    std::string& out = f->samples;
    out.append(name);
    out.append(suffix);
    if (labels.size() > 0) {
      // Room for four labels with no bound check below: a caller must not pass more. The widest
      // set in use is that of sigwarden_ts_service_info (source, program, service, provider).
      std::array<Label, 4> sorted{};
      size_t n = 0;
      for (const Label& l : labels) sorted[n++] = l;
      // Sorting by label name makes the output independent of the order in the call: source then
      // pid in the code is written as {pid="256",source="x"}.
      std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
      out.push_back('{');
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        out.append(sorted[i].first);
        out.append("=\"");
        appendEscaped(out, sorted[i].second);
        out.push_back('"');
      }
      out.push_back('}');
    }
    out.push_back(' ');
    out.append(FormatValue(value));
    out.push_back('\n');
  }

  // Families come out in order of first use, each as a HELP line, a TYPE line and its collected
  // samples. The size is only a reservation estimate; a long help text may exceed it and the
  // string then grows.
  std::string Page() const {
    size_t size = 0;
    for (const Family& f : families_) size += f.samples.size() + 2 * f.name.size() + 64;
    std::string page;
    page.reserve(size);
    for (const Family& f : families_) {
      // The help text is written as it is, without escaping, so a family's help must hold no
      // newline or backslash.
      page.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
      page.append("# TYPE ").append(f.name).append(" ").append(f.typ).append("\n");
      page.append(f.samples);
    }
    return page;
  }

 private:
  // Most values need no escaping, and the search first spares them the temporary string that
  // EscapeLabel builds.
  static void appendEscaped(std::string& out, std::string_view v) {
    if (v.find_first_of("\\\"\n") == std::string_view::npos) {
      out.append(v);
    } else {
      out.append(EscapeLabel(v));
    }
  }

  struct Family {
    // Views, not copies: name, type and help must outlive the builder. Callers pass string
    // literals; a name put together at run time would dangle by the time Page reads it.
    std::string_view name, typ, help;
    std::string samples;
  };
  std::vector<Family> families_;
  // The keys view the same characters as the names in families_, and the values are positions in
  // that vector.
  std::unordered_map<std::string_view, size_t> index_;
};

constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kCounter = "counter";

using Indicator = std::pair<std::string_view, uint64_t>;

// The TR 101 290 error counters, one sample per indicator.
void trErrors(Builder& b, std::string_view src, std::span<const Indicator> indicators) {
  // Several calls per stream feed this one family, so an indicator must appear in only one of the
  // lists passed for a stream; a repeat would give two samples with identical labels.
  for (const auto& [name, v] : indicators) {
    b.Add("sigwarden_tr101290_errors_total", kCounter,
          "Errores ETSI TR 101 290 por indicador (P1/P2 + Unreferenced_PID)",
          {{"source", src}, {"indicator", name}}, count(v));
  }
}

// Service names, the checks that apply only to some streams, per-PID peaks and elementary-stream
// arrival, GOP, and the MDI with its inter-arrival histogram.
void analysisFamilies(Builder& b, const ts::Stats& a, std::string_view src) {
  // Applicability is published for both cases, 1 or 0, so a reader of the page can tell an
  // indicator that does not apply from one that is missing.
  const ts::TR101290& tr = a.TR;
  b.Add("sigwarden_tr101290_applicable", kGauge,
        "Indicadores TR 101 290 que dependen del stream: 1 si aplica (PCR_accuracy en CBR, "
        "prioridad 3 con SDT DVB), 0 si no corresponde",
        {{"source", src}, {"indicator", "PCR_accuracy_error"}}, flag(tr.PCRAccuracyApplicable));
  // The help is empty because the call just above has already opened this family with its text;
  // the two calls must keep that order.
  b.Add("sigwarden_tr101290_applicable", kGauge, "", {{"source", src}, {"indicator", "priority_3"}},
        flag(tr.SIExpected));
  // The second condition keeps a count that is already above zero on the page when the stream no
  // longer qualifies, so the counter does not vanish with errors on it.
  if (tr.PCRAccuracyApplicable || tr.PCRAccuracyError > 0) {
    const Indicator accuracy[] = {{"PCR_accuracy_error", tr.PCRAccuracyError}};
    trErrors(b, src, accuracy);
  }
  // Without the SI tables expected, these six series are absent, not zero: a zero would read as a
  // check that passed.
  if (tr.SIExpected) {
    const std::array<Indicator, 6> p3 = {{
        {"NIT_error", tr.NITError},
        {"SI_repetition_error", tr.SIRepetitionError},
        {"SDT_error", tr.SDTError},
        {"EIT_error", tr.EITError},
        {"RST_error", tr.RSTError},
        {"TDT_error", tr.TDTError},
    }};
    trErrors(b, src, p3);
  }
  for (const ts::ProgramInfo& p : a.Programs) {
    // An info sample with both texts empty would say nothing. One of the two is enough, and the
    // other is then an empty label value.
    if (p.Service.empty() && p.Provider.empty()) continue;
    const std::string number = std::to_string(p.Number);
    // The information is in the labels and the value is a constant 1. When the service is renamed
    // the labels change, which makes a new series.
    b.Add("sigwarden_ts_service_info", kGauge,
          "Servicio DVB de cada programa según la SDT (nombre y proveedor)",
          {{"source", src}, {"program", number}, {"service", p.Service}, {"provider", p.Provider}},
          1);
  }
  for (const ts::PIDStats& p : a.PIDs) {
    const std::string pid = std::to_string(p.PID);
    b.Add("sigwarden_ts_pid_peak_bitrate_mbps", kGauge,
          "Bitrate máximo por PID (el mayor valor de la ventana desde que apareció)",
          {{"source", src}, {"pid", pid}, {"label", p.Label}}, p.PeakMbps);
  }
  for (const ts::PCRStats& p : a.PCR) {
    // The deviation is measured against a constant rate, so it means something only for a PCR
    // found to be CBR.
    if (!p.CBR) continue;
    // Nanoseconds to seconds: 500 becomes "5e-07".
    b.Add("sigwarden_ts_pcr_accuracy_seconds", kGauge,
          "Mayor desvío del PCR respecto de la tasa constante en el último intervalo (CBR)",
          {{"source", src}, {"pid", std::to_string(p.PID)}}, p.AccuracyNs / 1e9);
  }
  for (const ts::ProgramInfo& prog : a.Programs) {
    for (const ts::StreamInfo& e : prog.Streams) {
      // With no PES start counted on the PID there is no moment to measure an age from, so none of
      // its elementary-stream samples are written.
      if (e.PES == 0) continue;
      const std::string pid = std::to_string(e.PID);
      // The list holds views, so pid has to be a named string that lives to the end of the
      // iteration; a temporary would be gone before the first Add.
      std::initializer_list<Label> el = {{"source", src}, {"pid", pid}};
      b.Add("sigwarden_ts_es_pes_age_seconds", kGauge,
            "Tiempo desde el último comienzo de PES en el PID", el, seconds(e.SincePES));
      b.Add("sigwarden_ts_es_pes_per_second", kGauge, "Comienzos de PES por segundo (intervalo)",
            el, e.PESRate);
      // GOP length and its distance in time are written together and only once a length is known,
      // which also leaves out streams without one.
      if (e.GOP > 0) {
        b.Add("sigwarden_ts_video_gop_pictures", kGauge,
              "Imágenes entre dos puntos de acceso aleatorio", el, static_cast<double>(e.GOP));
        // The statistics are in milliseconds and the metric in seconds: 2000 becomes 2.
        b.Add("sigwarden_ts_video_idr_distance_seconds", kGauge,
              "Distancia en PTS entre dos puntos de acceso aleatorio", el, e.IDRDistanceMs / 1000);
      }
    }
  }
  const ts::MDIStats& m = a.MDI;
  // This return ends the function for streams that count no datagrams, so families that do not
  // depend on datagrams have to be added above it.
  if (m.Datagrams == 0) return;
  std::initializer_list<Label> l = {{"source", src}};
  b.Add("sigwarden_mdi_delay_factor_seconds", kGauge,
        "MDI delay factor del último intervalo (RFC 4445)", l, m.DFMs / 1000);
  b.Add("sigwarden_mdi_delay_factor_max_seconds", kGauge, "Peor MDI delay factor de un intervalo",
        l, m.DFMaxMs / 1000);
  b.Add("sigwarden_mdi_media_loss_rate", kGauge,
        "MDI media loss rate: paquetes perdidos por segundo en el último intervalo", l, m.MLR);
  b.Add("sigwarden_arrival_iat_max_seconds", kGauge,
        "Mayor tiempo entre llegadas del último intervalo", l, m.IATMaxMs / 1000);
  constexpr std::string_view kIATName = "sigwarden_arrival_iat_seconds";
  constexpr std::string_view kIATHelp =
      "Tiempo entre llegadas de datagramas (marca de tiempo del kernel)";
  // Histogram buckets are cumulative: each holds the arrivals at or below its bound, while
  // IATCounts holds them per interval. Counts of 5, 3 and 2 are written as 5, 8 and 10.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < m.IATCounts.size(); ++i) {
    cumulative += m.IATCounts[i];
    // The slot after the last bound becomes "+Inf". IATCounts must therefore have exactly one slot
    // more than there are bounds: fewer would lose the "+Inf" bucket, more would repeat it. Bounds
    // are converted to seconds to match the family name, so 10 ms would read "0.01".
    const std::string le = i < std::size(ts::MDIStats::kIATBoundsMs)
                               ? FormatValue(ts::MDIStats::kIATBoundsMs[i] / 1000)
                               : "+Inf";
    b.AddSample(kIATName, "histogram", kIATHelp, "_bucket", {{"source", src}, {"le", le}},
                count(cumulative));
  }
  // The sum is converted to seconds like the bounds; mixing units would break averages computed as
  // sum over count.
  b.AddSample(kIATName, "histogram", kIATHelp, "_sum", l, m.IATSumMs / 1000);
  // After the loop the running total is also the value of the "+Inf" bucket, and the format
  // requires the two to be equal.
  b.AddSample(kIATName, "histogram", kIATHelp, "_count", l, count(cumulative));
}

void streamFamilies(Builder& b, const Entry& e, Time now) {
  const monitor::Snapshot& s = *e.Snap;
  const std::string_view src = e.PublicID;
  const bool moved = !e.At.IsZero();
  // Identity and health.
  if (!s.Name.empty()) {
    b.Add("sigwarden_stream_info", kGauge, "Metadatos del stream (nombre dado por el usuario)",
          {{"source", src}, {"name", s.Name}}, 1);
  }
  static constexpr std::array<std::string_view, 6> kStates = {"connecting", "no_data",  "receiving",
                                                              "stalled",    "degraded", "down"};
  for (size_t i = 0; i < kStates.size(); ++i) {
    b.Add("sigwarden_health_state", kGauge, "Estado de salud actual (1 en el estado activo)",
          {{"source", src}, {"state", kStates[i]}}, flag(s.Health.value() == static_cast<int>(i)));
  }
  b.Add("sigwarden_snapshot_timestamp_seconds", kGauge, "Momento del último snapshot (unix)",
        {{"source", src}}, seconds(moved ? e.At : s.At));
  b.Add("sigwarden_uptime_seconds", kGauge, "Tiempo desde que el monitor abrió este source",
        {{"source", src}}, seconds(moved ? e.Uptime : s.Uptime));

  // Transport.
  const source::TransportStats& t = s.Transport;
  std::initializer_list<Label> l = {{"source", src}};
  b.Add("sigwarden_transport_packets_received_total", kCounter, "Paquetes de transporte recibidos",
        l, count(t.PacketsReceived));
  b.Add("sigwarden_transport_bytes_received_total", kCounter, "Bytes de payload recibidos", l,
        count(t.BytesReceived));
  b.Add("sigwarden_transport_packets_per_second", kGauge, "Tasa de arribo (ventana)", l,
        t.PacketsPerSec);
  b.Add("sigwarden_transport_recv_mbps", kGauge, "Tasa de arribo en Mbps (ventana)", l,
        t.MbpsRecvRate);
  b.Add("sigwarden_transport_max_gap_seconds", kGauge, "Gap máximo entre paquetes en la ventana", l,
        seconds(t.MaxGap));
  if (t.SocketDropsSupported) {
    b.Add("sigwarden_transport_socket_drops_total", kCounter,
          "Paquetes descartados por overflow del socket (SO_RXQ_OVFL)", l, count(t.SocketDrops));
  }
  if (!t.LastPacketAt.IsZero()) {
    b.Add("sigwarden_transport_last_packet_age_seconds", kGauge, "Tiempo desde el último paquete",
          l, seconds(Duration(now.UnixNano() - t.LastPacketAt.UnixNano())));
  }

  if (t.SRT) {
    const source::SRTStats& r = *t.SRT;
    b.Add("sigwarden_srt_rtt_ms", kGauge, "RTT suavizado", l, r.MsRTT);
    b.Add("sigwarden_srt_link_capacity_mbps", kGauge,
          "Capacidad estimada del enlace (fidelidad reducida con la pila SRT en uso)", l,
          r.MbpsLinkCapacity);
    b.Add("sigwarden_srt_recv_rate_mbps", kGauge, "Tasa de recepción SRT", l, r.MbpsRecvRate);
    b.Add("sigwarden_srt_negotiated_latency_ms", kGauge, "Latencia TSBPD negociada", l,
          count(r.MsRecvTsbPdDelay));
    b.Add("sigwarden_srt_recv_buffer_ms", kGauge,
          "Datos en el buffer de recepción (con la pila SRT en uso marca ~0: se recalcula en "
          "cada ACK)",
          l, count(r.MsRecvBuf));
    b.Add("sigwarden_srt_flow_window", kGauge, "Flow window", l, count(r.PktFlowWindow));
    b.Add("sigwarden_srt_flight_size", kGauge,
          "Paquetes en vuelo (métrica de emisor: 0 en conexiones receptoras)", l,
          count(r.PktFlightSize));
    b.Add("sigwarden_srt_recv_retrans_rate", kGauge,
          "Porcentaje retransmitido/recibido en la ventana. NO es pérdida: un enlace que pierde y "
          "recupera todo marca alto y entrega el TS intacto",
          l, r.PktRecvRetransRate);
    b.Add("sigwarden_srt_recv_loss_rate", kGauge,
          "DEPRECADO — alias de sigwarden_srt_recv_retrans_rate (el nombre decía pérdida y es "
          "retransmisión)",
          l, r.PktRecvRetransRate);
    b.Add("sigwarden_srt_pkt_recv_total", kCounter, "Paquetes SRT recibidos", l, count(r.PktRecv));
    b.Add("sigwarden_srt_pkt_recv_loss_total", kCounter,
          "Huecos de secuencia detectados. La mayoría se recupera por retransmisión: la pérdida "
          "que llegó al servicio es ..._pkt_recv_lost_total",
          l, count(r.PktRecvLoss));
    b.Add("sigwarden_srt_pkt_recv_lost_total", kCounter,
          "Paquetes que nunca se entregaron: huecos vencidos (TSBPD) sin retransmisión. Esta SÍ "
          "es pérdida vista por el servicio",
          l, count(r.PktRecvLost));
    b.Add("sigwarden_srt_pkt_recv_late_total", kCounter,
          "Paquetes fuera de orden que llegaron a tiempo (reordenamiento, no pérdida)", l,
          count(r.PktRecvLate));
    b.Add("sigwarden_srt_pkt_recv_retrans_total", kCounter, "Retransmisiones recibidas", l,
          count(r.PktRecvRetrans));
    b.Add("sigwarden_srt_pkt_recv_drop_total", kCounter,
          "Descartes de llegada (duplicados/tardíos), no pérdida entregada", l,
          count(r.PktRecvDrop));
    b.Add("sigwarden_srt_pkt_recv_belated_total", kCounter, "Paquetes llegados tarde", l,
          count(r.PktRecvBelated));
    b.Add("sigwarden_srt_pkt_recv_undecrypt_total", kCounter, "Paquetes sin poder descifrar", l,
          count(r.PktRecvUndecrypt));
    b.Add("sigwarden_srt_ack_sent_total", kCounter, "ACKs enviados", l, count(r.PktSentACK));
    b.Add("sigwarden_srt_nak_sent_total", kCounter, "NAKs enviados", l, count(r.PktSentNAK));
    b.Add("sigwarden_srt_recv_unrecovered", kGauge,
          "1 = se pidieron retransmisiones y el emisor no dio ninguna (condición del emisor, no "
          "del receptor)",
          l, flag(s.SRTUnrecovered));
  }

  if (t.RTP) {
    const source::RTPStats& r = *t.RTP;
    b.Add("sigwarden_rtp_packets_received_total", kCounter, "Paquetes RTP recibidos", l,
          count(r.PacketsReceived));
    b.Add("sigwarden_rtp_lost_total", kCounter, "Paquetes RTP faltantes por gap de secuencia", l,
          count(r.Lost));
    b.Add("sigwarden_rtp_reordered_total", kCounter, "Paquetes RTP fuera de orden", l,
          count(r.Reordered));
    b.Add("sigwarden_rtp_loss_ratio", kGauge, "Pérdida RTP acumulada (0-100)", l, r.LossRate);
    b.Add("sigwarden_rtp_ssrcs_seen", kGauge,
          "SSRC distintos observados (>1 = dual-path/crosstalk, diagnosticar)", l,
          static_cast<double>(r.SSRCsSeen));
  }

  if (t.HLS) {
    const source::HLSStats& h = *t.HLS;
    b.Add("sigwarden_hls_playlist_fetches_total", kCounter, "Fetches de playlist", l,
          count(h.PlaylistFetches));
    b.Add("sigwarden_hls_playlist_errors_total", kCounter, "Errores de fetch de playlist", l,
          count(h.PlaylistErrors));
    b.Add("sigwarden_hls_playlist_age_seconds", kGauge,
          "Tiempo desde el último avance del live edge", l, seconds(h.PlaylistAge));
    b.Add("sigwarden_hls_media_sequence", kGauge, "Media sequence del live edge", l,
          count(h.MediaSequence));
    b.Add("sigwarden_hls_target_duration_seconds", kGauge, "EXT-X-TARGETDURATION", l,
          seconds(h.TargetDuration));
    b.Add("sigwarden_hls_segments_downloaded_total", kCounter, "Segmentos descargados", l,
          count(h.SegmentsDownloaded));
    b.Add("sigwarden_hls_segment_errors_total", kCounter, "Errores de descarga de segmentos", l,
          count(h.SegmentErrors));
    b.Add("sigwarden_hls_segment_fetch_ms", kGauge, "Tiempo de descarga por segmento (EWMA)", l,
          h.SegmentFetchMs);
    b.Add("sigwarden_hls_download_ratio", kGauge,
          "Descarga/duración por segmento (EWMA); sostenido >1 = no alcanza tiempo real", l,
          h.DownloadRatio);
    b.Add("sigwarden_hls_discontinuities_total", kCounter, "Tags EXT-X-DISCONTINUITY vistos", l,
          count(h.Discontinuities));
    b.Add("sigwarden_hls_variant_bandwidth_bps", kGauge,
          "BANDWIDTH declarado de la variante monitoreada", l,
          static_cast<double>(h.VariantBandwidth));
    b.Add("sigwarden_hls_endlist", kGauge,
          "1 si la playlist declaró EXT-X-ENDLIST (stream terminado)", l, flag(h.Endlist));
  }

  // Taps and transport-stream analysis.
  const ts::Stats& a = s.TS;
  b.Add("sigwarden_tap_subscribers", kGauge, "Suscriptores abiertos al payload crudo", l,
        static_cast<double>(s.Taps.Active));
  b.Add("sigwarden_tap_dropped_chunks_total", kCounter,
        "Chunks descartados por consumidor lento del reexport", l, count(s.Taps.DroppedChunks));
  b.Add("sigwarden_tap_dropped_bytes_total", kCounter,
        "Bytes descartados por consumidor lento del reexport", l, count(s.Taps.DroppedBytes));
  b.Add("sigwarden_ts_synced", kGauge, "Sync lock MPEG-TS (1 = sincronizado)", l, flag(a.Synced));
  b.Add("sigwarden_ts_packets_total", kCounter, "Paquetes TS procesados", l, count(a.TotalPackets));
  b.Add("sigwarden_ts_sync_losses_total", kCounter, "Pérdidas de sync", l, count(a.SyncLosses));
  b.Add("sigwarden_ts_cc_errors_total", kCounter, "Eventos de discontinuidad de continuity counter",
        l, count(a.CCErrors));
  b.Add("sigwarden_ts_lost_packets_estimate_total", kCounter,
        "Paquetes faltantes estimados por saltos de CC", l, count(a.LostEstimate));
  b.Add("sigwarden_ts_psi_cc_irregularities_total", kCounter,
        "Discontinuidades de CC en PIDs de tablas (informativo: segmentadores que reinician CC "
        "de PAT/PMT)",
        l, count(a.PSICCErrors));
  b.Add("sigwarden_ts_tei_total", kCounter, "Paquetes con transport_error_indicator", l,
        count(a.TEICount));
  b.Add("sigwarden_ts_table_changes_total", kCounter, "Cambios de versión PAT/PMT", l,
        count(a.TableChanges));
  b.Add("sigwarden_ts_null_ratio", kGauge, "Fracción de null packets", l, a.NullRatio);
  b.Add("sigwarden_ts_bitrate_mbps", kGauge, "Bitrate TS (ventana)", l, a.MbpsTotal);
  b.Add("sigwarden_ts_payload_bitrate_mbps", kGauge,
        "Bitrate TS sin el relleno null (misma ventana): el contenido real", l, a.MbpsPayload);
  b.Add("sigwarden_ts_scrambled_pids", kGauge, "PIDs con scrambling", l,
        static_cast<double>(a.ScrambledPIDs));
  const ts::TR101290& tr = a.TR;
  const std::array<Indicator, 14> indicators = {{
      {"TS_sync_loss", tr.TSSyncLoss},
      {"Sync_byte_error", tr.SyncByteError},
      {"PAT_error", tr.PATError},
      {"Continuity_count_error", tr.ContinuityCountError},
      {"PMT_error", tr.PMTError},
      {"PID_error", tr.PIDError},
      {"Transport_error", tr.TransportError},
      {"CRC_error", tr.CRCError},
      {"PCR_error", tr.PCRError},
      {"PCR_repetition_error", tr.PCRRepetitionError},
      {"PCR_discontinuity_indicator_error", tr.PCRDiscontinuity},
      {"PTS_error", tr.PTSError},
      {"CAT_error", tr.CATError},
      {"Unreferenced_PID", tr.UnreferencedPID},
  }};
  trErrors(b, src, indicators);

  // Per PID, then per PCR PID.
  {
    for (const ts::PIDStats& p : a.PIDs) {
      std::string pid = std::to_string(p.PID);
      std::initializer_list<Label> pl = {{"source", src}, {"pid", pid}, {"label", p.Label}};
      b.Add("sigwarden_ts_pid_packets_total", kCounter, "Paquetes por PID", pl, count(p.Packets));
      b.Add("sigwarden_ts_pid_cc_errors_total", kCounter, "CC errors por PID", pl,
            count(p.CCErrors));
      b.Add("sigwarden_ts_pid_bitrate_mbps", kGauge, "Bitrate por PID (ventana)", pl, p.Mbps);
    }
  }
  {
    for (const ts::PCRStats& p : a.PCR) {
      std::string pid = std::to_string(p.PID);
      std::initializer_list<Label> pl = {{"source", src}, {"pid", pid}};
      b.Add("sigwarden_ts_pcr_interval_ms", kGauge, "Intervalo entre PCRs (EWMA)", pl,
            p.IntervalMs);
      b.Add("sigwarden_ts_pcr_jitter_ms", kGauge, "Jitter de PCR vs wallclock (EWMA)", pl,
            p.JitterMs);
    }
  }

  analysisFamilies(b, a, src);

  // Audio.
  const monitor::AudioStats& au = s.Audio;
  if (au.Measuring) {
    b.Add("sigwarden_audio_silent", kGauge, "Audio en silencio ahora (1) o con señal (0)", l,
          flag(au.Silent));
    b.Add("sigwarden_audio_silence_seconds", kGauge,
          "Duración del silencio de audio en curso (0 si hay audio)", l, au.SilentSeconds);
    b.Add("sigwarden_audio_silences_total", kCounter,
          "Silencios de audio detectados desde que arrancó la medición", l, count(au.Silences));
    b.Add("sigwarden_audio_mute_channels", kGauge,
          "Canales mudos con la mezcla sonando (canal muerto)", l,
          static_cast<double>(au.MuteChannels.size()));
    if (au.HasLoudness) {
      b.Add("sigwarden_audio_loudness_lufs", kGauge, "Loudness integrado EBU R128 (I), en LUFS", l,
            au.LUFSIntegrated);
      b.Add("sigwarden_audio_loudness_short_lufs", kGauge,
            "Loudness short-term EBU R128 (S, ventana de 3 s), en LUFS", l, au.LUFSShortTerm);
      b.Add("sigwarden_audio_loudness_momentary_lufs", kGauge,
            "Loudness momentáneo EBU R128 (M, ventana de 400 ms), en LUFS", l, au.LUFSMomentary);
      b.Add("sigwarden_audio_loudness_range_lu", kGauge, "Rango de loudness (LRA), en LU", l,
            au.LoudnessRange);
      b.Add("sigwarden_audio_true_peak_dbfs", kGauge, "True peak máximo acumulado, en dBFS", l,
            au.TruePeakDBFS);
      b.Add("sigwarden_audio_loudness_off_target", kGauge,
            "El loudness integrado se apartó del objetivo más que la tolerancia (1) o cumple (0)",
            l, flag(au.LoudnessOff));
    }
  }

  // Pictures (frozen, black), for streams whose check runs.
  if (s.Video && s.Video->Measuring) {
    const monitor::VideoStats& v = *s.Video;
    b.Add("sigwarden_video_frozen", kGauge, "Imagen congelada ahora (1) o en movimiento (0)", l,
          flag(v.Frozen));
    b.Add("sigwarden_video_black", kGauge, "Imagen en negro ahora (1) o no (0)", l, flag(v.Black));
    b.Add("sigwarden_video_frozen_events_total", kCounter,
          "Imágenes congeladas detectadas desde que arrancó la verificación", l, count(v.Freezes));
    b.Add("sigwarden_video_black_events_total", kCounter,
          "Imágenes en negro detectadas desde que arrancó la verificación", l, count(v.Blacks));
    b.Add("sigwarden_video_keyframes_total", kCounter, "Cuadros clave examinados", l,
          count(v.KeyFrames));
  }

  // SCTE-35.
  const ts::SCTE35Stats& sc = a.SCTE35;
  if (sc.Present) {
    b.Add("sigwarden_scte35_messages_total", kCounter,
          "Secciones SCTE-35 válidas recibidas (incluye splice_null de relleno)", l,
          count(sc.Messages));
    b.Add("sigwarden_scte35_invalid_total", kCounter,
          "Secciones SCTE-35 descartadas (no parsean o CRC inválido)", l, count(sc.Invalid));
    b.Add("sigwarden_scte35_encrypted_total", kCounter,
          "Secciones SCTE-35 cifradas (no se pueden leer)", l, count(sc.Encrypted));
    if (sc.Last) {
      const ts::SpliceEvent& e = *sc.Last;
      b.Add("sigwarden_scte35_last_age_seconds", kGauge,
            "Antigüedad de la última marca SCTE-35 útil", l,
            seconds(Duration(now.UnixNano() - e.At.UnixNano())));
      b.Add("sigwarden_scte35_last_out_of_network", kGauge,
            "La última marca abre el aviso (1) o vuelve al programa (0)",
            {{"source", src}, {"command", e.Command}}, flag(e.OutOfNetwork));
      if (e.HasPreRoll) {
        b.Add("sigwarden_scte35_last_preroll_seconds", kGauge,
              "Margen entre la llegada de la última marca y su punto de splice (negativo = tarde)",
              l, e.PreRollMs / 1000);
      }
      if (e.HasDuration) {
        b.Add("sigwarden_scte35_last_duration_seconds", kGauge,
              "Duración anunciada del último aviso", l, e.DurationMs / 1000);
      }
    }
  }
}

// The three queries are independent: one that fails leaves out only its own samples and the scrape
// goes on. Queries go by the internal source ID, while the label carries the public one.
void historyFamilies(Builder& b, const Entry& e, StatsProvider& stats, Time now) {
  // The window slides with the scrape time. The help texts below state 24h, so they have to change
  // along with this figure.
  Time since = now.Add(-24 * kHour);
  std::string_view src = e.PublicID;
  std::initializer_list<Label> l = {{"source", src}};
  if (Result<UptimeFigures> u = stats.Uptime(e.Snap->SourceID, since, now); u) {
    b.Add("sigwarden_stream_uptime_ratio", kGauge,
          "Fracción del tiempo monitoreado con señal al aire — SLA de disponibilidad, "
          "RECEIVING+DEGRADED (ventana 24h)",
          l, u->Ratio);
    // The division is guarded because a source can have no monitored time in the window; it then
    // reports 0 and not NaN. For example, 900 s degraded out of 3600 s monitored gives 0.25.
    b.Add("sigwarden_stream_degraded_ratio", kGauge,
          "Fracción del tiempo monitoreado al aire PERO con defectos — métrica de calidad, no "
          "cuenta como caída (ventana 24h)",
          l, u->Monitored > 0 ? u->Degraded / u->Monitored : 0);
    b.Add("sigwarden_stream_monitored_seconds", kGauge,
          "Tiempo monitoreado en la ventana (excluye apagones de la sonda)", l, u->Monitored);
  }
  // This query takes no window: it counts what is open now, however long ago it began.
  if (Result<int64_t> n = stats.OpenIncidentCount(e.Snap->SourceID); n) {
    b.Add("sigwarden_stream_incidents_open", kGauge,
          "CORTES actualmente abiertos (sin señal). La degradación no cuenta: va en "
          "_degraded_ratio",
          l, static_cast<double>(*n));
  }
  if (Result<int64_t> n = stats.IncidentCount(e.Snap->SourceID, since); n) {
    b.Add("sigwarden_stream_incidents_window", kGauge, "Incidentes abiertos en la ventana 24h", l,
          static_cast<double>(*n));
  }
}

void writerFamilies(Builder& b, const WriterFigures& w) {
  // An empty list makes the builder leave out the braces; these figures concern the one history
  // writer, not a stream.
  std::initializer_list<Label> none = {};
  b.Add("sigwarden_history_queue_depth", kGauge,
        "Escrituras del historial en cola esperando a la base de eventos", none,
        static_cast<double>(w.Queued));
  b.Add("sigwarden_history_write_failures_total", kCounter,
        "Lotes de escritura del historial que la base rechazó (disco lleno, solo lectura, error de "
        "E/S); quedan en cola y se reintentan",
        none, count(w.WriteFailures));
  b.Add("sigwarden_history_lost_total", kCounter,
        "Escrituras del historial perdidas (cola llena o cierre con la base sin escribir); el "
        "historial marca el hueco",
        {{"what", "events"}}, count(w.LostEvents));
  // The second sample of the family opened just above, told apart by its "what" label, so the
  // empty help is never printed.
  b.Add("sigwarden_history_lost_total", kCounter, "", {{"what", "samples"}}, count(w.LostSamples));
  b.Add("sigwarden_history_write_failing", kGauge,
        "1 = la base de eventos no acepta escrituras ahora (disco lleno, solo lectura, error de "
        "E/S)",
        none, flag(w.Failing));
  b.Add("sigwarden_history_db_locked", kGauge,
        "1 = otro proceso retiene la base de eventos y el historial espera", none, flag(w.Locked));
}

void relayFamilies(Builder& b, RelayProvider& relay) {
  // The relay is keyed by the internal ID, and the public form is worked out here so that its
  // source label matches the one on the stream samples. A relay gets its samples even if no
  // snapshot of its source is on the page.
  for (const auto& [id, st] : relay.All()) {  // std::map: ascending source ID
    std::string pub = config::PublicID(id);
    std::initializer_list<Label> l = {{"source", pub}};
    b.Add("sigwarden_relay_sent_bytes_total", kCounter,
          "Bytes re-emitidos por la salida UDP del stream (envío, no recepción: UDP no tiene "
          "ACK)",
          l, count(st.SentBytes));
    // Bits per second to megabits: 8000000 becomes 8.
    b.Add("sigwarden_relay_bitrate_mbps", kGauge, "Bitrate de la salida UDP (ventana 4s)", l,
          st.Bps / 1000000);
    b.Add("sigwarden_relay_refused_total", kCounter,
          "Datagramas emitidos hacia un puerto sin nadie escuchando (ICMP port-unreachable)", l,
          count(st.Refused));
    // The time since which the destination has been refusing doubles as the flag: zero means that
    // no refusal is in course.
    b.Add("sigwarden_relay_no_receiver", kGauge,
          "1 = el destino viene rechazando sin interrupción (no hay receptor)", l,
          flag(!st.RefusedSince.IsZero()));
    b.Add("sigwarden_relay_dropped_total", kCounter,
          "Mensajes que la salida descartó por cola llena del emisor SRT o buffer de envío UDP "
          "lleno (el video sale con artefactos y ESTE es el número que lo dice)",
          l, count(st.Dropped));
  }
}

}  // namespace

std::string Render(const std::vector<Entry>& entries, Time now, StatsProvider* stats,
                   RelayProvider* relay) {
  Builder b;
  for (const Entry& e : entries) streamFamilies(b, e, now);
  if (stats) {
    for (const Entry& e : entries) historyFamilies(b, e, *stats, now);
    if (std::optional<WriterFigures> w = stats->Writer()) writerFamilies(b, *w);
  }
  if (relay) relayFamilies(b, *relay);
  return b.Page();
}

void Sink::Update(const monitor::Snapshot& s) {
  if (s.Unchanged) {
    // An idle stream's repeat: the kept copy stands, only its times move on.
    std::lock_guard lk(mu_);
    if (Entry* e = snaps_.Find(s)) {
      e->At = s.At;
      e->Uptime = s.Uptime;
      return;
    }
  }
  auto copy = std::make_shared<const monitor::Snapshot>(s);
  std::lock_guard lk(mu_);
  auto [e, fresh] = snaps_.Get(s);
  if (fresh) {
    *e = Entry{std::move(copy), config::PublicID(s.SourceID), Time(), {}};
  } else {
    e->Snap = std::move(copy);
    e->At = Time();
    e->Uptime = Duration{};
  }
}

// An unknown ID is simply ignored. A scrape in progress keeps its own reference and may still show
// the source once, and a later Update with the same ID puts it back.
void Sink::RemoveSource(const std::string& sourceID) {
  std::lock_guard lk(mu_);
  snaps_.erase(sourceID);
}

std::string Sink::Scrape(Time now) {
  std::vector<Entry> entries;
  {
    std::lock_guard lk(mu_);
    entries.reserve(snaps_.size());
    for (const auto& [id, e] : snaps_) entries.push_back(e);
  }
  // The page lists the streams by source ID.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.Snap->SourceID < b.Snap->SourceID; });
  std::string page = Render(entries, now, stats_.get(), relay_.get());
  std::vector<Figures> extra;
  {
    std::lock_guard lk(mu_);
    extra = extra_;
  }
  for (const Figures& f : extra) page += f();
  return page;
}

// The callback runs on each later scrape, in the scraping thread, so whatever it captures must
// live as long as the sink may be scraped.
void Sink::AddFigures(Figures f) {
  std::lock_guard lk(mu_);
  extra_.push_back(std::move(f));
}

// The page is built anew for each request and the request itself is ignored. Status 200 is sent
// even with no streams; the body is then whatever the providers and callbacks give, possibly
// empty.
void Sink::ServeHTTP(const http::Request&, http::Response& resp) {
  resp.Status = 200;
  // The version is that of the text exposition format, and the scraper uses it to choose its
  // parser. The charset matters because the help texts and stream names are not plain ASCII.
  resp.Header.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  resp.Body = Scrape(Time::Now());
}

}  // namespace sw::prom
