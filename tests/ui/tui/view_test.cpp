#include <gtest/gtest.h>

#include <string>

#include "ui/tui/model.h"

namespace sw::ui::tui {
namespace {

using monitor::Health;
using monitor::Snapshot;

// Base snapshot of a connected stream with some continuity errors. Its values go through the
// formatting rules: 83.7 s of uptime prints as 1m23s, dropping the fraction, 399.6 packets per
// second rounds to 400, and 15,792,000 bytes print as 15.8 MB, so a megabyte is a million bytes.
// Changing a number here changes the expected screens below.
Snapshot udpSnap(const std::string& id, Health h = Health::Receiving) {
  Snapshot s;
  s.SourceID = id;
  s.URI = id;
  s.Health = h;
  s.Uptime = 83 * kSecond + 700 * kMillisecond;
  s.Status.State = source::ConnState::Connected;
  s.Status.Detail = "escuchando :5000";
  auto& t = s.Transport;
  t.PacketsReceived = 12000;
  t.BytesReceived = 15'792'000;
  t.MbpsRecvRate = 4.2123;
  t.PacketsPerSec = 399.6;
  t.MaxGap = 12'345'678ns;
  t.SocketDropsSupported = true;
  t.SocketDrops = 3;
  auto& st = s.TS;
  st.Synced = true;
  st.TotalPackets = 84000;
  st.MbpsTotal = 4.21;
  st.NullRatio = 0.125;
  st.CCErrors = 2;
  st.LostEstimate = 5;
  // 0 is a real version and prints as v0; a PAT not seen yet is -1, as AnalysisOptionalRows
  // checks.
  st.PATVersion = 0;
  st.TableChanges = 1;
  ts::ProgramInfo p;
  p.Number = 1;
  p.PMTPID = 4096;
  p.PCRPID = 256;
  p.Streams.Add(ts::StreamInfo{256, 0x1B, "H.264/AVC", false});
  p.Streams.Add(ts::StreamInfo{257, 0x0F, "AAC (ADTS)", true});
  st.Programs.Add(p);
  st.PCR.Add(ts::PCRStats{256, 1000, 40.04, 0.5, 1.25, 20 * kMillisecond});
  // Separate from CCErrors: this counter fills the 1.4 cell of the TR 101 290 panel, while
  // CCErrors fills the "CC errors" row of the analysis panel.
  st.TR.ContinuityCountError = 2;
  // The packet counts of the four PIDs add up to TotalPackets: 800 + 80000 + 3000 + 200 = 84000.
  // For PID 256 the 2 is what the "CC err" column shows; the 5 after it appears in no column of
  // the table.
  st.PIDs.Add(ts::PIDStats{0, "PAT", 800, 0.012, 0, 0, 0, false});
  st.PIDs.Add(ts::PIDStats{256, "H.264/AVC prog 1 +PCR", 80000, 3.9, 2, 5, 0, false});
  st.PIDs.Add(ts::PIDStats{257, "AAC (ADTS) prog 1", 3000, 0.15, 0, 0, 0, true});
  st.PIDs.Add(ts::PIDStats{4096, "PMT prog 1", 200, 0.01, 0, 0, 0, false});
  return s;
}

// Goes through Update, as the running program does, so order and selection come from the model's
// own rules. The first snapshot given stays the one shown, even if a later one sorts before it. A
// width of 0 yields the stacked layout.
Model modelWith(std::initializer_list<Snapshot> snaps, int width) {
  Model m;
  m.Update(WindowSizeMsg{width, 50});
  for (const auto& s : snaps) m.Update(SnapshotMsg{s});
  return m;
}

std::string plain(const Model& m) { return PlainText(View(m)); }

TEST(View, WaitingScreen) {
  Model m;
  Block b = View(m);
  EXPECT_EQ(PlainText(b), " sigwarden \n\n  esperando primer snapshot...\n\n  q: salir");
  EXPECT_EQ(Markup(b),
            "<b> sigwarden </>\n\n  esperando primer snapshot...\n\n  <fg=240>q: salir</>");
}

TEST(View, OneStreamWide) {
  // 200 columns leave room for both upper panels on the same rows. With one stream there is no tab
  // bar, and the footer offers no key to change stream.
  Model m = modelWith({udpSnap("udp://:5000")}, 200);
  EXPECT_EQ(plain(m), R"( sigwarden  RECEIVING  udp://:5000
 escuchando :5000  (uptime 1m23s)

╭────────────────────────────────────────────╮ ╭─────────────────────────────────────────────────────────────────╮
│ Transporte                                 │ │ MPEG-TS (derivadas)                                             │
│ arribo                 4.21 Mbps  400 pps  │ │ sync                   sí  (pérdidas: 0)                        │
│ recibido               12000 pkts  15.8 MB │ │ bitrate TS             4.21 Mbps                                │
│ gap máx (ventana)      12ms                │ │ paquetes TS            84000                                    │
│ drops socket           3                   │ │ CC errors              2  (~5 pkts perdidos)                    │
╰────────────────────────────────────────────╯ │ TEI                    0                                        │
                                               │ null ratio             12.5 %                                   │
                                               │ PAT                    v0  (1 cambios de tabla)                 │
                                               │ programa 1             PMT 4096, PCR 256: H.264/AVC, AAC (ADTS) │
                                               │ PCR pid 256            int 40.0 ms  jitter 0.50 ms (máx 1.25)   │
                                               ╰─────────────────────────────────────────────────────────────────╯

╭────────────────────────────────────────────────────────────────────────────────╮
│ TR 101 290                                                                     │
│ 1.1 TS_sync_loss       0   1.3 PAT_error          0   1.4 Continuity_count   2 │
│ 1.5 PMT_error          0   1.6 PID_error          0   2.1 Transport_error    0 │
│ 2.2 CRC_error          0   2.3 PCR_error          0   2.3a PCR_repetition    0 │
│ 2.3b PCR_discont.      0   2.5 PTS_error          0   2.6 CAT_error          0 │
│ 3.4 Unreferenced_PID   0                                                       │
╰────────────────────────────────────────────────────────────────────────────────╯
╭───────────────────────────────────────────────────────────────────────────────╮
│ PIDs (4)                                                                      │
│ PID    tipo                           Mbps     paquetes   CC err    TEI  scrm │
│ 0      PAT                           0.012          800        0      0       │
│ 256    H.264/AVC prog 1 +PCR         3.900        80000        2      0       │
│ 257    AAC (ADTS) prog 1             0.150         3000        0      0    sí │
│ 4096   PMT prog 1                    0.010          200        0      0       │
╰───────────────────────────────────────────────────────────────────────────────╯
 q: salir)");
}

// Styles of the header, the status line and the rows that carry colours.
TEST(View, Styles) {
  Snapshot s = udpSnap("udp://:5000", Health::Degraded);
  s.HealthDetail = "errores de continuidad/TEI recientes";
  s.Status.Err = Error("udp: recv: conexión rehusada");
  s.TS.Synced = false;
  // Changes the PCR entry that udpSnap added. Its original 20 ms adds nothing to the row, as
  // OneStreamWide shows; 250.6 ms adds "último hace 250ms", with the fraction dropped rather than
  // rounded up to 251.
  s.TS.PCR.items->front().SinceLast = 250'600'000ns;
  Block b = View(modelWith({s}, 80));
  std::string mk = Markup(b);
  EXPECT_EQ(Markup(b.lines[0]),
            "<b> sigwarden </><b fg=231 bg=178> DEGRADED </> <fg=240>udp://:5000</>");
  // The status line has three parts in separate colours: the connection detail joined to the
  // health detail by a dash, the error, and the uptime. Without a health detail or an error, as in
  // OneStreamWide, the dash and the error part are left out.
  EXPECT_EQ(Markup(b.lines[1]),
            " <fg=245>escuchando :5000  —  errores de continuidad/TEI recientes</>  "
            "<fg=196>udp: recv: conexión rehusada</><fg=240>  (uptime 1m23s)</>");
  EXPECT_NE(mk.find("<fg=245>sync                  </> <fg=196>NO</>  (pérdidas: 0)"),
            std::string::npos);
  EXPECT_NE(mk.find("<fg=245>CC errors             </> <fg=214>2</><fg=240>  (~5 pkts perdidos)"),
            std::string::npos);
  // A zero is drawn differently by each panel: unstyled in this row, faint (240) in the TR 101 290
  // cells checked below. Both use 214 for the nonzero continuity counts.
  EXPECT_NE(mk.find("<fg=245>TEI                   </> 0"), std::string::npos);
  EXPECT_NE(mk.find("(máx 1.25)  <fg=214>último hace 250ms</>"), std::string::npos);
  EXPECT_NE(mk.find("<fg=245>1.1 TS_sync_loss      </> <fg=240>0</>   "), std::string::npos);
  EXPECT_NE(mk.find("<fg=245>1.4 Continuity_count  </> <fg=214>2</>"), std::string::npos);
  EXPECT_NE(mk.find("<b fg=39>TR 101 290</>"), std::string::npos);
  // The spaces that align the column stay outside the colour tag, so a coloured figure takes the
  // same cells as a plain one.
  EXPECT_NE(mk.find("80000        <fg=214>2</>      0      "), std::string::npos);
  EXPECT_NE(mk.find("3000        0      0    <fg=214>sí</> "), std::string::npos);
  EXPECT_NE(mk.find("<fg=240>│</> <fg=245>PID    tipo"), std::string::npos);

  // Health names and badge colours; any other value is drawn unstyled.
  struct Case {
    Health h;
    std::string header;
  } cases[] = {
      {Health::Connecting, "<b fg=231 bg=240> CONNECTING </>"},
      {Health::NoData, "<b fg=231 bg=178> NO DATA </>"},
      {Health::Receiving, "<b fg=231 bg=34> RECEIVING </>"},
      {Health::Stalled, "<b fg=231 bg=208> STALLED </>"},
      {Health::Down, "<b fg=231 bg=160> DOWN </>"},
      {Health::FromInt(9), "UNKNOWN"},
  };
  for (const auto& c : cases) {
    std::string line = Markup(View(modelWith({udpSnap("udp://:5000", c.h)}, 80)).lines[0]);
    // The badge carries its own padding and follows the title directly. UNKNOWN has no badge
    // padding, so the space before it is the one that ends the title.
    EXPECT_EQ(line, "<b> sigwarden </>" + c.header + " <fg=240>udp://:5000</>") << line;
  }
}

TEST(View, SeveralStreamsRedactAndCutLabels) {
  const std::string srt = "srt://:9000?passphrase=topsecreto123";
  const std::string longID = "udp://239.1.1.1:5000?iface=eth0&rcvbuf=4194304&x=ñññ";
  Model m =
      modelWith({udpSnap(srt), udpSnap(longID, Health::Stalled), udpSnap("udp://:5000")}, 200);
  // order: srt..., udp://239..., udp://:5000; the first stream stays selected.
  ASSERT_EQ(m.order[0], srt);
  // The model's order still holds the full URL, as just asserted, so the passphrase is masked
  // while drawing. The search covers the whole screen because the ID appears in both the header
  // and the tab bar.
  Block b = View(m);
  std::string text = PlainText(b);
  EXPECT_EQ(text.find("topsecreto123"), std::string::npos) << text;
  EXPECT_EQ(Markup(b.lines[0]),
            "<b> sigwarden </><b fg=231 bg=34> RECEIVING </> "
            "<fg=240>srt://:9000?passphrase=***</>");
  // The selected label in the title style, the others faint; the long one cut at byte 35 and
  // given "…".
  EXPECT_EQ(Markup(b.lines[1]),
            " <b fg=231 bg=34> ● </><b> srt://:9000?passphrase=*** </> "
            "<b fg=231 bg=208> ● </><fg=240> udp://239.1.1.1:5000?iface=eth0&rcv… </> "
            "<b fg=231 bg=34> ● </><fg=240> udp://:5000 </>");
  EXPECT_EQ(b.lines.back().Plain(), " q: salir  ←/→: cambiar stream");

  // Labels of 36 bytes are not cut; of 37 they are, and never inside a character.
  std::string id36 = "udp://:5000?" + std::string(24, 'a');
  // The limit counts bytes, not cells: 12 + 22 + 2 = 36 bytes here, although the label takes 35
  // cells.
  std::string id36n = "udp://:5000?" + std::string(22, 'a') + "ñ";
  // 12 + 23 + 2 = 37 bytes, one over the limit. Keeping 35 bytes drops the "ñ" whole and leaves
  // the 23 letters before the "…".
  std::string id37 = "udp://:5000?" + std::string(23, 'a') + "ñ";  // "ñ" at bytes 35-36
  Model m2 = modelWith({udpSnap(id36), udpSnap(id36n), udpSnap(id37)}, 200);
  std::string tabs = View(m2).lines[1].Plain();
  EXPECT_NE(tabs.find(" " + id36 + " "), std::string::npos) << tabs;
  EXPECT_NE(tabs.find(" " + id36n + " "), std::string::npos) << tabs;
  EXPECT_NE(tabs.find(" udp://:5000?" + std::string(23, 'a') + "… "), std::string::npos) << tabs;
}

// Hundreds of streams: the tab bar holds what fits the width, the shown stream included.
TEST(View, TabBarFitsTheWidth) {
  Model m;
  m.Update(WindowSizeMsg{100, 50});
  // The numbers all have five digits, so text order matches numeric order and index i is port
  // 10000 + i. The first stream stays selected while the rest arrive, so 150 moves to the right
  // end on 10150.
  for (int i = 0; i < 300; ++i)
    m.Update(SnapshotMsg{udpSnap("udp://:" + std::to_string(10000 + i))});
  for (int i = 0; i < 150; ++i) m.Update(KeyMsg{"right"});
  ASSERT_EQ(m.order[static_cast<size_t>(m.sel)], "udp://:10150");
  // Copies the line on purpose of lifetime: the Block returned by View is a temporary, and a
  // reference into its lines would dangle after this statement.
  const Line tabs = View(m).lines[1];
  EXPECT_LE(tabs.Width(), 100);
  // The tab to the left of the shown one is present too, so the bar does not simply start at the
  // selection. The three spaces are the end of one label, the gap between tabs and the start of
  // the next badge; the two after the dot are the end of the badge and the start of its label.
  EXPECT_NE(tabs.Plain().find("udp://:10149   ●  udp://:10150"), std::string::npos) << tabs.Plain();
}

// Text from outside never reaches the terminal raw: a stream name or stream id with a screen
// clear, a forged line, a title sequence with BEL, a playlist attribute with ESC.
TEST(View, ControlCharactersShownEscaped) {
  Snapshot s = udpSnap("udp://:5000?x=\x1b[2J");
  s.Status.Detail = "publisher conectado (streamid \r\nRECEIVING\x1b]0;t\x07)";
  source::HLSStats h;
  h.Variant = "1280x720\x1b[31m";
  s.Transport.HLS = h;
  // The second stream brings up the tab bar, so the name with the escape sequence is drawn as a
  // tab label as well as in the header.
  Model m = modelWith({s, udpSnap("udp://:5001")}, 200);
  const std::string text = plain(m);
  for (char c : text) {
    // PlainText separates lines with '\n', so this loop cannot tell a leaked newline from a real
    // one. The search for the escaped "\r\n" after it covers that case.
    if (c == '\n') continue;
    // Without the cast, the bytes of "●" or "│" would be negative where char is signed and would
    // count as below 0x20.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << text;
  }
  // CR, LF and BEL come out as their short escapes, ESC as \x1b; the printable rest of each
  // sequence is kept as ordinary text.
  EXPECT_NE(text.find("streamid \\r\\nRECEIVING\\x1b]0;t\\a)"), std::string::npos) << text;
  EXPECT_NE(text.find("1280x720\\x1b[31m"), std::string::npos) << text;
}

TEST(View, SideBySideOnlyWhenWideEnough) {
  Snapshot s = udpSnap("udp://:5000");
  Model m = modelWith({s}, 0);
  Block b = View(m);
  // The transport panel is 46 cells wide, the analysis panel 67: side by side from 115.
  auto sideBySide = [](const Block& v) {
    return v.lines[3].Plain().find("╮ ╭") != std::string::npos;
  };
  EXPECT_FALSE(sideBySide(b));
  EXPECT_EQ(b.lines[3].Width(), 46);
  EXPECT_EQ(b.lines[10].Width(), 67);
  // 46 + 1 + 67 = 114, so the joined row would fill this width exactly, and it still has to be
  // stacked. One more column, 115, is enough to join the panels.
  m.Update(WindowSizeMsg{114, 40});
  EXPECT_FALSE(sideBySide(View(m)));
  m.Update(WindowSizeMsg{115, 40});
  EXPECT_TRUE(sideBySide(View(m)));
  // Stacked: the analysis panel follows the transport panel directly.
  m.Update(WindowSizeMsg{80, 40});
  std::string text = plain(m);
  EXPECT_NE(text.find("─╯\n╭─"), std::string::npos);
  EXPECT_EQ(text.find("╮ ╭"), std::string::npos);
}

// Each case edits a fresh udpSnap and looks for pieces of the rendered markup. Most pieces begin
// at a label padded to 22 cells and run past its closing tag, so they check the value and its
// colour but not the label's colour. Longer labels, such as "sin recuperar / reordenados", are not
// cut and push their value to the right. Setting SRT or HLS replaces the plain panel, and the
// socket drops row goes away even though udpSnap reports 3 drops.
TEST(View, TransportPanelForms) {
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> setup;
    std::vector<std::string> present;  // markup fragments
    std::vector<std::string> absent;
  } cases[] = {
      {"plain without socket drops",
       [](Snapshot& s) { s.Transport.SocketDropsSupported = false; },
       {"<b fg=39>Transporte</>"},
       {"drops socket"}},
      {"srt",
       [](Snapshot& s) {
         source::SRTStats r;
         r.MsRTT = 1.234;
         r.MbpsLinkCapacity = 900;
         // Differs from the 4.2123 in the general transport fields, so the "recv rate (SRT)" row
         // is shown to read this one.
         r.MbpsRecvRate = 4.5;
         r.MsRecvTsbPdDelay = 120;
         r.PktRecv = 1000;
         r.PktRecvUnique = 990;
         // Loss and Lost are different rows: the 12 gaps print unstyled beside the 11
         // retransmissions, while the 1 packet never recovered is highlighted in 214. The distinct
         // numbers in this block reveal two fields being swapped.
         r.PktRecvLoss = 12;
         r.PktRecvRetrans = 11;
         r.PktRecvLost = 1;
         r.PktRecvLate = 4;
         r.PktRecvDrop = 2;
         r.PktRecvBelated = 3;
         r.PktRecvRetransRate = 1.1;
         r.PktSentACK = 50;
         r.PktRecvACK = 49;
         r.PktSentNAK = 7;
         r.PktRecvNAK = 6;
         r.PktRecvBuf = 30;
         r.MsRecvBuf = 118;
         r.PktFlowWindow = 8192;
         r.PktRecvUndecrypt = 5;
         s.Transport.SRT = r;
       },
       {"<b fg=39>SRT (nativas)</>", "gap máx (ventana)     </> 12ms",
        "<fg=240>│</>                                          ",  // the empty row
        "RTT                   </> 1.23 ms", "link capacity*        </> 900.00 Mbps",
        "recv rate (SRT)       </> 4.50 Mbps", "latencia negociada    </> 120 ms",
        "pkt recv / unique     </> 1000 / 990", "huecos / retrans      </> 12 / 11",
        "sin recuperar / reordenados</> <fg=214>1</> / 4", "descartes (dup/tardíos)</> 2 / 3",
        "retrans rate (ventana)</> 1.10 %", "ACK sent/recv         </> 50 / 49",
        "NAK sent/recv         </> 7 / 6", "buffer recepción      </> 30 pkts · 118 ms",
        "flow window           </> 8192", "sin descifrar         </> <fg=196>5</>",
        "<fg=240> * link capacity"},
       {"drops socket"}},
      {"hls",
       [](Snapshot& s) {
         source::HLSStats h;
         h.Variant = "1280x720";
         h.VariantBandwidth = 2'500'000;
         h.MediaSequence = 1234;
         h.TargetDuration = 6 * kSecond;
         // Printed as 4.2s: tenths are truncated, not rounded to 4.3. It is under twice the 6 s
         // target, so the live edge is not marked as stopped.
         h.PlaylistAge = 4'280 * kMillisecond;
         h.SegmentsDownloaded = 40;
         h.SegmentErrors = 2;
         h.PlaylistFetches = 80;
         h.SegmentFetchMs = 812.4;
         h.DownloadRatio = 0.136;
         h.Discontinuities = 1;
         h.SegmentFormat = "fmp4";
         h.Endlist = true;
         s.Transport.HLS = h;
       },
       {"<b fg=39>HLS (playlist/HTTP)</>", "variante              </> 1280x720 @ 2.5 Mbps",
        "media sequence        </> 1234", "target duration       </> 6s",
        "edad del live edge    </> 4.2s", "segmentos ok/err      </> 40 / <fg=214>2</>",
        "fetch playlist ok/err </> 80 / 0", "descarga por segmento </> 812 ms  ratio 0.14",
        "discontinuidades      </> 1",
        "formato               </> <fg=196>fMP4/CMAF — métricas TS no disponibles</>",
        "endlist               </> <fg=214>sí (stream terminado/VOD)</>"},
       {"drops socket", "detenido", "no alcanza"}},
      {"hls stalled and slow, no variant",
       [](Snapshot& s) {
         source::HLSStats h;
         h.TargetDuration = 4 * kSecond;
         // 8.15 s is over twice the 4 s target, so the row turns into a warning, and truncation
         // makes it 8.1s. With neither a variant name nor a bandwidth set, the variant row is left
         // out.
         h.PlaylistAge = 8'150 * kMillisecond;
         h.DownloadRatio = 1.5;
         h.SegmentFetchMs = 6000;
         s.Transport.HLS = h;
       },
       {"edad del live edge    </> <fg=214>8.1s (live edge detenido)</>",
        "descarga por segmento </> 6000 ms  ratio <fg=214>1.50 (no alcanza tiempo real)</>"},
       {"variante", "formato", "endlist"}},
      {"hls at exactly twice the target",
       [](Snapshot& s) {
         source::HLSStats h;
         h.TargetDuration = 4 * kSecond;
         // Exactly 2 x 4 s: the limit has to be passed, not just reached, so there is no warning.
         h.PlaylistAge = 8 * kSecond;
         // A bandwidth alone is enough to show the variant row; with no name before the "@", two
         // spaces remain in the expected text.
         h.VariantBandwidth = 3'000'000;
         s.Transport.HLS = h;
       },
       {"edad del live edge    </> 8s", "variante              </>  @ 3.0 Mbps"},
       {"detenido"}},
  };
  for (const auto& c : cases) {
    Snapshot s = udpSnap("udp://:5000");
    c.setup(s);
    // Width 0 stacks the panels, so a transport row is not followed by analysis cells on the same
    // line.
    std::string mk = Markup(View(modelWith({s}, 0)));
    for (const auto& f : c.present) EXPECT_NE(mk.find(f), std::string::npos) << c.name << ": " << f;
    for (const auto& f : c.absent) EXPECT_EQ(mk.find(f), std::string::npos) << c.name << ": " << f;
  }
}

TEST(View, AnalysisOptionalRows) {
  Snapshot s = udpSnap("udp://:5000");
  // These two rows are optional: OneStreamWide, which leaves both counters unset, has neither. The
  // PSI count is drawn faint, as information, and the scrambled PIDs in the warning colour.
  s.TS.PSICCErrors = 3;
  s.TS.ScrambledPIDs = 2;
  s.TS.PATVersion = -1;
  std::string mk = Markup(View(modelWith({s}, 0)));
  EXPECT_NE(mk.find("CC en PSI (info)      </> <fg=240>3 (segmentador reinicia CC de PAT/PMT)</>"),
            std::string::npos);
  EXPECT_NE(mk.find("PIDs scrambled        </> <fg=214>2</>"), std::string::npos);
  EXPECT_NE(mk.find("PAT                   </> <fg=240>no vista aún</>"), std::string::npos);

  // Without PIDs there is no PID panel.
  s.TS.PIDs = {};
  std::string text = PlainText(View(modelWith({s}, 0)));
  EXPECT_EQ(text.find("PIDs ("), std::string::npos);
  // The TR 101 290 panel does not depend on the PID list and stays.
  EXPECT_NE(text.find("3.4 Unreferenced_PID"), std::string::npos);
}

TEST(View, BusiestSixteenPIDsByPID) {
  Snapshot s = udpSnap("udp://:5000");
  s.TS.PIDs = {};
  // 40 PIDs; PID 100+i carries i Mbps, so the busiest are 124..139.
  for (int i = 0; i < 40; ++i) {
    // Only the last PID, 139, gets a label. It is also the busiest, so it is certain to be among
    // the rows kept and its cut label can be checked.
    s.TS.PIDs.Add(ts::PIDStats{static_cast<uint16_t>(100 + i),
                               i == 39 ? "una etiqueta muy larga de PID x" : "",
                               static_cast<uint64_t>(i), static_cast<double>(i), 0, 0, 0, false});
  }
  Block b = View(modelWith({s}, 0));
  std::string text = PlainText(b);
  EXPECT_NE(text.find("│ PIDs (40) "), std::string::npos);
  std::vector<int> shown;
  for (const auto& l : b.lines) {
    std::string p = l.Plain();
    int pid = 0;
    // Rows of the TR 101 290 panel also begin with a number: "│ 1.1 TS_sync_loss" reads as 1, and
    // sscanf reports success although the text after the number does not match. Requiring 100 or
    // more leaves just the PID rows.
    if (std::sscanf(p.c_str(), "│ %d ", &pid) == 1 && pid >= 100) shown.push_back(pid);
  }
  std::vector<int> want;
  for (int i = 124; i < 140; ++i) want.push_back(i);
  // Compares order as well as content: the 16 PIDs are chosen by bitrate but listed by ascending
  // PID. The title still counts all 40, and the last row accounts for the other 40 - 16 = 24.
  EXPECT_EQ(shown, want);
  EXPECT_NE(Markup(b).find("<fg=240>... 24 PIDs más</>"), std::string::npos);
  // The long label is cut to its first 23 bytes and "…", keeping the columns.
  EXPECT_NE(text.find("│ 139    una etiqueta muy larga …     39.000 "), std::string::npos) << text;
}

}  // namespace
}  // namespace sw::ui::tui
