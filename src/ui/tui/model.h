// The dashboard's model and the messages that change it. Only the program's message loop owns a
// Model; Update and View are pure so they can be tested without a terminal.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "monitor/snapshot.h"
#include "ui/tui/style.h"

namespace sw::ui::tui {

// A key by name: "q", "n", "esc", "ctrl+c", "tab", "shift+tab", "left", "right", ...
struct KeyMsg {
  std::string key;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
struct SnapshotMsg {
  monitor::Snapshot snap;
};
struct RemoveMsg {
  std::string id;
};
using Msg = std::variant<KeyMsg, WindowSizeMsg, SnapshotMsg, RemoveMsg>;

enum class Cmd { None, Quit };

struct Model {
  std::map<std::string, monitor::Snapshot> snaps;
  std::vector<std::string> order;  // every known identifier, ascending byte order
  int sel = 0;                     // index in order of the stream shown
  int width = 0;                   // terminal width; 0 until a window-size message arrives

  Cmd Update(const Msg& msg);
  Cmd Update(Msg&& msg);
};

// Whether applying msg changes what View draws: the shown stream's snapshot, a stream coming or
// going, another stream's health (its dot in the tab bar), a size change, a key that moves.
bool Changes(const Model& m, const Msg& msg);

// The whole screen for the model, as styled text. The tab bar holds only the entries that fit
// the width, always including the shown stream.
Block View(const Model& m);

}  // namespace sw::ui::tui
