/*
 * Applies messages to the dashboard's model and tells which of them alter the screen. Update keeps
 * two containers in step: snaps holds the latest snapshot by identifier, order holds the same
 * identifiers sorted, and sel is an index into order. Changes reads the model as it stands before
 * a message, so it has to be asked before Update is given that message.
 */
#include "ui/tui/model.h"

#include <algorithm>

namespace sw::ui::tui {

namespace {

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// a branch by type and an alternative without a branch fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// Works on a copy, because the other overload moves the snapshot out of its message.
Cmd Model::Update(const Msg& msg) { return Update(Msg(msg)); }

Cmd Model::Update(Msg&& msg) {
  return std::visit(overloaded{
                        [&](WindowSizeMsg& w) {
                          width = w.width;
                          return Cmd::None;
                        },
                        [&](SnapshotMsg& s) {
                          // Copied first, since the snapshot holding it is moved from further
                          // down.
                          std::string id = s.snap.SourceID;
                          if (!snaps.contains(id)) {
                            // Keep showing the same stream when a new one sorts before it.
                            std::string current;
                            bool had = sel >= 0 && sel < static_cast<int>(order.size());
                            if (had) current = order[static_cast<size_t>(sel)];
                            order.push_back(id);
                            std::sort(order.begin(), order.end());
                            if (had) {
                              // With order {b, d} and sel 1, a new "a" gives {a, b, d} and sel
                              // becomes 2, still "d".
                              sel = static_cast<int>(
                                  std::find(order.begin(), order.end(), current) - order.begin());
                            }
                          }
                          snaps.insert_or_assign(id, std::move(s.snap));
                          return Cmd::None;
                        },
                        [&](RemoveMsg& r) {
                          auto it = std::find(order.begin(), order.end(), r.id);
                          if (it == order.end()) return Cmd::None;
                          snaps.erase(r.id);
                          order.erase(it);
                          // If sel now lies past the end it moves to the last entry left; with
                          // order empty it stays 0, not -1.
                          if (sel >= static_cast<int>(order.size()) && sel > 0) {
                            sel = static_cast<int>(order.size()) - 1;
                          }
                          return Cmd::None;
                        },
                        [&](KeyMsg& k) {
                          const std::string& key = k.key;
                          if (key == "q" || key == "esc" || key == "ctrl+c") return Cmd::Quit;
                          int n = static_cast<int>(order.size());
                          // Also keeps the modulo below from dividing by zero.
                          if (n == 0) return Cmd::None;
                          if (key == "right" || key == "tab" || key == "n") {
                            sel = (sel + 1) % n;
                          } else if (key == "left" || key == "shift+tab" || key == "p") {
                            // Adding n avoids a negative remainder: from 0 with three streams, (0
                            // - 1 + 3) % 3 is 2.
                            sel = (sel - 1 + n) % n;
                          }
                          return Cmd::None;
                        },
                    },
                    msg);
}

bool Changes(const Model& m, const Msg& msg) {
  return std::visit(
      overloaded{
          [](const WindowSizeMsg&) { return true; },
          [&](const SnapshotMsg& s) {
            auto it = m.snaps.find(s.snap.SourceID);
            if (it == m.snaps.end()) return true;
            const bool shown = m.sel >= 0 && m.sel < static_cast<int>(m.order.size()) &&
                               m.order[static_cast<size_t>(m.sel)] == s.snap.SourceID;
            // Another stream is visible only through its dot, and the tab bar is drawn only with
            // two or more streams.
            return shown || (m.order.size() > 1 && it->second.Health != s.snap.Health);
          },
          [&](const RemoveMsg& r) { return m.snaps.contains(r.id); },
          [&](const KeyMsg& k) {
            static const char* const kMoves[] = {"q", "esc",  "ctrl+c", "right",    "tab",
                                                 "n", "left", "p",      "shift+tab"};
            return std::any_of(std::begin(kMoves), std::end(kMoves),
                               [&](const char* key) { return k.key == key; });
          },
      },
      msg);
}

}  // namespace sw::ui::tui
