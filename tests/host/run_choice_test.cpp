// A run's settings from the command line over the flow file's "run" over the defaults, as a table.
#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "cli/run_choice.hpp"

namespace flowhost {
namespace {

EndText endAt(std::vector<std::string> addresses, std::map<std::string, std::string> values = {}) {
  EndText end;
  end.addresses = std::move(addresses);
  for (const auto &[key, value] : values) {
    end.values[key] = value;
    end.origins[key] = "file:" + key;
  }
  return end;
}

TEST(RunChoice, TheCommandLineOverTheFileOverTheDefaults) {
  registerKnownEnds(); // whether two addresses name ends of one kind
  struct Case {
    const char *name;
    void (*file)(RunSettings &);
    void (*given)(GivenRun &);
    void (*expect)(const RunChoice &);
  };
  using Values = std::map<std::string, std::string>;
  using Addresses = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"nothing anywhere: the defaults", nullptr, nullptr,
       [](const RunChoice &r) {
         EXPECT_EQ(r.threads, 1);
         EXPECT_EQ(r.retrySeconds, 30);
         EXPECT_EQ(r.logFormat, "text");
         EXPECT_TRUE(r.metrics.empty());
         EXPECT_TRUE(r.passwordFile.empty());
         EXPECT_TRUE(r.from.addresses.empty());
         EXPECT_EQ(r.to.addresses, Addresses{"flow-out"}) << "the default output folder";
       }},
      {"the file's values where the command line says nothing",
       [](RunSettings &f) {
         f.from = endAt({"amqp://a", "amqp://b"}, {{"queue", "in"}, {"prefetch", "8"}});
         f.to = endAt({"out"});
         f.threads = 3;
         f.retry = 0;
         f.metrics = ":9464";
         f.logFormat = "json";
       },
       nullptr,
       [](const RunChoice &r) {
         EXPECT_EQ(r.from.addresses, (Addresses{"amqp://a", "amqp://b"}));
         EXPECT_EQ(r.from.values, (Values{{"prefetch", "8"}, {"queue", "in"}}));
         EXPECT_EQ(r.to.addresses, Addresses{"out"});
         EXPECT_EQ(r.threads, 3);
         EXPECT_EQ(r.retrySeconds, 0) << "0 is a value, not absence";
         EXPECT_EQ(r.metrics, ":9464");
         EXPECT_EQ(r.logFormat, "json");
       }},
      {"the command line over each of the file's; the file's other options stay for an end of its kind",
       [](RunSettings &f) {
         f.from = endAt({"amqp://a", "amqp://b"}, {{"queue", "in"}, {"prefetch", "8"}});
         f.threads = 3;
         f.retry = 5;
         f.logFormat = "json";
       },
       [](GivenRun &g) {
         g.from = endAt({"amqps://c"});
         g.from.values["queue"] = "other";
         g.from.origins["queue"] = "--from-queue";
         g.threads = 1;
         g.retry = 0;
         g.logFormat = "text";
       },
       [](const RunChoice &r) {
         EXPECT_EQ(r.from.addresses, Addresses{"amqps://c"}) << "a list is replaced whole, not merged";
         EXPECT_EQ(r.from.values, (Values{{"prefetch", "8"}, {"queue", "other"}}));
         EXPECT_EQ(r.from.origins.at("queue"), "--from-queue");
         EXPECT_EQ(r.from.origins.at("prefetch"), "file:prefetch");
         EXPECT_EQ(r.threads, 1);
         EXPECT_EQ(r.retrySeconds, 0);
         EXPECT_EQ(r.logFormat, "text");
       }},
      {"an end of another kind on the command line leaves the file's options of that side behind",
       [](RunSettings &f) { f.to = endAt({"amqp://a"}, {{"queue", "q"}}); }, [](GivenRun &g) { g.to = endAt({"-"}); },
       [](const RunChoice &r) {
         EXPECT_EQ(r.to.addresses, Addresses{"-"});
         EXPECT_TRUE(r.to.values.empty());
       }},
      {"the file's folder is not taken when the command line writes elsewhere", [](RunSettings &f) { f.to = endAt({"out"}); },
       [](GivenRun &g) { g.to = endAt({"amqp://h"}, {{"queue", "q"}}); },
       [](const RunChoice &r) {
         EXPECT_EQ(r.to.addresses, Addresses{"amqp://h"});
         EXPECT_EQ(r.to.values, (Values{{"queue", "q"}}));
       }},
      {"the file's options without an address go to the command line's end",
       [](RunSettings &f) { f.from = endAt({}, {{"queue", "in"}}); }, [](GivenRun &g) { g.from = endAt({"amqp://h"}); },
       [](const RunChoice &r) { EXPECT_EQ(r.from.values, (Values{{"queue", "in"}})); }},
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
      {"the dictionary stream: the command line's wait over the file's, the file's stream kept",
       [](RunSettings &f) { f.dictionaries = endAt({"amqp://a", "amqp://b"}, {{"queue", "dicts"}, {"wait", "30"}}); },
       [](GivenRun &g) { g.dictionaries = endAt({}, {{"wait", "5"}}); },
       [](const RunChoice &r) {
         EXPECT_EQ(r.dictionaries.addresses, (Addresses{"amqp://a", "amqp://b"}));
         EXPECT_EQ(r.dictionaries.values, (Values{{"queue", "dicts"}, {"wait", "5"}}));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunSettings file;
    if (c.file != nullptr) c.file(file);
    GivenRun given;
    if (c.given != nullptr) c.given(given);
    c.expect(chooseRun(file, "/etc/flowhost/orders.json", given));
  }
}

TEST(RunChoice, AFlowFileInTheCurrentFolderLooksForItsPasswordFileThere) {
  RunSettings file;
  file.passwordFile = "pw";
  EXPECT_EQ(chooseRun(file, "orders.json", GivenRun{}).passwordFileBase, ".");
}

} // namespace
} // namespace flowhost
