/*
 * Runs the full-screen ncurses view. Screen sets up the terminal and gives it back in its
 * destructor. runTopScreen starts lookAtAll on a background copy of the views, swaps the result in
 * when it is ready, and reads keys with a 100 ms timeout in between, so keys are answered while a
 * look is still running. draw repaints everything from the views, the selected index, the sort key
 * and the help flag.
 */
#include "top/top_screen.hpp"

#include <ncurses.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "running/interruption.hpp"

namespace flowhost {
namespace {

// The screen, given back to the terminal on every way out.
struct Screen {
  Screen() {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // getch waits at most 100 ms and then returns ERR, so the loop keeps checking both the running
    // look and the stop flag.
    timeout(100); // keys are read between refreshes
    if (has_colors()) {
      start_color();
      use_default_colors();
      // Colour pairs as used by stateColour: pair 1 for ready, pair 2 for other answering states,
      // pair 3 for not answering. A background of -1 is the terminal default, which
      // use_default_colors allows.
      init_pair(1, COLOR_GREEN, -1);
      init_pair(2, COLOR_YELLOW, -1);
      init_pair(3, COLOR_RED, -1);
    }
  }
  ~Screen() { endwin(); }
  Screen(const Screen &) = delete;
  Screen &operator=(const Screen &) = delete;
};

void put(int row, int column, const std::string &text, attr_t attributes = A_NORMAL) {
  // Rows below the screen are dropped, and text is cut at the right edge; the length is 0 when the
  // column is already past it.
  if (row >= LINES) return;
  attron(attributes);
  mvaddnstr(row, column, text.c_str(), std::max(0, COLS - column));
  attroff(attributes);
}

attr_t stateColour(const ProcessView &view) {
  // Without colour, any state other than ready is drawn bold.
  if (!has_colors()) return view.state == "ready" ? A_NORMAL : A_BOLD;
  if (view.state == "ready") return COLOR_PAIR(1);
  if (!view.answering) return COLOR_PAIR(3) | A_BOLD;
  return COLOR_PAIR(2) | A_BOLD;
}

void draw(const std::vector<ProcessView> &views, size_t selected, const std::string &sortKey, bool help) {
  erase();
  char line[512];
  int ready = 0;
  for (const ProcessView &v : views) ready += v.state == "ready" ? 1 : 0;
  std::snprintf(line, sizeof line, "flowhost top - %zu process%s, %d ready - sorted by %s - ? for keys", views.size(), views.size() == 1 ? "" : "es",
                ready, sortKey.c_str());
  put(0, 0, line, A_BOLD);
  std::snprintf(line, sizeof line, "%-22s %-13s %9s %9s %9s %9s %10s %10s %8s %7s", "ADDRESS", "STATE", "IN/s", "OUT/s", "FAILED/s", "IN", "OUT", "FAILED",
                "DEAD", "RATIO");
  put(2, 0, line, A_REVERSE);
  int row = 3;
  for (size_t i = 0; i < views.size(); ++i, ++row) {
    const ProcessView &v = views[i];
    const double ratio = v.bytesOut > 0 ? v.bytesIn / v.bytesOut : 0;
    // %-22.22s both pads and cuts to 22 characters, so the state column at 23 and the numbers at
    // 36 (23 + 13) stay in line.
    std::snprintf(line, sizeof line, "%-22.22s ", v.address.c_str());
    put(row, 0, line, i == selected ? A_REVERSE : A_NORMAL);
    std::snprintf(line, sizeof line, "%-13.13s", v.state.c_str());
    put(row, 23, line, stateColour(v) | (i == selected ? A_REVERSE : A_NORMAL));
    std::snprintf(line, sizeof line, " %9s %9s %9s %9s %10s %10s %8s %7.2f", countText(v.perSecond.in).c_str(), countText(v.perSecond.out).c_str(),
                  countText(v.perSecond.failed).c_str(), countText(v.total.in).c_str(), countText(v.total.out).c_str(), countText(v.total.failed).c_str(),
                  countText(v.total.deadLettered).c_str(), ratio);
    put(row, 36, line, i == selected ? A_REVERSE : A_NORMAL);
  }
  ++row;
  // The detail panel appears only when selected points at a row, so nothing is drawn for an empty
  // list.
  if (selected < views.size()) {
    const ProcessView &v = views[selected];
    put(row++, 0, v.address + ": " + v.state + (v.why.empty() ? "" : " - " + v.why), A_BOLD);
    std::snprintf(line, sizeof line, "bytes %s in, %s out   held %.0f times, %.1f s   reconnects %.0f   redelivered %.0f   memory %s   cpu %.0f%%",
                  bytesText(v.bytesIn).c_str(), bytesText(v.bytesOut).c_str(), v.holds, v.heldSeconds, v.reconnects, v.redelivered,
                  bytesText(v.residentBytes).c_str(), v.cpuShare * 100);
    put(row++, 0, line);
    ++row;
    std::snprintf(line, sizeof line, "%-18s %-11s %-6s %10s %10s %11s %11s %7s %10s", "NODE", "CLASS", "CODEC", "IN", "SENT ON", "BYTES IN", "BYTES OUT",
                  "RATIO", "MS/MSG");
    put(row++, 0, line, A_REVERSE);
    for (const NodeView &n : v.nodes) {
      std::snprintf(line, sizeof line, "%-18.18s %-11.11s %-6.6s %10s %10s %11s %11s %7.2f %10.3f", n.name.c_str(), n.className.c_str(), n.codec.c_str(),
                    countText(n.messagesIn).c_str(), countText(n.sentOn).c_str(), bytesText(n.bytesIn).c_str(), bytesText(n.bytesOut).c_str(), n.ratio(),
                    n.millisecondsPerMessage());
      put(row++, 0, line);
    }
    if (!v.dictionaries.empty()) {
      ++row;
      put(row++, 0, "DICTIONARY  NODE                MESSAGES      BYTES", A_REVERSE);
      for (const DictionaryView &d : v.dictionaries) {
        std::snprintf(line, sizeof line, "%-11.11s %-18.18s %9s %10s", d.id.c_str(), d.node.c_str(), countText(d.messages).c_str(), bytesText(d.bytes).c_str());
        put(row++, 0, line);
      }
    }
  }
  if (help) {
    const char *keys[] = {"q          quit", "j, down    next process", "k, up      previous process", "s          sort by the next key",
                          "?          these keys (any key closes)"};
    int top = std::max(1, LINES / 2 - 4);
    // Each help line is padded to 40 characters so the reversed box has an even width, centred
    // around COLS/2 - 20.
    for (const char *key : keys) put(top++, std::max(0, COLS / 2 - 20), std::string("  ") + key + std::string(40 - std::min<size_t>(40, std::string(key).size()), ' '), A_REVERSE);
  }
  refresh();
}

} // namespace

int runTopScreen(const TopOptions &options) {
  std::vector<ProcessView> views;
  for (const std::string &address : options.addresses) {
    ProcessView view;
    view.address = address;
    // Every process starts as "not answering" until its first look comes back.
    view.state = "not answering";
    views.push_back(view);
  }
  std::string sortKey = options.sortKey;
  Screen screen;
  size_t selected = 0;
  bool help = false;
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.intervalSeconds));
  // The same 80% of the interval as in snapshot mode, but with a lower bound of 200 ms.
  const int deadline = static_cast<int>(std::clamp(options.intervalSeconds * 800, 200.0, 2000.0));
  // Each look is taken on a thread of its own, on a copy, so that keys are answered while it reads.
  std::future<std::vector<ProcessView>> look;
  while (interruption::stopRequested() == 0) {
    // Only one look runs at a time. next is set when a look finishes, so the interval is counted
    // from the end of the previous look.
    if (!look.valid() && Clock::now() >= next)
      look = std::async(std::launch::async, [copy = views, deadline]() mutable {
        lookAtAll(copy, deadline);
        return copy;
      });
    if (look.valid() && look.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // The selection is remembered by address because sorting moves rows.
      std::string at = selected < views.size() ? views[selected].address : "";
      views = look.get();
      sortViews(views, sortKey);
      for (size_t i = 0; i < views.size(); ++i)
        if (views[i].address == at) selected = i; // the cursor stays on its process
      next = Clock::now() + interval;
      draw(views, selected, sortKey, help);
    }
    const int key = getch();
    // A timeout skips the redraw below.
    if (key == ERR) continue;
    // While help is shown, any key only closes it.
    if (help) {
      help = false;
    } else if (key == 'q' || key == 'Q') {
      break;
    } else if ((key == 'j' || key == KEY_DOWN) && selected + 1 < views.size()) {
      ++selected;
    } else if ((key == 'k' || key == KEY_UP) && selected > 0) {
      --selected;
    } else if (key == 's') {
      const auto &keys = sortKeys();
      const auto at = std::find(keys.begin(), keys.end(), sortKey);
      // The sort key moves to the next one in the list; the last key, or a key not in the list,
      // wraps to the first.
      sortKey = at == keys.end() || at + 1 == keys.end() ? keys.front() : *(at + 1);
      const std::string current = views[selected].address;
      sortViews(views, sortKey);
      for (size_t i = 0; i < views.size(); ++i)
        if (views[i].address == current) selected = i;
    } else if (key == '?') {
      help = true;
    }
    draw(views, selected, sortKey, help); // KEY_RESIZE too: drawn again at the new size
  }
  // look is destroyed before screen, in reverse order of declaration; a future from std::async
  // waits in its destructor for a look still running, and only then does endwin restore the
  // terminal.
  return 0;
}

} // namespace flowhost
