// What a service shows and takes: the metrics text, the metrics address, and the run options a flow
// file carries.
#include <gtest/gtest.h>

#include <map>

#include "flow/flow_file.hpp"
#include "histogram.hpp"
#include "service/metrics.hpp"
#include "service/metrics_server.hpp"

namespace flowhost {
namespace {

TEST(Metrics, HistogramsAreCumulativeAndLabelsEscaped) {
  kiv::Histogram histogram{1, 2.5};
  for (const double value : {0.5, 1.0, 2.0, 7.0}) histogram.observe(value);
  EXPECT_EQ(histogram.text("h", "node=\"n\""), "h_bucket{node=\"n\",le=\"1\"} 2\n"
                                                "h_bucket{node=\"n\",le=\"2.5\"} 3\n"
                                                "h_bucket{node=\"n\",le=\"+Inf\"} 4\n"
                                                "h_sum{node=\"n\"} 10.5\n"
                                                "h_count{node=\"n\"} 4\n");
  EXPECT_EQ(labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Metrics, AddressesDefaultToLoopbackAndBadOnesAreNamed) {
  EXPECT_EQ(parseMetricsAddress(":9464").host, "127.0.0.1");
  EXPECT_EQ(parseMetricsAddress(":9464").port, 9464);
  EXPECT_EQ(parseMetricsAddress("0.0.0.0:1").host, "0.0.0.0");
  EXPECT_EQ(parseMetricsAddress("[::1]:80").host, "::1");
  for (const char *bad : {"9464", ":", ":x", ":65536", "h:-1"}) EXPECT_THROW(parseMetricsAddress(bad), std::invalid_argument) << bad;
}

TEST(FlowFileRun, OptionsAreTakenAndWhatCannotBeIsRefused) {
  const std::string nodes = R"("plugins": ["p.lil"], "nodes": [{"name": "n", "class": "PackNode"}])";
  const FlowDescription flow = parseFlowFile(
      R"({"run": {"from": "amqp://h", "fromQueue": "q", "threads": 3, "retry": 2.5, "untilIdle": 0, "passwordFile": "pw"}, )" + nodes + "}",
      "f.json");
  EXPECT_EQ(flow.run.from.addresses, std::vector<std::string>{"amqp://h"});
  const FlowDescription cluster = parseFlowFile(R"({"run": {"to": ["amqp://a", "amqp://b:5673"]}, )" + nodes + "}", "f.json");
  EXPECT_EQ(cluster.run.to.addresses, (std::vector<std::string>{"amqp://a", "amqp://b:5673"}));
  EXPECT_EQ(flow.run.from.values, (std::map<std::string, std::string>{{"queue", "q"}, {"untilIdle", "0"}})) << "the queue's options at the top of run";
  EXPECT_EQ(flow.run.from.origins.at("queue"), "f.json: \"run\": \"fromQueue\"");
  EXPECT_EQ(flow.run.threads, 3);
  EXPECT_EQ(flow.run.retry, 2.5);
  EXPECT_EQ(flow.run.passwordFile, "pw");
  // An end as an object: its address and its own options, as text for the end to read.
  const FlowDescription object = parseFlowFile(
      R"({"run": {"from": {"address": ["amqp://a", "amqp://b"], "queue": "q", "prefetch": 8, "untilIdle": 2.5}, "output": "out"}, )" + nodes + "}",
      "f.json");
  EXPECT_EQ(object.run.from.addresses, (std::vector<std::string>{"amqp://a", "amqp://b"}));
  EXPECT_EQ(object.run.from.values, (std::map<std::string, std::string>{{"prefetch", "8"}, {"queue", "q"}, {"untilIdle", "2.5"}}));
  EXPECT_EQ(object.run.from.origins.at("prefetch"), "f.json: \"run\": \"from\": \"prefetch\"");
  EXPECT_EQ(object.run.to.addresses, std::vector<std::string>{"out"}) << "the output folder is the files end's address";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"("run": [], )", "must be an object"},
      {R"("run": {"threads": 0}, )", "threads"},
      {R"("run": {"threads": 2.5}, )", "threads"},
      {R"("run": {"retry": -1}, )", "seconds"},
      {R"("run": {"from": 5}, )", "an address or a list of addresses"},
      {R"("run": {"to": []}, )", "not an empty list"},
      {R"("run": {"to": ["amqp://a", 1]}, )", "an address or a list of addresses"},
      {R"("run": {"password": "x"}, )", "not an option"},
      {R"("run": {"from": {"queue": "q"}}, )", "needs an \"address\""},
      {R"("run": {"from": {"address": "amqp://h", "queue": ["q"]}}, )", "a string, a number or true/false"},
      {R"("run": {"to": "amqp://h", "output": "out"}, )", "both say where"},
  };
  try {
    parseFlowFile(R"({"run": {"retry": 1e400}, )" + nodes + "}", "f.json");
    ADD_FAILURE() << "1e400 was taken";
  } catch (const FlowError &e) {
    EXPECT_NE(std::string(e.what()).find("f.json holds a number out of range"), std::string::npos) << e.what();
  }
  for (const auto &[run, reason] : bad) {
    try {
      parseFlowFile("{" + run + nodes + "}", "f.json");
      ADD_FAILURE() << run << " was taken";
    } catch (const FlowError &e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << run << ": " << e.what();
    }
  }
}

} // namespace
} // namespace flowhost
