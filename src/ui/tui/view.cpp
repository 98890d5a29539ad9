// The dashboard screen: header, tab bar, status line, transport and analysis panels, the
// TR 101 290 grid, the busiest PIDs and the footer.
#include <fmt/format.h>

#include <algorithm>

#include "base/time.h"
#include "config/config.h"
#include "ui/tui/model.h"

namespace sw::ui::tui {

namespace {

using monitor::Health;
using monitor::Snapshot;

// The colour numbers below are 256-colour palette indices; the terminal screen fits them to a
// smaller palette when it has to.
const Style kTitle = Style().Bold().Pad(1, 1);
// Border and padding make a panel four cells wider than its content.
const Style kPanel = Style().Border(240).Pad(1, 1);
constexpr Attr kHeading{39, kNoColor, true};
constexpr Attr kDim{245, kNoColor, false};
constexpr Attr kWarn{214, kNoColor, false};
constexpr Attr kBad{196, kNoColor, false};
constexpr Attr kFaint{240, kNoColor, false};

// Shared by row and the TR 101 290 grid. A longer label is not cut and pushes its value to the
// right: "sin recuperar / reordenados" takes 27 cells.
constexpr int kLabelWidth = 22;
constexpr size_t kPIDRows = 16;

// Any health outside the six known ones is drawn without styling.
Style badge(Health h) {
  int bg = kNoColor;
  switch (h.value()) {
    case Health::Connecting:
      bg = 240;
      break;
    case Health::NoData:
      bg = 178;
      break;
    case Health::Receiving:
      bg = 34;
      break;
    case Health::Stalled:
      bg = 208;
      break;
    // The same background as NoData, so their dots in the tab bar look alike and only the header's
    // text tells them apart.
    case Health::Degraded:
      bg = 178;
      break;
    case Health::Down:
      bg = 160;
      break;
    default:
      // This style has no padding either, so the name and the dot are drawn without the spaces
      // around them.
      return Style();
  }
  return Style().Bold().Pad(1, 1).Fg(231).Bg(bg);
}

// A counter, in the warn style when it is not zero.
Line errValue(uint64_t n) {
  std::string s = std::to_string(n);
  return n != 0 ? Line(s, kWarn) : Line(s);
}

// Padding goes by cells, so accented labels stay aligned. Plain strings passed as value turn into
// a Line, which escapes control characters in them.
Line row(std::string_view label, const Line& value) {
  return Line(PadRight(label, kLabelWidth), kDim) + " " + value;
}

Block panel(std::string_view heading, Block rows) {
  Block b;
  // The heading is a line inside the border, so a long one widens the panel.
  b.Add(Line(heading, kHeading));
  b.Append(rows);
  return kPanel.Render(b);
}

std::string ms(Duration d) { return FormatDuration(Truncate(d, kMillisecond)); }

// The identifier as displayed: secrets masked, cut on a character boundary when long.
std::string tabLabel(std::string_view id) {
  // Masked before the cut: a secret cut in half might no longer be recognised as one.
  std::string s = config::RedactSecrets(id);
  // The limit is in bytes: 40 ASCII characters become the first 35 and "…", 36 cells in all.
  if (s.size() > 36) s = std::string(CutBytes(s, 35)) + "…";
  return s;
}

// The general rows come first, then the SRT or HLS branch adds its own and returns. SRT is tested
// first, so a snapshot holding both would show only SRT; with neither, the plain panel at the end
// is used.
Block transportPanel(const Snapshot& s) {
  const auto& t = s.Transport;
  Block rows;
  rows.Add(row("arribo", fmt::format("{:.2f} Mbps  {:.0f} pps", t.MbpsRecvRate, t.PacketsPerSec)));
  // Megabytes are decimal: 2500000 bytes reads 2.5 MB.
  rows.Add(row("recibido", fmt::format("{} pkts  {:.1f} MB", t.PacketsReceived,
                                       static_cast<double>(t.BytesReceived) / 1e6)));
  rows.Add(row("gap máx (ventana)", ms(t.MaxGap)));

  if (t.SRT) {
    const auto& r = *t.SRT;
    rows.Add(Line());
    rows.Add(row("RTT", fmt::format("{:.2f} ms", r.MsRTT)));
    rows.Add(row("link capacity*", fmt::format("{:.2f} Mbps", r.MbpsLinkCapacity)));
    rows.Add(row("recv rate (SRT)", fmt::format("{:.2f} Mbps", r.MbpsRecvRate)));
    rows.Add(row("latencia negociada", fmt::format("{} ms", r.MsRecvTsbPdDelay)));
    rows.Add(row("pkt recv / unique", fmt::format("{} / {}", r.PktRecv, r.PktRecvUnique)));
    rows.Add(row("huecos / retrans", fmt::format("{} / {}", r.PktRecvLoss, r.PktRecvRetrans)));
    // Starting from a Line makes each + build a Line, so the warn colour of the first count is
    // kept and the second stays plain.
    rows.Add(row("sin recuperar / reordenados",
                 errValue(r.PktRecvLost) + " / " + std::to_string(r.PktRecvLate)));
    rows.Add(
        row("descartes (dup/tardíos)", fmt::format("{} / {}", r.PktRecvDrop, r.PktRecvBelated)));
    rows.Add(row("retrans rate (ventana)", fmt::format("{:.2f} %", r.PktRecvRetransRate)));
    rows.Add(row("ACK sent/recv", fmt::format("{} / {}", r.PktSentACK, r.PktRecvACK)));
    rows.Add(row("NAK sent/recv", fmt::format("{} / {}", r.PktSentNAK, r.PktRecvNAK)));
    rows.Add(row("buffer recepción", fmt::format("{} pkts · {} ms", r.PktRecvBuf, r.MsRecvBuf)));
    rows.Add(row("flow window", std::to_string(r.PktFlowWindow)));
    // Left out at zero, so the row appears only when there is something to report.
    if (r.PktRecvUndecrypt != 0) {
      rows.Add(row("sin descifrar", Line(std::to_string(r.PktRecvUndecrypt), kBad)));
    }
    rows.Add(Line(" * link capacity: estimación de la pila SRT, no una medición", kFaint));
    return panel("SRT (nativas)", std::move(rows));
  }

  if (t.HLS) {
    const auto& h = *t.HLS;
    rows.Add(Line());
    std::string variant = h.Variant;
    // A bandwidth without a variant name still gives a row, such as " @ 2.5 Mbps" for 2500000; the
    // row is missing only when both are.
    if (h.VariantBandwidth > 0) {
      variant += fmt::format(" @ {:.1f} Mbps", static_cast<double>(h.VariantBandwidth) / 1e6);
    }
    if (!variant.empty()) rows.Add(row("variante", variant));
    rows.Add(row("media sequence", std::to_string(h.MediaSequence)));
    rows.Add(row("target duration", FormatDuration(h.TargetDuration)));
    // Only the displayed text is shortened; the comparison below uses the full value.
    std::string age = FormatDuration(Truncate(h.PlaylistAge, 100 * kMillisecond));
    // Without the zero test, a stream with no target duration would warn at any positive age. With
    // a target of 6 s the warning starts above 12 s, not at 12 s.
    if (h.TargetDuration > Duration::zero() && h.PlaylistAge > 2 * h.TargetDuration) {
      rows.Add(row("edad del live edge", Line(age + " (live edge detenido)", kWarn)));
    } else {
      rows.Add(row("edad del live edge", age));
    }
    // The two strings join first and then become a Line, so only the error count can take the warn
    // colour.
    rows.Add(row("segmentos ok/err",
                 std::to_string(h.SegmentsDownloaded) + " / " + errValue(h.SegmentErrors)));
    rows.Add(row("fetch playlist ok/err",
                 std::to_string(h.PlaylistFetches) + " / " + errValue(h.PlaylistErrors)));
    // The test below uses the unrounded ratio, so 1.004 reads "1.00" and still carries the
    // warning.
    std::string ratio = fmt::format("{:.2f}", h.DownloadRatio);
    Line ratioLine =
        h.DownloadRatio > 1 ? Line(ratio + " (no alcanza tiempo real)", kWarn) : Line(ratio);
    rows.Add(row("descarga por segmento",
                 Line(fmt::format("{:.0f} ms  ratio ", h.SegmentFetchMs)) + ratioLine));
    rows.Add(row("discontinuidades", std::to_string(h.Discontinuities)));
    if (h.SegmentFormat == "fmp4") {
      rows.Add(row("formato", Line("fMP4/CMAF — métricas TS no disponibles", kBad)));
    }
    if (h.Endlist) rows.Add(row("endlist", Line("sí (stream terminado/VOD)", kWarn)));
    return panel("HLS (playlist/HTTP)", std::move(rows));
  }

  // Where drops cannot be counted the row is left out, since a zero would read as "no drops".
  if (t.SocketDropsSupported) rows.Add(row("drops socket", errValue(t.SocketDrops)));
  return panel("Transporte", std::move(rows));
}

std::string typeNames(const ts::ProgramInfo& p) {
  std::string out;
  for (const auto& es : p.Streams) {
    if (!out.empty()) out += ", ";
    out += es.TypeName;
  }
  return out;
}

Block analysisPanel(const Snapshot& s) {
  const auto& st = s.TS;
  Block rows;
  // The loss count is shown in both states, so earlier losses stay visible once sync is back.
  rows.Add(row("sync", (st.Synced ? Line("sí") : Line("NO", kBad)) +
                           fmt::format("  (pérdidas: {})", st.SyncLosses)));
  rows.Add(row("bitrate TS", fmt::format("{:.2f} Mbps", st.MbpsTotal)));
  rows.Add(row("paquetes TS", std::to_string(st.TotalPackets)));
  rows.Add(row(
      "CC errors",
      errValue(st.CCErrors) + Line(fmt::format("  (~{} pkts perdidos)", st.LostEstimate), kFaint)));
  // Kept apart from the CC errors above and drawn faint, because a segmenter that restarts these
  // counters causes them without any loss.
  if (st.PSICCErrors != 0) {
    rows.Add(
        row("CC en PSI (info)",
            Line(fmt::format("{} (segmentador reinicia CC de PAT/PMT)", st.PSICCErrors), kFaint)));
  }
  rows.Add(row("TEI", errValue(st.TEICount)));
  // NullRatio is a fraction: 0.053 reads 5.3 %.
  rows.Add(row("null ratio", fmt::format("{:.1f} %", st.NullRatio * 100)));
  if (st.ScrambledPIDs > 0) {
    rows.Add(row("PIDs scrambled", Line(std::to_string(st.ScrambledPIDs), kWarn)));
  }
  // A negative version means that no PAT has been seen; 0 is a real version and reads "v0".
  if (st.PATVersion < 0) {
    rows.Add(row("PAT", Line("no vista aún", kFaint)));
  } else {
    rows.Add(row("PAT", fmt::format("v{}  ({} cambios de tabla)", st.PATVersion, st.TableChanges)));
  }
  for (const auto& p : st.Programs) {
    // The service name the SDT gives goes first: it is what the operator knows the channel by.
    std::string v = fmt::format("PMT {}, PCR {}: {}", p.PMTPID, p.PCRPID, typeNames(p));
    if (!p.Service.empty()) v = fmt::format("{} — {}", p.Service, v);
    rows.Add(row(fmt::format("programa {}", p.Number), v));
  }
  // Before the first datagram the three figures would have nothing behind them.
  if (st.MDI.Datagrams > 0) {
    rows.Add(row("MDI", fmt::format("DF {:.1f} ms  MLR {:.1f}/s  IAT máx {:.1f} ms", st.MDI.DFMs,
                                    st.MDI.MLR, st.MDI.IATMaxMs)));
  }
  for (const auto& p : st.PCR) {
    Line v(fmt::format("int {:.1f} ms  jitter {:.2f} ms (máx {:.2f})", p.IntervalMs, p.JitterMs,
                       p.MaxJitter));
    // The warning is added to the usual figures, not put in their place; exactly 100 ms does not
    // trigger it.
    if (p.SinceLast > 100 * kMillisecond) {
      v += "  ";
      v += Line("último hace " + ms(p.SinceLast), kWarn);
    }
    rows.Add(row(fmt::format("PCR pid {}", p.PID), v));
  }
  return panel("MPEG-TS (derivadas)", std::move(rows));
}

Block trPanel(const Snapshot& s) {
  const auto& tr = s.TS.TR;
  // Listed by indicator number, and the insertions below count on positions: index 10 is "2.5
  // PTS_error", so 2.4 goes in just before it. Adding or moving an entry here means checking those
  // offsets.
  std::vector<std::pair<const char*, uint64_t>> cells = {
      {"1.1 TS_sync_loss", tr.TSSyncLoss},
      {"1.3 PAT_error", tr.PATError},
      {"1.4 Continuity_count", tr.ContinuityCountError},
      {"1.5 PMT_error", tr.PMTError},
      {"1.6 PID_error", tr.PIDError},
      {"2.1 Transport_error", tr.TransportError},
      {"2.2 CRC_error", tr.CRCError},
      {"2.3 PCR_error", tr.PCRError},
      {"2.3a PCR_repetition", tr.PCRRepetitionError},
      {"2.3b PCR_discont.", tr.PCRDiscontinuity},
      {"2.5 PTS_error", tr.PTSError},
      {"2.6 CAT_error", tr.CATError},
      {"3.4 Unreferenced_PID", tr.UnreferencedPID},
  };
  // Indicators that only apply to constant-rate or DVB streams are shown when they apply.
  if (tr.PCRAccuracyApplicable)
    cells.insert(cells.begin() + 10, {"2.4 PCR_accuracy", tr.PCRAccuracyError});
  if (tr.SIExpected) {
    // At this point 3.4 is still the last entry, so end() - 1 puts 3.1 and 3.2 before it. The
    // entries from 3.5 on have to be added afterwards.
    cells.insert(cells.end() - 1,
                 {{"3.1 NIT_error", tr.NITError}, {"3.2 SI_repetition", tr.SIRepetitionError}});
    cells.insert(cells.end(), {{"3.5 SDT_error", tr.SDTError},
                               {"3.6 EIT_error", tr.EITError},
                               {"3.7 RST_error", tr.RSTError},
                               {"3.8 TDT_error", tr.TDTError}});
  }
  Block rows;
  Line l;
  int inLine = 0;
  for (const auto& [label, n] : cells) {
    // A full line is added when the next cell comes, not after its third cell, so a count
    // divisible by three leaves no blank line at the end.
    if (inLine == 3) {
      rows.Add(std::move(l));
      // Line was moved from, so it is reset before it is filled again.
      l = Line();
      inLine = 0;
    }
    if (inLine > 0) l += "   ";
    l += Line(PadRight(label, kLabelWidth), kDim) + " " +
         Line(std::to_string(n), n != 0 ? kWarn : kFaint);
    ++inLine;
  }
  // Adds the last line, full or not: the 13 fixed indicators take five lines, the last with one
  // cell, and all 20 take seven.
  rows.Add(std::move(l));
  return panel("TR 101 290", std::move(rows));
}

Block pidPanel(const Snapshot& s) {
  // Pointers let the rows be sorted and cut without copying the statistics or touching the
  // snapshot.
  std::vector<const ts::PIDStats*> pids;
  for (const auto& p : s.TS.PIDs) pids.push_back(&p);
  size_t total = pids.size();
  // The stable sort keeps the snapshot's order among equal rates, so the tie rule below holds as
  // long as PIDs comes in ascending order.
  if (total > kPIDRows) {
    // The busiest ones; among equal rates the lower PID wins.
    std::stable_sort(pids.begin(), pids.end(),
                     [](const auto* a, const auto* b) { return a->Mbps > b->Mbps; });
    pids.resize(kPIDRows);
  }
  // Back to PID order, so that rows do not trade places whenever their rates change.
  std::sort(pids.begin(), pids.end(), [](const auto* a, const auto* b) { return a->PID < b->PID; });

  Block rows;
  // These widths have to match the cells built in the loop: 6, 24, 10, 12, 8, 6 and 5, one space
  // apart.
  rows.Add(Line(fmt::format("{:<6} {:<24} {:>10} {:>12} {:>8} {:>6} {:>5}", "PID", "tipo", "Mbps",
                            "paquetes", "CC err", "TEI", "scrm"),
                kDim));
  for (const auto* p : pids) {
    std::string label = p->Label;
    // At most 23 bytes and "…" remain, which fits the column of 24; PadRight then fills it by
    // cells.
    if (label.size() > 24) label = std::string(CutBytes(label, 23)) + "…";
    Line l(fmt::format("{:<6} {} {:>10.3f} {:>12} ", p->PID, PadRight(label, 24), p->Mbps,
                       p->Packets));
    // Padded as a Line, because a width in the format string could not carry the counter's colour.
    l += PadLineLeft(errValue(p->CCErrors), 8);
    l += fmt::format(" {:>6} ", p->TEI);
    l += PadLineLeft(p->Scrambled ? Line("sí", kWarn) : Line(), 5);
    rows.Add(std::move(l));
  }
  // With 40 PIDs the table shows 16 and this line says 24 more, while the heading still gives 40.
  if (total > pids.size()) {
    rows.Add(Line(fmt::format("... {} PIDs más", total - pids.size()), kFaint));
  }
  return panel(fmt::format("PIDs ({})", total), std::move(rows));
}

// One entry of the tab bar: the health dot and the label, the shown stream's in the title style.
Line tabEntry(const Model& m, size_t i) {
  const std::string& id = m.order[i];
  auto it = m.snaps.find(id);
  // An identifier without a snapshot gets a default Health instead of failing.
  Health h = it != m.snaps.end() ? it->second.Health : Health();
  std::string label = tabLabel(id);
  // Both forms put one space on each side of the label, so an entry is equally wide whether shown
  // or not.
  return badge(h).Render("●") +
         (static_cast<int>(i) == m.sel ? kTitle.Render(label) : Line(" " + label + " ", kFaint));
}

// With hundreds of streams only the entries that fit are built: the shown one and its
// neighbours on both sides.
Line tabBar(const Model& m) {
  const size_t n = m.order.size();
  // sel has to be a valid index here; View checks it before it calls tabBar.
  const size_t sel = static_cast<size_t>(m.sel);
  // Until the width is known there is nothing to fit to, so every entry is built.
  if (m.width <= 0) {
    Line tabs(" ");
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) tabs += " ";
      tabs += tabEntry(m, i);
    }
    return tabs;
  }
  // One cell goes to the leading space, and each entry costs its width plus one for a separator:
  // at width 80 room starts at 79, and an entry of 15 cells leaves 63.
  int room = m.width - 1;
  // Takes the room as well as testing for it, so it must be called just once for each entry that
  // is added.
  auto fits = [&](const Line& e) {
    if (e.Width() + 1 > room) return false;
    room -= e.Width() + 1;
    return true;
  };
  // Neighbours on both sides of the shown stream, in turn, while they fit.
  std::vector<Line> right{tabEntry(m, sel)};
  // The shown entry is taken without a test, so it is present even on a very narrow terminal. room
  // may then be negative, and fits refuses all the others.
  room -= right.back().Width() + 1;
  std::vector<Line> left;
  // next is the first index not yet taken on the right, prev the leftmost one already taken.
  size_t next = sel + 1, prev = sel;
  bool rightFull = false, leftFull = false;
  while (!(rightFull && leftFull)) {
    if (!rightFull) {
      Line e;
      // The bound is tested first, so tabEntry is not called past the end. The first entry that
      // does not fit closes this side for good, so the tabs shown stay a run without gaps.
      rightFull = next >= n || !fits(e = tabEntry(m, next));
      if (!rightFull) {
        right.push_back(std::move(e));
        next++;
      }
    }
    if (!leftFull) {
      Line e;
      // prev is unsigned, so it is tested for 0 before 1 is taken from it.
      leftFull = prev == 0 || !fits(e = tabEntry(m, prev - 1));
      if (!leftFull) {
        left.push_back(std::move(e));
        prev--;
      }
    }
  }
  Line tabs(" ");
  bool first = true;
  auto add = [&](const Line& e) {
    if (!first) tabs += " ";
    first = false;
    tabs += e;
  };
  // left was filled from the shown stream outwards, so it is walked backwards to restore the
  // order.
  for (auto it = left.rbegin(); it != left.rend(); ++it) add(*it);
  for (const auto& e : right) add(e);
  return tabs;
}

}  // namespace

Block View(const Model& m) {
  Block out;
  // Also covers a selection out of range, so the index used below is valid.
  if (m.order.empty() || m.sel < 0 || m.sel >= static_cast<int>(m.order.size())) {
    out.Add(kTitle.Render("sigwarden"));
    out.Add(Line());
    out.Add("  esperando primer snapshot...");
    out.Add(Line());
    out.Add(Line("  ") + Line("q: salir", kFaint));
    return out;
  }
  // at() would throw on a missing key; Model::Update adds and removes identifiers in order and
  // snaps together.
  const Snapshot& s = m.snaps.at(m.order[static_cast<size_t>(m.sel)]);
  bool many = m.order.size() > 1;

  out.Add(kTitle.Render("sigwarden") + badge(s.Health).Render(s.Health.String()) + " " +
          Line(config::RedactSecrets(s.URI), kFaint));

  if (many) out.Add(tabBar(m));

  std::string detail = s.Status.Detail;
  if (!s.HealthDetail.empty()) detail += "  —  " + s.HealthDetail;
  Line status = Line(" ") + Line(detail, kDim);
  if (s.Status.Err) status += Line("  ") + Line(s.Status.Err->Message(), kBad);
  // The uptime comes from the snapshot and not from a clock, so it stands still while no new
  // snapshot is taken.
  status += Line(fmt::format("  (uptime {})", FormatDuration(Truncate(s.Uptime, kSecond))), kFaint);
  out.Add(std::move(status));
  out.Add(Line());

  Block transport = transportPanel(s);
  Block analysis = analysisPanel(s);
  // Both panels are built first because the choice depends on their widths: 60 and 50 cells go
  // side by side from 112 columns on. A width of 0, not yet known, stacks them.
  if (m.width >= transport.Width() + analysis.Width() + 2) {
    // The single space is a block of its own, which JoinHorizontal extends to the full height as a
    // gap of one cell.
    out.Append(JoinHorizontal({transport, Block{{Line(" ")}}, analysis}));
  } else {
    out.Append(transport);
    out.Append(analysis);
  }
  out.Add(Line());

  out.Append(trPanel(s));
  if (!s.TS.PIDs.empty()) out.Append(pidPanel(s));

  // The keys for changing stream are named only when there is another stream to go to.
  out.Add(Line(many ? " q: salir  ←/→: cambiar stream" : " q: salir", kFaint));
  return out;
}

}  // namespace sw::ui::tui
