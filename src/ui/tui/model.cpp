#include "ui/tui/model.h"

#include <algorithm>

namespace sw::ui::tui {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

Cmd Model::Update(const Msg& msg) { return Update(Msg(msg)); }

Cmd Model::Update(Msg&& msg) {
  return std::visit(overloaded{
                        [&](WindowSizeMsg& w) {
                          width = w.width;
                          return Cmd::None;
                        },
                        [&](SnapshotMsg& s) {
                          std::string id = s.snap.SourceID;
                          if (!snaps.contains(id)) {
                            // Keep showing the same stream when a new one sorts before it.
                            std::string current;
                            bool had = sel >= 0 && sel < static_cast<int>(order.size());
                            if (had) current = order[static_cast<size_t>(sel)];
                            order.push_back(id);
                            std::sort(order.begin(), order.end());
                            if (had) {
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
                          if (sel >= static_cast<int>(order.size()) && sel > 0) {
                            sel = static_cast<int>(order.size()) - 1;
                          }
                          return Cmd::None;
                        },
                        [&](KeyMsg& k) {
                          const std::string& key = k.key;
                          if (key == "q" || key == "esc" || key == "ctrl+c") return Cmd::Quit;
                          int n = static_cast<int>(order.size());
                          if (n == 0) return Cmd::None;
                          if (key == "right" || key == "tab" || key == "n") {
                            sel = (sel + 1) % n;
                          } else if (key == "left" || key == "shift+tab" || key == "p") {
                            sel = (sel - 1 + n) % n;
                          }
                          return Cmd::None;
                        },
                    },
                    msg);
}

}  // namespace sw::ui::tui
