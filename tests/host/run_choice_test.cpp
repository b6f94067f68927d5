// The run's options from the command line over the flow file's "run" over the defaults, as a table.
#include <gtest/gtest.h>

#include "cli/run_choice.hpp"

namespace flowhost {
namespace {

RunSettings fileWith(void (*fill)(RunSettings &)) {
  RunSettings file;
  if (fill != nullptr) fill(file);
  return file;
}

TEST(RunChoice, TheCommandLineOverTheFileOverTheDefaults) {
  struct Case {
    const char *name;
    void (*file)(RunSettings &);
    void (*given)(GivenRun &);
    void (*expect)(const RunChoice &);
  };
  const std::vector<Case> cases = {
      {"nothing anywhere: the defaults", nullptr, nullptr,
       [](const RunChoice &r) {
         EXPECT_EQ(r.threads, 1);
         EXPECT_EQ(r.prefetch, 64);
         EXPECT_EQ(r.retrySeconds, 30);
         EXPECT_EQ(r.untilIdleSeconds, 0);
         EXPECT_EQ(r.logFormat, "text");
         EXPECT_TRUE(r.metrics.empty());
         EXPECT_TRUE(r.passwordFile.empty());
         EXPECT_FALSE(r.output);
       }},
      {"the file's values where the command line says nothing",
       [](RunSettings &f) {
         f.from = {"amqp://a", "amqp://b"};
         f.fromQueue = "in";
         f.threads = 3;
         f.prefetch = 8;
         f.retry = 0;
         f.untilIdle = 2;
         f.metrics = ":9464";
         f.logFormat = "json";
         f.output = "out";
       },
       nullptr,
       [](const RunChoice &r) {
         EXPECT_EQ(r.queues.from, (std::vector<std::string>{"amqp://a", "amqp://b"}));
         EXPECT_EQ(r.queues.fromQueue, "in");
         EXPECT_EQ(r.threads, 3);
         EXPECT_EQ(r.prefetch, 8);
         EXPECT_EQ(r.retrySeconds, 0) << "0 is a value, not absence";
         EXPECT_EQ(r.untilIdleSeconds, 2);
         EXPECT_EQ(r.metrics, ":9464");
         EXPECT_EQ(r.logFormat, "json");
         EXPECT_EQ(r.output.value_or("-"), "out");
       }},
      {"the command line over each of the file's",
       [](RunSettings &f) {
         f.from = {"amqp://a", "amqp://b"};
         f.fromQueue = "in";
         f.threads = 3;
         f.retry = 5;
         f.logFormat = "json";
         f.output = "out";
       },
       [](GivenRun &g) {
         g.from = {"amqp://c"};
         g.fromQueue = "other";
         g.threads = 1;
         g.retry = 0;
         g.logFormat = "text";
         g.output = "mine";
       },
       [](const RunChoice &r) {
         EXPECT_EQ(r.queues.from, std::vector<std::string>{"amqp://c"}) << "a list is replaced whole, not merged";
         EXPECT_EQ(r.queues.fromQueue, "other");
         EXPECT_EQ(r.threads, 1);
         EXPECT_EQ(r.retrySeconds, 0);
         EXPECT_EQ(r.logFormat, "text");
         EXPECT_EQ(r.output.value_or("-"), "mine");
       }},
      {"the file's folder is not taken when the command line writes elsewhere",
       [](RunSettings &f) { f.output = "out"; }, [](GivenRun &g) { g.toStandardOutput = true; },
       [](const RunChoice &r) { EXPECT_FALSE(r.output); }},
      {"nor when the file itself publishes to a queue",
       [](RunSettings &f) {
         f.output = "out";
         f.to = {"amqp://a"};
       },
       nullptr, [](const RunChoice &r) { EXPECT_FALSE(r.output); }},
      {"a password file of the file is found beside it", [](RunSettings &f) { f.passwordFile = "pw"; }, nullptr,
       [](const RunChoice &r) {
         EXPECT_EQ(r.passwordFile, "pw");
         EXPECT_EQ(r.passwordFileBase, "/etc/flowhost");
       }},
      {"one of the command line where flowhost started", [](RunSettings &f) { f.passwordFile = "pw"; },
       [](GivenRun &g) { g.passwordFile = "mine"; },
       [](const RunChoice &r) {
         EXPECT_EQ(r.passwordFile, "mine");
         EXPECT_EQ(r.passwordFileBase, ".");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GivenRun given;
    if (c.given != nullptr) c.given(given);
    c.expect(chooseRun(fileWith(c.file), "/etc/flowhost/orders.json", given));
  }
}

TEST(RunChoice, AFlowFileInTheCurrentFolderLooksForItsPasswordFileThere) {
  RunSettings file;
  file.passwordFile = "pw";
  EXPECT_EQ(chooseRun(file, "orders.json", GivenRun{}).passwordFileBase, ".");
}

} // namespace
} // namespace flowhost
