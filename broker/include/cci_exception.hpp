// The exception that cciThrowException raises and cniPropagate catches, and the record that a log entry
// leaves: every field the raising code passed. C++ only; hosts and tests catch it by this type.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "imbdfplg.h"

namespace cci {

struct IMBDFPLG_API Diagnostic {
  int type = 0;                                  // exception type, or log type of a log entry
  std::string file;                              // the file argument, not the C++ source file
  int line = 0;
  std::string function;
  const CciChar *messageSourcePointer = nullptr; // the pointer as passed
  std::u16string messageSource;                  // its text (empty when the pointer was null)
  uint32_t number = 0;
  std::string traceText;
  std::vector<std::string> inserts;

  std::string messageSourceUtf8() const;
  std::string describe() const; // one line for people: number, function, trace text and inserts
};

class IMBDFPLG_API Exception : public std::exception {
public:
  explicit Exception(Diagnostic diagnostic);
  ~Exception() override;
  const char *what() const noexcept override;
  const Diagnostic &diagnostic() const noexcept { return diagnostic_; }

private:
  Diagnostic diagnostic_;
  std::string what_;
};

} // namespace cci
