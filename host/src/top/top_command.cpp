/*
 * Checks the top command's choices, then runs either the full-screen loop or a loop that prints
 * snapshots. Addresses are normalised first and then validated, along with the sort key, the
 * interval and the --json/--once pairing, all before interruption handling is installed. The
 * snapshot loop keeps one vector of views across passes, so each pass takes its rates from the one
 * before, and the exit status reflects the last pass.
 */
#include "top/top_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "running/failures.hpp"
#include "running/interruption.hpp"

namespace flowhost {
namespace {

std::vector<ProcessView> viewsOf(const std::vector<std::string> &addresses) {
  std::vector<ProcessView> views;
  for (const std::string &address : addresses) {
    ProcessView view;
    view.address = address;
    views.push_back(view);
  }
  return views;
}

// "http://127.0.0.1:9464/metrics", as a run prints its endpoint and browsers show it, is HOST:PORT too.
std::string endpointOf(std::string address) {
  if (address.rfind("http://", 0) == 0) {
    address.erase(0, 7);
    const size_t slash = address.find('/');
    if (slash != std::string::npos && (address.substr(slash) == "/" || address.substr(slash) == "/metrics")) address.erase(slash);
  }
  return address;
}

} // namespace

int watchProcesses(const TopChoice &given) {
  // The addresses are rewritten on a copy because given is const.
  TopChoice choice = given;
  for (std::string &address : choice.options.addresses) address = endpointOf(address);
  const TopOptions &options = choice.options;
  if (options.addresses.empty()) throw UsageError("top needs the metrics address of a running flowhost (HOST:PORT, as --metrics takes it)");
  for (const std::string &address : options.addresses) {
    try {
      parseMetricsAddress(address);
    } catch (const std::invalid_argument &) {
      throw UsageError("top takes metrics addresses as --metrics does (HOST:PORT, [IPv6]:PORT or :PORT), not " + address);
    }
  }
  const auto &keys = sortKeys();
  if (std::find(keys.begin(), keys.end(), options.sortKey) == keys.end()) {
    std::string known;
    for (const std::string &key : keys) known += (known.empty() ? "" : ", ") + key;
    throw UsageError("--sort takes " + known + ", not " + options.sortKey);
  }
  // Written as the negation of the range check so that a NaN interval is rejected too.
  if (!(options.intervalSeconds >= 0.2 && options.intervalSeconds <= 3600)) throw UsageError("--interval takes seconds from 0.2 to 3600");
  if (choice.json && !choice.once) throw UsageError("--json goes with --once");
  interruption::install(true);
  // Full screen is used only without --once and when both standard output and standard input are
  // terminals.
  const bool screen = !choice.once && isatty(STDOUT_FILENO) != 0 && isatty(STDIN_FILENO) != 0;
  if (screen) return runTopScreen(options);
  std::vector<ProcessView> views = viewsOf(options.addresses);
  // The deadline is 80% of the interval, clamped to 500–2000 ms: an interval of 1 s gives 800 ms,
  // 0.2 s gives 500 ms and 5 s gives 2000 ms.
  const int deadline = static_cast<int>(std::clamp(options.intervalSeconds * 800, 500.0, 2000.0));
  for (;;) {
    lookAtAll(views, deadline);
    sortViews(views, options.sortKey);
    const std::string text = choice.json ? jsonSnapshot(views) : plainSnapshot(views);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (choice.once) break;
    // Snapshots one after another for a pipe, like top in batch mode, until a signal.
    const auto next = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.intervalSeconds);
    while (std::chrono::steady_clock::now() < next && interruption::stopRequested() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Checked again so that an interrupt during the wait stops the loop without printing the blank
    // separator line.
    if (interruption::stopRequested() != 0) break;
    std::fputs("\n", stdout);
  }
  // Only the last pass decides the exit status.
  for (const ProcessView &view : views)
    if (!view.answering) return 1;
  return 0;
}

} // namespace flowhost
