// What the tests share: CciChar texts, building and dumping message trees, catching what a call
// raises, loading the plug-in as the broker does, and message numbers in the flavour of the build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cci_exception.hpp"
#include "imbdfplg.h"
#include "imbdfplg_host.h"
#include "imbdfplg_testing.h"
#include "kivnodeutils.h"

namespace testing_support {

// A zero-terminated CciChar text made from UTF-8.
class Text {
public:
  Text(const char *utf8);
  Text(const std::string &utf8) : Text(utf8.c_str()) {}
  const CciChar *get() const { return units_.data(); }
  CciChar *data() { return units_.data(); }
  operator const CciChar *() const { return units_.data(); }

private:
  std::vector<CciChar> units_;
};

std::string utf8(const CciChar *text);

// A message number as the build passes it, from its form with severity bits.
inline uint32_t number(uint32_t withSeverity) {
#ifdef KIV_BARE_MESSAGE_CODES
  return withSeverity & 0xFFFFu;
#else
  return withSeverity;
#endif
}

// The name of a table case, for parameterised tests whose cases carry a `name`.
struct CaseName {
  template <class T> std::string operator()(const ::testing::TestParamInfo<T> &tested) const { return tested.param.name; }
};

// What a call raised, or nothing when it returned.
std::optional<cci::Diagnostic> raisedBy(const std::function<void()> &call);

struct Expected {
  int type;
  const char *file;
  const char *function;
  uint32_t number; // with severity bits
  const char *trace;
  std::vector<std::string> inserts;
};
// Checks every field of a raised exception or log entry, the message source included.
void expectDiagnostic(const cci::Diagnostic &actual, const Expected &expected);
// The call raises exactly this.
void expectRaises(const std::function<void()> &call, const Expected &expected);

// Building trees.
CciMessage *newMessage();
CciElement *root(CciMessage *message);
CciElement *add(CciElement *parent, const char *name, int type);
void setBytes(CciElement *element, const std::string &bytes);
std::string bytesOf(CciElement *element);
// A dump such as Root{BLOB{BLOB="abc"}}: names (or _ when unnamed), type tags N, V, NV, 0 after a colon
// only where asked, byte values quoted (long ones as their length), children in braces.
std::string dump(CciElement *element, bool withTypes = false);
// Builds children under `parent` from the dump notation with types, for example
// BLOB:N{BLOB:NV="abc"},Tail:V (an unnamed element is _; a value is a quoted byte array).
void build(CciElement *parent, const std::string &children);
// A new message whose root has these children.
CciMessage *messageWith(const std::string &children);
// The message's tree with all elements, for comparing whole messages.
std::string dumpMessage(CciMessage *message, bool withTypes = true);

// The plug-in loaded as the broker loads it; the entry is called once per fixture.
// Sets an environment variable for this process (null: removes it).
void setVariable(const char *name, const char *value);

struct Plugin {
  void *library = nullptr;
  using Entry = CciFactory *(*)();
  Entry entry = nullptr;
  Plugin();
  ~Plugin();
  CciFactory *callEntry();
};

// A node of a class of the loaded plug-in, with its broker object.
struct Node {
  CciNode *object = nullptr;
  const CniNodeVft *vft = nullptr;
  CciContext *context = nullptr;
  explicit Node(const char *className);
  ~Node();
  int32_t set(const char *name, const char *value);
  std::string get(const char *name);
  CciTerminal *out();
};

} // namespace testing_support
