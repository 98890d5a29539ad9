// The real screen: ncursesw on standard input and output.
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ui/tui/program.h"

// ncurses defines macros (OK, ERR, timeout, ...) that collide with ordinary names: keep it last.
#include <curses.h>

namespace sw::ui::tui {

namespace {

// The write end of the size-change pipe, read by the handler.
std::atomic<int> gWinchFD{-1};
// Whether the terminal is in dashboard mode, so an exit from elsewhere can restore it.
std::atomic<bool> gActive{false};

void onWinch(int) {
  int fd = gWinchFD.load();
  if (fd >= 0) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    errno = saved;
  }
}

void restoreAtExit() {
  if (gActive.exchange(false)) endwin();
}

// ncursesw needs a UTF-8 character type to draw "●", "…", "—" and the box characters.
void useUTF8() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The nearest colour of a smaller palette, for terminals without 256 colours. Greys become the
// terminal's default colour: the nearest basic one (black or white) could hide the text.
int fitColor(int c, int colors) {
  if (c < 0 || c < colors) return c;
  if (c < 16) return c % 8;
  int r, g, b;
  if (c < 232) {
    int i = c - 16;
    const int level[] = {0, 95, 135, 175, 215, 255};
    r = level[i / 36];
    g = level[(i / 6) % 6];
    b = level[i % 6];
  } else {
    r = g = b = 8 + 10 * (c - 232);
  }
  if (std::max({r, g, b}) - std::min({r, g, b}) < 40) return kNoColor;
  const int basic[6][3] = {{205, 0, 0}, {0, 205, 0},   {205, 205, 0},
                           {0, 0, 238}, {205, 0, 205}, {0, 205, 205}};
  int best = 1;
  long bestD = -1;
  for (int k = 0; k < 6; ++k) {
    long dr = r - basic[k][0], dg = g - basic[k][1], db = b - basic[k][2];
    long d = dr * dr + dg * dg + db * db;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = k + 1;
    }
  }
  return best;
}

std::string keyName(int ch) {
  switch (ch) {
    case 3:
      return "ctrl+c";
    case 27:
      return "esc";
    case '\t':
      return "tab";
    case '\r':
    case '\n':
    case KEY_ENTER:
      return "enter";
    case KEY_BTAB:
      return "shift+tab";
    case KEY_LEFT:
      return "left";
    case KEY_RIGHT:
      return "right";
    case KEY_UP:
      return "up";
    case KEY_DOWN:
      return "down";
    default:
      break;
  }
  if (ch > 32 && ch < 127) return std::string(1, static_cast<char>(ch));
  if (ch > 0 && ch < 27) return std::string("ctrl+") + static_cast<char>('a' + ch - 1);
  return "";
}

class TerminalScreen final : public Screen {
 public:
  ~TerminalScreen() override { Close(); }

  Result<void> Open() override {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
      return Error("tui: la entrada y la salida deben ser una terminal (usar -o text o -o json)");
    }
    useUTF8();
    if (::pipe2(winch_, O_NONBLOCK | O_CLOEXEC) != 0) {
      return Errorf("tui: pipe: {}", std::strerror(errno));
    }
    // Our own handler, installed before ncurses so it keeps out: size changes then reach the
    // loop through the pipe whichever thread the signal lands on.
    gWinchFD.store(winch_[1]);
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &oldWinch_);

    const char* term = std::getenv("TERM");
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      restoreSignals();
      return Errorf("tui: terminal no soportada (TERM={})", term ? term : "");
    }
    set_term(screen_);
    static bool registered = false;
    if (!registered) {
      registered = true;
      std::atexit(restoreAtExit);
    }
    gActive.store(true);
    raw();  // Ctrl+C arrives as a key, not as SIGINT
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // Long enough that an arrow key whose bytes arrive apart (a loaded host, a slow link) is not
    // taken for Esc, which quits.
    set_escdelay(200);
    // Otherwise a refresh peeks for typeahead and pulls a pending key into ncurses' own buffer,
    // where poll() on standard input can no longer see it: the key would wait for the next wake.
    typeahead(-1);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      colors_ = COLORS;
    }
    return Ok();
  }

  void Close() override {
    if (screen_ == nullptr) return;
    if (gActive.exchange(false)) endwin();
    std::fflush(stdout);
    delscreen(screen_);
    screen_ = nullptr;
    restoreSignals();
  }

  std::vector<int> FDs() const override { return {STDIN_FILENO, winch_[0]}; }

  void Read(std::vector<Msg>& out) override {
    char buf[64];
    bool resized = false;
    while (::read(winch_[0], buf, sizeof buf) > 0) resized = true;
    if (resized) {
      WindowSizeMsg ws = Size();
      resize_term(ws.height, ws.width);
      // What the terminal shows after a resize is no longer what ncurses believes (it clipped
      // or reflowed the old frame): the next frame is drawn whole, not as a difference.
      repaintAll_ = true;
      out.emplace_back(std::in_place_type<WindowSizeMsg>, ws);
    }
    for (int ch; (ch = getch()) != ERR;) {
      if (ch == KEY_RESIZE) continue;
      std::string k = keyName(ch);
      if (!k.empty()) out.emplace_back(std::in_place_type<KeyMsg>, KeyMsg{std::move(k)});
    }
  }

  WindowSizeMsg Size() const override {
    winsize w{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) {
      return WindowSizeMsg{w.ws_col, w.ws_row};
    }
    return WindowSizeMsg{COLS, LINES};
  }

  void Paint(const Block& b) override {
    if (repaintAll_) {
      clear();
      repaintAll_ = false;
    } else {
      erase();
    }
    int rows = LINES, cols = COLS;
    for (int y = 0; y < b.Height() && y < rows; ++y) {
      move(y, 0);
      int x = 0;
      for (const auto& s : b.lines[static_cast<size_t>(y)].spans) {
        if (x >= cols) break;
        std::string_view text = s.text;
        // Cut what does not fit in the line.
        size_t end = 0;
        int w = 0;
        while (end < text.size()) {
          size_t next = end + 1;
          while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            ++next;
          }
          int cw = CellWidth(text.substr(end, next - end));
          if (x + w + cw > cols) break;
          w += cw;
          end = next;
        }
        int pair = pairFor(s.attr);
        attr_set(s.attr.bold ? A_BOLD : A_NORMAL, 0, &pair);
        addnstr(text.data(), static_cast<int>(end));
        x += w;
      }
    }
    attr_set(A_NORMAL, 0, nullptr);
    refresh();
  }

 private:
  void restoreSignals() {
    gWinchFD.store(-1);
    sigaction(SIGWINCH, &oldWinch_, nullptr);
    for (int& fd : winch_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  int pairFor(const Attr& a) {
    if (colors_ == 0 || (a.fg == kNoColor && a.bg == kNoColor)) return 0;
    int fg = fitColor(a.fg, colors_), bg = fitColor(a.bg, colors_);
    auto key = std::make_pair(fg, bg);
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    int p = alloc_pair(fg, bg);
    if (p < 0) p = 0;
    pairs_[key] = p;
    return p;
  }

  SCREEN* screen_ = nullptr;
  int winch_[2] = {-1, -1};
  struct sigaction oldWinch_ {};
  int colors_ = 0;
  bool repaintAll_ = false;
  std::map<std::pair<int, int>, int> pairs_;
};

}  // namespace

std::unique_ptr<Screen> NewTerminalScreen() { return std::make_unique<TerminalScreen>(); }

}  // namespace sw::ui::tui
