/*
 * Helpers the tests share: UTF-8 to CciChar text and back through the cci conversion calls,
 * capturing and checking raised cci diagnostics, building message trees from a compact notation
 * and printing them back in it, and loading the plug-in and driving a node through its function
 * table. build reads and dump writes the notation name:tag="bytes"{children,...}, with '_' for an
 * unnamed element and N, V or NV for the type. For short byte values without quote characters,
 * dump of a built tree gives back the text it was built from. Plugin and Node wrap the load and
 * the create/delete pairs, so the destructors release in reverse.
 */
#include "test_support.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <cstdlib>

#include <cstring>

namespace testing_support {

// n + 1 units always suffice: each UTF-16 unit needs at least one UTF-8 byte. The vector is then
// cut to the converted length plus terminator, so a 6-byte text holding one two-byte sequence ends
// as 6 units.
Text::Text(const char *utf8text) {
  const size_t n = std::strlen(utf8text);
  units_.assign(n + 1, 0);
  int rc = 0;
  cciMbsToUcs(&rc, utf8text, units_.data(), static_cast<int>(n + 1), CCI_CODEPAGE_UTF8);
  units_.resize(static_cast<size_t>(CciCharLen(units_.data())) + 1);
}

std::string utf8(const CciChar *text) {
  if (text == nullptr) return "(null)";
  // Room for four bytes per unit plus one is more than any unit can need; the string is then cut
  // to the count the conversion reports.
  std::string out(static_cast<size_t>(CciCharLen(text)) * 4 + 1, '\0');
  int rc = 0;
  const int n = cciUcsToMbs(&rc, text, out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Only cci::Exception is caught, and its diagnostic is returned; any other exception propagates,
// and a normal return gives nullopt.
std::optional<cci::Diagnostic> raisedBy(const std::function<void()> &call) {
  try {
    call();
  } catch (const cci::Exception &e) {
    return e.diagnostic();
  }
  return std::nullopt;
}

// The line is only required to be positive, since it depends on where the raise sits in the
// source. The message source is compared as a pointer, and its text is checked only once
// initMessageSourcePointer has run.
void expectDiagnostic(const cci::Diagnostic &actual, const Expected &expected) {
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.file, expected.file);
  EXPECT_EQ(actual.function, expected.function);
  EXPECT_EQ(actual.number, number(expected.number)) << std::hex << actual.number;
  EXPECT_EQ(actual.traceText, expected.trace);
  EXPECT_EQ(actual.inserts, expected.inserts);
  EXPECT_GT(actual.line, 0);
  EXPECT_EQ(actual.messageSourcePointer, messageSourcePointer);
  if (messageSourcePointer != nullptr) {
    EXPECT_EQ(actual.messageSourceUtf8(), "CompressorCatalogue");
  }
}

void expectRaises(const std::function<void()> &call, const Expected &expected) {
  const auto raised = raisedBy(call);
  // A failed ASSERT returns from this helper only, so the calling test goes on running.
  ASSERT_TRUE(raised.has_value()) << "nothing was raised; expected: " << expected.trace;
  expectDiagnostic(*raised, expected);
}

CciMessage *newMessage() { return cbhCreateMessage(); }

CciElement *root(CciMessage *message) {
  int rc = 0;
  return cniRootElement(&rc, message);
}

// A null name leaves the element unnamed, which is how build handles '_'.
CciElement *add(CciElement *parent, const char *name, int type) {
  int rc = 0;
  CciElement *e = cniCreateElementAsLastChild(&rc, parent);
  EXPECT_EQ(rc, 0);
  cniSetElementType(&rc, e, type);
  if (name != nullptr) cniSetElementName(&rc, e, Text(name));
  return e;
}

void setBytes(CciElement *element, const std::string &bytes) {
  int rc = 0;
  ByteArray value{reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())), static_cast<int32_t>(bytes.size())};
  cniSetElementByteArrayValue(&rc, element, &value);
  EXPECT_EQ(rc, 0);
}

// The first call, with an empty probe, only learns the length, so CCI_BUFFER_TOO_SMALL is accepted
// there. The second call fills a buffer of exactly that length. Any other nonzero rc gives "(no
// bytes)".
std::string bytesOf(CciElement *element) {
  int rc = 0;
  ByteArray probe{nullptr, 0};
  const int length = cniElementByteArrayValue(&rc, element, &probe);
  if (rc != 0 && rc != CCI_BUFFER_TOO_SMALL) return "(no bytes)";
  std::string bytes(static_cast<size_t>(length), '\0');
  ByteArray value{reinterpret_cast<unsigned char *>(bytes.data()), length};
  cniElementByteArrayValue(&rc, element, &value);
  return bytes;
}

namespace {
std::string nameOf(CciElement *e) {
  int rc = 0;
  std::vector<CciChar> buffer(4096);
  // One unit less than the zero-filled buffer is offered, so the last unit stays zero and the name
  // is terminated even when the call fills it.
  cniElementName(&rc, e, buffer.data(), static_cast<int>(buffer.size() - 1));
  const std::string name = utf8(buffer.data());
  return name.empty() ? "_" : name;
}
const char *typeTag(int type) {
  switch (type) {
  case CCI_ELEMENT_TYPE_NAME: return "N";
  case CCI_ELEMENT_TYPE_VALUE: return "V";
  case CCI_ELEMENT_TYPE_NAME_VALUE: return "NV";
  default: return "0";
  }
}
} // namespace

// The notation is built by recursion, so element A with child B holding bytes x prints A{B="x"},
// or A:N{B:V="x"} with types. Values over 40 bytes print as =<n bytes>, which build cannot read
// back.
std::string dump(CciElement *element, bool withTypes) {
  int rc = 0;
  std::string text = nameOf(element);
  if (withTypes) text += std::string(":") + typeTag(cniElementType(&rc, element));
  if (cniElementValueKind(&rc, element) == CCI_VALUE_BYTES) {
    const std::string bytes = bytesOf(element);
    text += bytes.size() <= 40 ? "=\"" + bytes + "\"" : "=<" + std::to_string(bytes.size()) + " bytes>";
  }
  CciElement *child = cniFirstChild(&rc, element);
  if (child != nullptr) {
    text += "{";
    for (bool first = true; child != nullptr; child = cniNextSibling(&rc, child), first = false) {
      if (!first) text += ',';
      text += dump(child, withTypes);
    }
    text += "}";
  }
  return text;
}

namespace {
int typeFromTag(const std::string &tag) {
  if (tag == "N") return CCI_ELEMENT_TYPE_NAME;
  if (tag == "V") return CCI_ELEMENT_TYPE_VALUE;
  if (tag == "NV") return CCI_ELEMENT_TYPE_NAME_VALUE;
  return 0;
}

// at is a cursor shared with the recursive calls. A nested call stops on its '}' without consuming
// it, and the caller steps over it.
void buildFrom(CciElement *parent, const std::string &notation, size_t &at) {
  while (at < notation.size() && notation[at] != '}') {
    const size_t start = at;
    std::string name;
    while (at < notation.size() && std::strchr(":={},", notation[at]) == nullptr) name += notation[at++];
    std::string tag;
    if (at < notation.size() && notation[at] == ':') {
      ++at;
      while (at < notation.size() && std::strchr("={},", notation[at]) == nullptr) tag += notation[at++];
    }
    CciElement *e = add(parent, name == "_" ? nullptr : name.c_str(), typeFromTag(tag));
    if (at < notation.size() && notation[at] == '=') {
      // The value starts two characters after '=', past the opening quote, and runs to the next
      // quote, so a value cannot contain '"'.
      const size_t close = notation.find('"', at + 2);
      setBytes(e, notation.substr(at + 2, close - at - 2));
      at = close + 1;
    }
    if (at < notation.size() && notation[at] == '{') {
      ++at;
      buildFrom(e, notation, at);
      ++at; // the closing brace
    }
    if (at < notation.size() && notation[at] == ',') ++at;
    // A character no branch consumes, such as a zero byte (strchr matches the terminator), would
    // leave at unchanged.
    if (at == start) { // not the notation: stop rather than loop
      ADD_FAILURE() << "cannot build a tree from " << notation;
      return;
    }
  }
}
} // namespace

void build(CciElement *parent, const std::string &children) {
  size_t at = 0;
  buildFrom(parent, children, at);
}

CciMessage *messageWith(const std::string &children) {
  CciMessage *message = newMessage();
  build(root(message), children);
  return message;
}

std::string dumpMessage(CciMessage *message, bool withTypes) { return dump(root(message), withTypes); }

#if defined(_WIN32)
// _putenv_s with an empty value removes the variable, so a null value clears it here as unsetenv
// does below.
void setVariable(const char *name, const char *value) { _putenv_s(name, value != nullptr ? value : ""); }

// The plug-in beside the test executable (cross builds put every binary in one folder).
Plugin::Plugin() {
  HMODULE module = LoadLibraryA("packNode.lil");
  EXPECT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();
  library = reinterpret_cast<void *>(module);
  if (module != nullptr)
    entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, "bipGetMessageflowNodeFactory")));
}

Plugin::~Plugin() {
  // Factories are dropped before the library is unloaded, so none is left registered that points
  // into unloaded code.
  cbhForgetFactories();
  if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}
#else
void setVariable(const char *name, const char *value) {
  if (value != nullptr) setenv(name, value, 1);
  else unsetenv(name);
}

Plugin::Plugin() {
  // RTLD_NOW makes an unresolved symbol fail here rather than at first call. RTLD_LOCAL keeps the
  // plug-in's symbols out of global lookup.
  library = dlopen(PACKNODE_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library != nullptr) entry = reinterpret_cast<Entry>(dlsym(library, "bipGetMessageflowNodeFactory"));
}

Plugin::~Plugin() {
  cbhForgetFactories();
  if (library != nullptr) dlclose(library);
}
#endif

CciFactory *Plugin::callEntry() {
  // Earlier registrations are dropped first, so a test sees only the factories this call of the
  // entry point creates.
  cbhForgetFactories();
  return entry();
}

Node::Node(const char *className) {
  CciFactory *factory = nullptr;
  // cbhFindClass also fills factory, which createContext needs. Without a function table no
  // context is made, and the destructor checks for that case.
  vft = cbhFindClass(className, &factory);
  EXPECT_NE(vft, nullptr) << className;
  object = cbhCreateNodeObject(className);
  if (vft != nullptr) context = vft->createContext(factory, Text(className), object);
}

Node::~Node() {
  if (vft != nullptr && context != nullptr) vft->deleteContext(context);
  cbhDeleteNodeObject(object);
}

int32_t Node::set(const char *name, const char *value) { return vft->setAttribute(context, Text(name), Text(value)); }

std::string Node::get(const char *name) {
  std::vector<CciChar> buffer(1024);
  // The capacity is given in bytes: 1024 units of two bytes each. Any nonzero result reads as
  // "(none)".
  if (vft->getAttribute(context, Text(name), buffer.data(), static_cast<uint32_t>(buffer.size() * 2)) != 0) return "(none)";
  return utf8(buffer.data());
}

CciTerminal *Node::out() { return cbhFindTerminal(object, "out", 1); }

} // namespace testing_support
