/*
 * Names a message's output files from the last path component of its FileName header, then its
 * MessageId property, else the run and number.
 */
#include "running/messages/message_names.hpp"

namespace flowhost {

std::string fileNameOf(const BrokerMessage &message, const std::string &runName, long number) {
  for (const auto &[field, property] : {std::pair{"FileName", false}, std::pair{"MessageId", true}})
    for (const MessageField &f : message.fields)
      if (f.name == field && f.property == property && f.value.kind == FieldValue::Text) {
        // Without a '/', npos + 1 wraps to 0 and the whole text stays; "in/b.xml" gives "b.xml".
        std::string name = f.value.text.substr(f.value.text.find_last_of('/') + 1);
        bool safe = !name.empty() && name != "." && name != ".." && name.size() < 200 && name[0] != '-';
        for (const char c : name) safe = safe && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '\\';
        if (safe) return name;
      }
  return "message-" + runName + "-" + std::to_string(number);
}

} // namespace flowhost
