#include "running/messages/compression_marks.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "mapping/codec_names.hpp"

namespace flowhost {
namespace {

constexpr const char *kEncoding = "ContentEncoding"; // a property
constexpr const char *kKombuHeader = "compression";
constexpr const char *kSpringHeader = "spring_auto_decompress";
constexpr const char *kSetAside = "x-flowhost-content-encoding";
constexpr const char *kKombuSetAside = "x-flowhost-compression";   // Kombu marks under later layers
constexpr const char *kSpringLayers = "x-flowhost-spring-layers";  // Spring layers packed over a Spring mark

// Each convention's marks: the codec as the codec library names it, and how the convention names it.
// The first mark of a codec is the one packing writes; the others are read.
struct Mark {
  const char *codec;
  const char *named;
};
constexpr Mark kAmqpMarks[] = {{"zstd", "zstd"}, {"gzip", "gzip"}, {"zlib", "zlib"}, {"zlib", "deflate"},
                               {"lz4", "lz4"},   {"xz", "xz"},     {"bzip2", "bzip2"}};
// Kombu's application/x-gzip is Python's zlib.compress: a zlib stream, whatever the name says.
constexpr Mark kKombuMarks[] = {{"zlib", "application/x-gzip"}, {"bzip2", "application/x-bz2"}, {"xz", "application/x-lzma"}, {"zstd", "application/zstd"}};
// Spring's deflate is a zlib stream (DeflaterOutputStream); zip an archive of one entry (ZipOutputStream),
// which the codec library reads but never writes.
constexpr Mark kSpringMarks[] = {{"gzip", "gzip"}, {"zlib", "deflate"}, {"zip", "zip"}};

template <size_t N> const Mark *byName(const Mark (&marks)[N], const std::string &named) {
  for (const Mark &m : marks)
    if (named == m.named) return &m;
  return nullptr;
}
template <size_t N> const Mark *byCodec(const Mark (&marks)[N], const std::string &codec) {
  for (const Mark &m : marks)
    if (codec == m.codec) return &m;
  return nullptr;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Names as views: their lengths are known where the constants are named, so a field of another length is
// passed over without comparing its bytes.
MessageField *find(std::vector<MessageField> &fields, std::string_view name, bool property) {
  for (MessageField &f : fields)
    if (f.property == property && f.name == name) return &f;
  return nullptr;
}
const MessageField *find(const std::vector<MessageField> &fields, std::string_view name, bool property) {
  return find(const_cast<std::vector<MessageField> &>(fields), name, property);
}
void erase(std::vector<MessageField> &fields, std::string_view name, bool property) {
  std::erase_if(fields, [&](const MessageField &f) { return f.property == property && f.name == name; });
}
std::string textOf(const MessageField *field) { return field != nullptr && field->value.kind == FieldValue::Text ? field->value.text : ""; }
// Encodings set aside are a comma-separated list, each with '%' and ',' written %25 and %2C.
std::string escaped(const std::string &text) {
  std::string out;
  for (const char c : text) out += c == '%' ? "%25" : c == ',' ? "%2C" : std::string(1, c);
  return out;
}
std::string unescaped(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.compare(i, 3, "%25") == 0) out += '%', i += 2;
    else if (text[i] == '%' && text.compare(i, 3, "%2C") == 0) out += ',', i += 2;
    else out += text[i];
  }
  return out;
}

// A property's value as it came, text or bytes (a content encoding that is not UTF-8 stays bytes).
FieldValue valueOf(const MessageField *field) { return field != nullptr ? field->value : FieldValue{}; }
bool given(const MessageField *field) { return field != nullptr && (field->value.kind == FieldValue::Text || field->value.kind == FieldValue::Bytes); }
void set(std::vector<MessageField> &fields, std::string_view name, bool property, FieldValue value) {
  if (MessageField *f = find(fields, name, property)) f->value = std::move(value);
  else fields.push_back({std::string(name), std::move(value), property});
}

// Kombu reads one `compression` header: a layer packed over a message that has one sets it aside (the
// latest first, "" where a layer found none under a set-aside one), so that the outermost mark is the one
// read and unpacking that layer gives the inner mark back. A layer pushes exactly when it finds a header or
// a list, so the list is there when its layer is unpacked exactly when that layer pushed.
void setKombuMarkAside(std::vector<MessageField> &fields) {
  const MessageField *header = find(fields, kKombuHeader, false);
  const MessageField *aside = find(fields, kKombuSetAside, false);
  if (header == nullptr && aside == nullptr) return;
  const std::string entry = escaped(textOf(header));
  set(fields, kKombuSetAside, false, {FieldValue::Text, aside != nullptr ? entry + "," + textOf(aside) : entry, 0});
  erase(fields, kKombuHeader, false);
}
void restoreKombuMark(std::vector<MessageField> &fields) {
  const MessageField *aside = find(fields, kKombuSetAside, false);
  if (aside == nullptr) return;
  const std::string list = textOf(aside);
  const size_t comma = list.find(',');
  const std::string inner = unescaped(list.substr(0, comma));
  if (comma == std::string::npos) erase(fields, kKombuSetAside, false);
  else set(fields, kKombuSetAside, false, {FieldValue::Text, list.substr(comma + 1), 0});
  if (!inner.empty()) set(fields, kKombuHeader, false, {FieldValue::Text, inner, 0});
}
long springLayers(const std::vector<MessageField> &fields) {
  const MessageField *layers = find(fields, kSpringLayers, false);
  if (layers == nullptr) return 0;
  if (layers->value.kind == FieldValue::Integer) return std::max<long>(0, static_cast<long>(layers->value.integer));
  return std::max(0L, std::strtol(layers->value.text.c_str(), nullptr, 10)); // as a NATS header, text
}

} // namespace

std::optional<Convention> conventionNamed(const std::string &name) {
  if (name == "amqp") return Convention::Amqp;
  if (name == "kombu") return Convention::Kombu;
  if (name == "spring") return Convention::Spring;
  return std::nullopt;
}

const char *nameOf(Convention convention) {
  switch (convention) {
  case Convention::Amqp: return "amqp";
  case Convention::Kombu: return "kombu";
  case Convention::Spring: return "spring";
  }
  return "amqp";
}

std::optional<CompressionMark> compressionMarkOf(const std::vector<MessageField> &fields) {
  if (const MessageField *header = find(fields, kKombuHeader, false); header != nullptr && header->value.kind == FieldValue::Text)
    if (const Mark *m = byName(kKombuMarks, lower(header->value.text))) return CompressionMark{Convention::Kombu, m->codec, header->value.text};
  const std::string encoding = textOf(find(fields, kEncoding, true));
  if (encoding.empty()) return std::nullopt;
  const size_t colon = encoding.find(':');
  const std::string first = lower(encoding.substr(0, colon));
  const bool spring = colon != std::string::npos || find(fields, kSpringHeader, false) != nullptr;
  if (spring)
    if (const Mark *m = byName(kSpringMarks, first)) return CompressionMark{Convention::Spring, m->codec, encoding};
  if (colon == std::string::npos)
    if (const Mark *m = byName(kAmqpMarks, first)) return CompressionMark{Convention::Amqp, m->codec, encoding};
  return std::nullopt;
}

std::optional<Convention> conventionOf(const std::vector<MessageField> &fields) {
  if (const auto found = compressionMarkOf(fields)) return found->convention;
  if (find(fields, kKombuHeader, false) != nullptr) return Convention::Kombu;
  // A Celery task message (protocol 2), or a Kombu message: a serializer's content type beside the
  // character set of the serialized body.
  if (find(fields, "task", false) != nullptr && find(fields, "id", false) != nullptr && find(fields, "lang", false) != nullptr)
    return Convention::Kombu;
  const std::string encoding = lower(textOf(find(fields, kEncoding, true)));
  const std::string type = lower(textOf(find(fields, "ContentType", true)));
  static const char *const kKombuTypes[] = {"application/json", "application/x-python-serialize", "application/x-yaml",
                                            "application/x-msgpack", "application/data"};
  if ((encoding == "utf-8" || encoding == "binary") && std::find(std::begin(kKombuTypes), std::end(kKombuTypes), type) != std::end(kKombuTypes))
    return Convention::Kombu;
  if (find(fields, kSpringHeader, false) != nullptr) return Convention::Spring;
  return std::nullopt;
}

std::string cannotName(Convention convention, const std::string &codec) {
  switch (convention) {
  case Convention::Amqp: return byCodec(kAmqpMarks, codec) != nullptr ? "" : "the AMQP content encoding has no name for " + codec;
  case Convention::Kombu:
    return byCodec(kKombuMarks, codec) != nullptr ? ""
                                                  : "Kombu names zlib (its application/x-gzip), bzip2, xz and zstd, not " + codec;
  case Convention::Spring:
    return byCodec(kSpringMarks, codec) != nullptr && codec != "zip" ? "" : "Spring AMQP names gzip and zlib (its deflate), not " + codec;
  }
  return "";
}

void unmark(std::vector<MessageField> &fields) {
  const auto found = compressionMarkOf(fields);
  if (!found) return; // no mark: a content encoding that is a character set stays
  switch (found->convention) {
  case Convention::Kombu: erase(fields, kKombuHeader, false); break;
  case Convention::Spring: {
    const size_t colon = found->named.find(':');
    if (colon == std::string::npos) erase(fields, kEncoding, true);
    else set(fields, kEncoding, true, {FieldValue::Text, found->named.substr(colon + 1), 0});
    if (const long layers = springLayers(fields); layers > 0) { // the layer under it was Spring's too
      if (layers == 1) erase(fields, kSpringLayers, false);
      else set(fields, kSpringLayers, false, {FieldValue::Integer, "", layers - 1});
    } else {
      erase(fields, kSpringHeader, false);
    }
    break;
  }
  case Convention::Amqp: { // the encoding set aside last comes back; those before it stay aside
    const MessageField *stack = find(fields, kSetAside, false);
    const FieldValue::Kind kind = stack != nullptr && stack->value.kind == FieldValue::Bytes ? FieldValue::Bytes : FieldValue::Text;
    const bool setAside = given(stack);
    const std::string aside = setAside ? stack->value.text : "";
    const size_t comma = aside.find(',');
    if (!setAside) erase(fields, kEncoding, true);
    else set(fields, kEncoding, true, {kind, unescaped(aside.substr(0, comma)), 0});
    if (comma == std::string::npos) erase(fields, kSetAside, false);
    else set(fields, kSetAside, false, {kind, aside.substr(comma + 1), 0});
    break;
  }
  }
  restoreKombuMark(fields);
}

void mark(std::vector<MessageField> &fields, const std::string &codec, Convention convention) {
  const MessageField *encoding = find(fields, kEncoding, true);
  // HTTP's "identity" says there is no encoding: nothing to keep, as before such a message was packed.
  const bool hadOne = given(encoding) && !(encoding->value.kind == FieldValue::Text && lower(encoding->value.text) == "identity");
  const FieldValue beforeValue = valueOf(encoding);
  const std::string before = hadOne ? beforeValue.text : "";
  setKombuMarkAside(fields);
  switch (convention) {
  case Convention::Kombu:
    if (const Mark *m = byCodec(kKombuMarks, codec)) {
      set(fields, kKombuHeader, false, {FieldValue::Text, m->named, 0});
      return;
    }
    break; // a codec Kombu cannot name: the AMQP content encoding says it
  case Convention::Spring:
    if (const Mark *m = byCodec(kSpringMarks, codec); m != nullptr && (!hadOne || beforeValue.kind == FieldValue::Text)) {
      set(fields, kEncoding, true, {FieldValue::Text, !hadOne ? std::string(m->named) : std::string(m->named) + ":" + before, 0});
      if (find(fields, kSpringHeader, false) != nullptr) set(fields, kSpringLayers, false, {FieldValue::Integer, "", springLayers(fields) + 1});
      set(fields, kSpringHeader, false, {FieldValue::Boolean, "", 1});
      return;
    }
    break;
  case Convention::Amqp: break;
  }
  if (hadOne) { // set aside, before any set aside earlier (a layer packed again), as text or bytes as it came
    const MessageField *aside = find(fields, kSetAside, false);
    const bool text = beforeValue.kind == FieldValue::Text && (aside == nullptr || aside->value.kind == FieldValue::Text);
    set(fields, kSetAside, false, {text ? FieldValue::Text : FieldValue::Bytes, given(aside) ? escaped(before) + "," + aside->value.text : escaped(before), 0});
  }
  const Mark *m = byCodec(kAmqpMarks, codec);
  set(fields, kEncoding, true, {FieldValue::Text, m != nullptr ? m->named : codec, 0});
}

std::string markMismatch(const std::vector<MessageField> &fields, std::string_view body) {
  const auto found = compressionMarkOf(fields);
  if (!found || body.empty()) return "";
  const std::string format = formatNameOf(body);
  if (format.empty() || format == found->codec) return ""; // bytes the codec library does not know: the node says so
  return "its " + std::string(found->convention == Convention::Kombu ? "compression header" : "content encoding") + " says " + found->named +
         " (" + found->codec + ") but the body is " + format;
}

} // namespace flowhost
