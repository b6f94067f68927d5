/*
 * kivnodeutils: the node utilities library. CciChar string helpers and diagnostics, the attribute
 * chain that holds a node's configuration, dotted paths and the search of a message tree by path, the
 * conditioning of the output element, and the preparation of the output message.
 *
 * Failures are raised through the broker (cciThrowException) and never returned; an exception pending
 * in the broker (return code 64) is passed on unchanged. Strings and chains returned to the caller come
 * from the C heap and are released by the caller with free() or the chain's delete operation; lookups
 * return the chain's own strings, which the caller must not release.
 */
#ifndef KIVNODEUTILS_H
#define KIVNODEUTILS_H

#include <stdint.h>

#include "imbdfplg.h"

#include "kiv_export.h"
#if defined(kivnodeutils_EXPORTS)
#define KIVNODEUTILS_API KIV_EXPORT
#else
#define KIVNODEUTILS_API KIV_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------------------------------- */

/* One name and value pair of a node's configuration; the record owns both strings. */
typedef struct ContextAttribute {
  struct ContextAttribute *next;
  CciChar *key;
  CciChar *value;
} ContextAttribute;

/* One component of a dotted path; the record owns its component and the records behind it. */
typedef struct ParseChain {
  CciChar *element;
  struct ParseChain *next;
} ParseChain;

/* The output message and the two elements of one evaluation. */
typedef struct MessageElements {
  CciMessage *outputMessage;
  CciElement *inputElement;
  CciElement *outputElement;
} MessageElements;

/* What the plug-in keeps per node; message preparation reads `attributes`. */
typedef struct NodeContext {
  ContextAttribute *attributes;
  CciTerminal *outputTerminal;
  CciTerminal *inputTerminal;
} NodeContext;

/* ---- CciChar strings and diagnostics --------------------------------------------------------------- */

/* The CciChar form of "CompressorCatalogue", the message source of every exception and log entry; null
 * until initMessageSourcePointer has run (a second call keeps the first string). Released when the library
 * is unloaded. */
extern KIVNODEUTILS_API CciChar *messageSourcePointer;
KIVNODEUTILS_API void initMessageSourcePointer(void);

/* Copies the source with its terminator; the destination has room for it. */
KIVNODEUTILS_API void CciCharCpy(CciChar *destination, const CciChar *source);
/* Writes exactly `count` units: the source cut to count - 1 units, then zero units. A count below 1
 * writes nothing. */
KIVNODEUTILS_API void CciCharNCpy(CciChar *destination, const CciChar *source, int32_t count);
KIVNODEUTILS_API int32_t CciCharLen(const CciChar *string);
/* First differing unit (unsigned) of the first minus that of the second; 0 when equal. */
KIVNODEUTILS_API int32_t CciCharCmp(const CciChar *first, const CciChar *second);
/* A new CciChar string converted from UTF-8 text; the caller frees it. Raises "Malloc failure". */
KIVNODEUTILS_API CciChar *CciString(const char *text);
/* A new CciChar string converted from the first `count` bytes (a zero byte among them ends the text). */
KIVNODEUTILS_API CciChar *CciNString(const char *bytes, int32_t count);
/* A new UTF-8 byte string (9 bytes per unit), always terminated; the caller frees it. */
KIVNODEUTILS_API char *mbString(const CciChar *string);
/* Trace lines show CciChar strings through this; it always answers null. */
KIVNODEUTILS_API char *DmbString(const CciChar *string);
/* The trace hook: level 1 on entry, 0 for detail lines, -1 on exit. Does nothing. */
KIVNODEUTILS_API void compLog(int level, const char *format, ...);

/* ---- Attribute chain -------------------------------------------------------------------------------- */

KIVNODEUTILS_API void initialiseContextAttribute(ContextAttribute *record);
/* Stores (create set) or replaces a pair: 0 when stored, 1 when refused (a new key without create). */
KIVNODEUTILS_API int32_t putContextAttribute(const CciChar *key, const CciChar *value, ContextAttribute *record,
                                             int32_t create);
/* The chain's own value string for the key, or null. */
KIVNODEUTILS_API CciChar *getContextAttribute(const CciChar *key, ContextAttribute *record);
/* The chain's own key string at that position (the given record is 0), or null. */
KIVNODEUTILS_API CciChar *getContextAttributeIndex(ContextAttribute *record, int32_t index);
/* Releases the record, its strings and every record after it. */
KIVNODEUTILS_API void freeContextAttribute(ContextAttribute *record);

/* ---- Path parse chain ------------------------------------------------------------------------------ */

KIVNODEUTILS_API void initialiseParseChain(ParseChain *record);
/* A new string holding the component at the cursor (empty at a period or the end); moves the cursor. */
KIVNODEUTILS_API CciChar *getNextSyntaxElement(const CciChar **cursor);
/* Stores a non-empty string at the end of the chain (the chain takes it); an empty one stays the caller's. */
KIVNODEUTILS_API void putParseChainElement(ParseChain *record, CciChar *value);
/* A new chain of the path's non-empty components; release it with deleteParseChain. */
KIVNODEUTILS_API ParseChain *splitString(const CciChar *path);
KIVNODEUTILS_API void deleteParseChain(ParseChain *record);

/* ---- Tree search, conditioning, preparation ---------------------------------------------------------- */

/* The element the path names from `start` (flags 0 locate, 1 create missing); null, with a log entry,
 * when the search failed. */
KIVNODEUTILS_API CciElement *searchParseTree(CciElement *start, const CciChar *path, int32_t searchFlags);
/* Puts a fresh element, ready to take a value, in place of the target's value-carrying element. */
KIVNODEUTILS_API CciElement *replaceWithNameValue(CciElement *target);
/* Makes the output message as a copy of `message` and finds the input and output elements. */
KIVNODEUTILS_API void prepareMessage(CciMessage *message, NodeContext *context, MessageElements *elements);

#ifdef __cplusplus
}
#endif

#endif /* KIVNODEUTILS_H */
