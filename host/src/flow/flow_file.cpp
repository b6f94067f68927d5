#include "flow/flow_file.hpp"

#include <nlohmann/json.hpp>
#include <utf8.h>

#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "flow/plugins.hpp"
#include "mapping/nearest_word.hpp"

namespace flowhost {
namespace {

using nlohmann::json;

std::string requireString(const json &object, const char *key, const std::string &where) {
  if (!object.contains(key) || !object[key].is_string()) throw FlowError(where + ": \"" + key + "\" must be a string");
  return object[key].get<std::string>();
}

std::pair<std::string, std::string> splitTerminal(const std::string &text, const std::string &defaultTerminal) {
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) return {text, defaultTerminal};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

// Names and values reach the broker as CciChar strings, which end at a zero unit: a NUL inside would cut
// them silently (a special string "gzip\0:99" would run gzip at its default level). Taken whole or refused.
void requireWhole(const std::string &text, const std::string &what) {
  const size_t nul = text.find('\0');
  if (nul != std::string::npos)
    throw FlowError(what + " holds a NUL character at byte " + std::to_string(nul) + "; it would be cut there");
  if (!utf8::is_valid(text.begin(), text.end())) throw FlowError(what + " is not valid UTF-8");
}

// A key the format does not know is a mistake: a misspelt "conections" would quietly run another flow
// than the one meant. Refused, naming the key, its place and the key it is nearest to. "$schema" and keys
// that begin with "//" (the usual JSON comments) are let be.
void requireKnownKeys(const json &object, const std::vector<std::string> &known, const std::string &where, const std::string &what) {
  for (const auto &[key, value] : object.items()) {
    if (key == "$schema" || key.rfind("//", 0) == 0 || std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string list;
    for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
    throw FlowError(where + ": \"" + key + "\" is not a key of " + what + didYouMean(key, known) + "; it takes " + list);
  }
}

// A message would go round a cycle for ever: refuse the flow, naming the nodes of the first cycle found.
void requireNoCycle(const FlowDescription &flow, const std::string &where) {
  std::map<std::string, std::vector<std::string>> next;
  for (const Connection &c : flow.connections) next[c.fromNode].push_back(c.toNode);
  enum class Mark { New, OnPath, Done };
  std::map<std::string, Mark> marks;
  for (const NodeDescription &start : flow.nodes) {
    if (marks[start.name] != Mark::New) continue;
    // Depth-first without recursion: the path so far, each node with the index of its next successor.
    std::vector<std::pair<std::string, size_t>> path{{start.name, 0}};
    marks[start.name] = Mark::OnPath;
    while (!path.empty()) {
      auto &[node, index] = path.back();
      const std::vector<std::string> &successors = next[node];
      if (index == successors.size()) {
        marks[node] = Mark::Done;
        path.pop_back();
        continue;
      }
      const std::string successor = successors[index++];
      if (marks[successor] == Mark::OnPath) {
        std::string cycle;
        bool in = false;
        for (const auto &step : path) {
          in = in || step.first == successor;
          if (in) cycle += step.first + " -> ";
        }
        throw FlowError(where + ": the connections make a cycle: " + cycle + successor);
      }
      if (marks[successor] == Mark::New) {
        marks[successor] = Mark::OnPath;
        path.emplace_back(successor, 0);
      }
    }
  }
}

// A node's evaluation runs the next node's inside it (propagation is a call), so a chain of nodes nests
// as deep as it is long. Refuse a chain longer than a thread's stack can hold, rather than crash on the
// first message. The depth is the longest path from the entry, found without recursion (no cycles here).
void requireRunnableDepth(const FlowDescription &flow, const std::string &where) {
  std::unordered_map<std::string, std::vector<std::string>> next;
  std::unordered_map<std::string, size_t> incoming;
  for (const Connection &c : flow.connections) {
    next[c.fromNode].push_back(c.toNode);
    ++incoming[c.toNode];
  }
  std::unordered_map<std::string, size_t> depth; // the longest chain ending at a node, in nodes
  std::vector<std::string> ready;
  for (const NodeDescription &node : flow.nodes)
    if (incoming[node.name] == 0) ready.push_back(node.name);
  size_t deepest = 0;
  while (!ready.empty()) {
    const std::string node = std::move(ready.back());
    ready.pop_back();
    const size_t here = std::max<size_t>(depth[node], 1);
    deepest = std::max(deepest, here);
    for (const std::string &successor : next[node]) {
      depth[successor] = std::max(depth[successor], here + 1);
      if (--incoming[successor] == 0) ready.push_back(successor);
    }
  }
  if (deepest > kMostNodesInAChain)
    throw FlowError(where + ": " + std::to_string(deepest) + " nodes follow one another; at most " +
                    std::to_string(kMostNodesInAChain) + " can (each node runs the next one inside its own evaluation)");
}

// A value of an end's option as text: the end reads and checks it.
std::string optionText(const json &value, const std::string &what) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    requireWhole(text, what);
    return text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) return value.dump();
  throw FlowError(what + " must be a string, a number or true/false");
}

// An end: one address, a list of a cluster's nodes, or an object with "address" and the end's options.
void endOf(const json &value, const std::string &what, EndText &end) {
  const auto addresses = [&](const json &given, const std::string &where) {
    const json list = given.is_array() ? given : json::array({given});
    if (list.empty()) throw FlowError(where + " must be an address or a list of addresses, not an empty list");
    for (const json &address : list) {
      if (!address.is_string()) throw FlowError(where + " must be an address or a list of addresses (strings)");
      end.addresses.push_back(address.get<std::string>());
      requireWhole(end.addresses.back(), where);
    }
  };
  if (!value.is_object()) return addresses(value, what);
  for (const auto &[key, option] : value.items()) {
    const std::string where = what + ": \"" + key + "\"";
    if (key == "address") {
      addresses(option, where);
      continue;
    }
    if (key == "$schema" || key.rfind("//", 0) == 0) continue;
    end.values[key] = optionText(option, where);
    end.origins[key] = where;
  }
  if (end.addresses.empty()) throw FlowError(what + " needs an \"address\"");
}

// The "run" object: its ends and the run's own options, every value of its type. Flow files name the
// options of queues at the top of "run" too (fromQueue, toQueue, deadLetter, prefetch, untilIdle) and
// the output folder as "output": taken as the ends' own.
RunSettings runSettingsOf(const json &run, const std::string &where) {
  if (!run.is_object()) throw FlowError(where + ": \"run\" must be an object");
  RunSettings settings;
  const std::map<std::string, std::pair<EndText RunSettings::*, std::string>> endKeys = {
      {"fromQueue", {&RunSettings::from, "queue"}}, {"deadLetter", {&RunSettings::from, "deadLetter"}},
      {"prefetch", {&RunSettings::from, "prefetch"}}, {"untilIdle", {&RunSettings::from, "untilIdle"}},
      {"toQueue", {&RunSettings::to, "queue"}}};
  const std::vector<std::pair<const char *, std::string *>> texts = {
      {"metrics", &settings.metrics}, {"logFormat", &settings.logFormat}, {"passwordFile", &settings.passwordFile},
      {"train", &settings.train}};
  bool output = false;
  for (const auto &[key, value] : run.items()) {
    const std::string what = where + ": \"run\": \"" + key + "\"";
    if (key == "from" || key == "to") {
      endOf(value, what, key == "from" ? settings.from : settings.to);
      continue;
    }
    if (key == "dictionaries") {
      if (!value.is_object()) throw FlowError(what + " must be an object with \"address\" and \"queue\"");
      endOf(value, what, settings.dictionaries);
      continue;
    }
    if (const auto found = endKeys.find(key); found != endKeys.end()) {
      EndText &end = settings.*(found->second.first);
      end.values[found->second.second] = optionText(value, what);
      end.origins[found->second.second] = what;
      continue;
    }
    bool known = false;
    for (const auto &[name, field] : texts)
      if (key == name) {
        if (!value.is_string()) throw FlowError(what + " must be a string");
        *field = value.get<std::string>();
        requireWhole(*field, what);
        known = true;
      }
    if (known) continue;
    if (key == "output") {
      if (!value.is_string() || value.get<std::string>().empty()) throw FlowError(what + " must be a folder's name");
      output = true;
    } else if (key == "threads") {
      if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 256)
        throw FlowError(what + " must be a whole number from 1 to 256");
      settings.threads = value.get<int>();
    } else if (key == "retry") {
      if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1e9) throw FlowError(what + " must be a number of seconds");
      settings.retry = value.get<double>();
    } else if (key != "$schema" && key.rfind("//", 0) != 0) {
      std::vector<std::string> keys = {"from", "to", "dictionaries", "output", "threads", "retry"};
      for (const auto &[name, field] : texts) keys.push_back(name);
      for (const auto &[name, end] : endKeys) keys.push_back(name);
      throw FlowError(what + " is not an option a flow file can carry" + didYouMean(key, keys));
    }
  }
  if (output) {
    if (!settings.to.addresses.empty()) throw FlowError(where + ": \"run\": \"output\" and \"to\" both say where what leaves goes");
    settings.to.addresses.push_back(run["output"].get<std::string>());
    requireWhole(settings.to.addresses.back(), where + ": \"run\": \"output\"");
  }
  return settings;
}

} // namespace

FlowDescription readFlowFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FlowError("cannot read flow file " + path.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FlowError("cannot read flow file " + path.string());
  return parseFlowFile(text, path);
}

FlowDescription parseFlowFile(const std::string &text, const std::filesystem::path &path) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error &e) {
    throw FlowError("flow file " + path.string() + " is not valid JSON: " + e.what());
  } catch (const json::out_of_range &e) { // a number beyond what a double holds, such as 1e400
    throw FlowError("flow file " + path.string() + " holds a number out of range: " + e.what());
  }
  const std::string where = path.filename().string();
  if (!document.is_object()) throw FlowError(where + ": the flow must be a JSON object");
  requireKnownKeys(document, {"plugins", "nodes", "connections", "entry", "run"}, where, "a flow file");
  FlowDescription flow;
  if (document.contains("run")) flow.run = runSettingsOf(document["run"], where);
  if (!document.contains("plugins") || !document["plugins"].is_array() || document["plugins"].empty())
    throw FlowError(where + ": \"plugins\" must list at least one plug-in file");
  for (const json &plugin : document["plugins"]) {
    if (!plugin.is_string()) throw FlowError(where + ": every entry of \"plugins\" must be a file name");
    flow.plugins.push_back(resolvePlugin(plugin.get<std::string>(), path.parent_path()));
  }
  if (!document.contains("nodes") || !document["nodes"].is_array() || document["nodes"].empty())
    throw FlowError(where + ": \"nodes\" must list at least one node");
  std::set<std::string> names;
  for (const json &node : document["nodes"]) {
    if (!node.is_object()) throw FlowError(where + ": every node must be an object");
    NodeDescription described{requireString(node, "name", where + ": a node"), "", {}};
    described.className = requireString(node, "class", where + ": node \"" + described.name + "\"");
    requireKnownKeys(node, {"name", "class", "attributes"}, where + ": node \"" + described.name + "\"", "a node");
    if (!names.insert(described.name).second) throw FlowError(where + ": two nodes are named \"" + described.name + "\"");
    if (node.contains("attributes")) {
      if (!node["attributes"].is_object()) throw FlowError(where + ": node \"" + described.name + "\": \"attributes\" must be an object");
      for (const auto &[key, value] : node["attributes"].items()) {
        if (!value.is_string())
          throw FlowError(where + ": node \"" + described.name + "\": attribute \"" + key + "\" must be a string");
        const std::string what = where + ": node \"" + described.name + "\": attribute \"" + key + "\"";
        requireWhole(key, what + " (its name)");
        requireWhole(value.get<std::string>(), what);
        described.attributes.emplace_back(key, value.get<std::string>());
      }
    }
    flow.nodes.push_back(std::move(described));
  }
  if (document.contains("connections")) {
    if (!document["connections"].is_array()) throw FlowError(where + ": \"connections\" must be a list");
    for (const json &connection : document["connections"]) {
      if (connection.is_object()) requireKnownKeys(connection, {"from", "to"}, where + ": a connection", "a connection");
      const auto [fromNode, fromTerminal] = splitTerminal(requireString(connection, "from", where + ": a connection"), "out");
      const auto [toNode, toTerminal] = splitTerminal(requireString(connection, "to", where + ": a connection"), "in");
      for (const std::string &node : {fromNode, toNode})
        if (names.count(node) == 0) throw FlowError(where + ": a connection names the unknown node \"" + node + "\"");
      if (toTerminal != "in") throw FlowError(where + ": connections end at a node's input terminal \"in\"");
      flow.connections.push_back({fromNode, fromTerminal, toNode});
    }
  }
  flow.entryNode = document.contains("entry") ? requireString(document, "entry", where) : flow.nodes.front().name;
  if (names.count(flow.entryNode) == 0) throw FlowError(where + ": the entry names the unknown node \"" + flow.entryNode + "\"");
  requireNoCycle(flow, where);
  requireRunnableDepth(flow, where);
  return flow;
}

void applySetting(FlowDescription &flow, const std::string &setting) {
  const size_t dot = setting.find('.');
  const size_t equals = setting.find('=');
  if (dot == std::string::npos || equals == std::string::npos || dot > equals)
    throw FlowError("a setting is node.attribute=value, not \"" + setting + "\"");
  const std::string node = setting.substr(0, dot);
  const std::string attribute = setting.substr(dot + 1, equals - dot - 1);
  requireWhole(setting, "the setting \"" + node + "." + attribute + "\"");
  for (NodeDescription &described : flow.nodes)
    if (described.name == node) {
      for (auto &[key, value] : described.attributes)
        if (key == attribute) {
          value = setting.substr(equals + 1);
          return;
        }
      described.attributes.emplace_back(attribute, setting.substr(equals + 1));
      return;
    }
  throw FlowError("the setting \"" + setting + "\" names no node of the flow");
}

FlowDescription singleNodeFlow(const std::filesystem::path &plugin, const std::string &className,
                        std::vector<std::pair<std::string, std::string>> attributes) {
  for (const auto &[key, value] : attributes) requireWhole(value, "the " + key + " value");
  FlowDescription flow;
  flow.plugins.push_back(plugin);
  flow.nodes.push_back({className == "PackNode" ? "pack" : "depack", className, std::move(attributes)});
  flow.entryNode = flow.nodes.front().name;
  return flow;
}

} // namespace flowhost
