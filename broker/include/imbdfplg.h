/*
 * imbdfplg: the broker's plug-in interface, as the node libraries are written against it.
 *
 * Every operation takes the address of the caller's return-code variable first and always writes it:
 * CCI_SUCCESS on success, CCI_BUFFER_TOO_SMALL when bytes did not fit the caller's buffer, CCI_EXCEPTION
 * when an exception is pending on this thread (pass it on with cciRethrowLastException), and one of the
 * other codes below for every other failure. Handles are opaque; a null or deleted handle is answered
 * with CCI_INVALID_HANDLE, never a crash. Operations that return a handle return null on failure.
 *
 * Strings: CciChar strings are UTF-16 units ended by a zero unit; byte strings (texts of exceptions and
 * log entries) are UTF-8. All storage crossing this boundary belongs to the caller that allocated it;
 * the broker copies every name and value it is given.
 */
#ifndef IMBDFPLG_H
#define IMBDFPLG_H

#include <stddef.h>
#include <stdint.h>

/* The library's export macro: exported while it is built (CMake defines imbdfplg_EXPORTS then),
 * imported elsewhere (see kiv_export.h). */
#include "kiv_export.h"
#if defined(imbdfplg_EXPORTS)
#define IMBDFPLG_API KIV_EXPORT
#else
#define IMBDFPLG_API KIV_IMPORT
#endif
#if defined(__GNUC__)
#define IMBDFPLG_NORETURN __attribute__((noreturn))
#elif defined(_MSC_VER)
#define IMBDFPLG_NORETURN __declspec(noreturn)
#else
#define IMBDFPLG_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ------------------------------------------------------------------------------------- */

typedef uint16_t CciChar;

typedef struct CciFactory CciFactory;               /* a node factory */
typedef struct CciNode CciNode;                     /* the broker's object for one node instance */
typedef struct CciTerminal CciTerminal;             /* an input or output terminal of a node */
typedef struct CciMessage CciMessage;               /* a message: owns its element tree */
typedef struct CciMessageContext CciMessageContext; /* shared by the messages of one flow pass */
typedef struct CciElement CciElement;               /* an element of a message tree */
typedef void CciContext;                            /* a node's own context, opaque to the broker */

/* A byte array handed by address: `pointer` to `size` bytes. */
typedef struct ByteArray {
  unsigned char *pointer;
  int32_t size;
} ByteArray;
/* The most bytes a byte array holds: its size is a signed 32-bit count. */
#define CCI_BYTE_ARRAY_MAX 0x7FFFFFFF

/* Return codes. */
enum {
  CCI_SUCCESS = 0,
  CCI_FAILURE = 1,              /* the operation could not be done (for example: nothing to detach) */
  CCI_INVALID_HANDLE = 2,       /* a null or deleted handle */
  CCI_INVALID_ARGUMENT = 3,     /* a null pointer, an unknown mode, a negative length */
  CCI_NOT_BYTE_ARRAY = 4,       /* the element holds no byte array */
  CCI_OUT_OF_MEMORY = 5,        /* the broker ran out of memory */
  CCI_INVALID_DATA = 6,         /* a conversion met invalid input and replaced it by U+FFFD */
  CCI_UNSUPPORTED_CODEPAGE = 7, /* a conversion was asked for another code page than 1208 */
  CCI_BUFFER_TOO_SMALL = 22,    /* the result did not fit the caller's buffer */
  CCI_EXCEPTION = 64            /* an exception is pending on this thread */
};

/* Element type codes. */
enum {
  CCI_ELEMENT_TYPE_NAME = 0x01000000,
  CCI_ELEMENT_TYPE_VALUE = 0x02000000,
  CCI_ELEMENT_TYPE_NAME_VALUE = 0x03000000
};

/* Selection modes of cniSearchFirstChild. */
enum {
  CNI_SEARCH_BY_TYPE = 2, /* the first child whose type code equals the given one, whatever its name */
  CNI_SEARCH_BY_NAME = 4  /* the first child whose name equals the given one, whatever its type */
};

/* The one code page of the string conversions: UTF-8. */
enum { CCI_CODEPAGE_UTF8 = 1208 };

/* ---- Node callback table ---------------------------------------------------------------------------
 * Six slots and nothing else. The broker keeps the address it is given: the table must stay valid while
 * the defining library is loaded. */

typedef CciContext *(*CniCreateContext)(CciFactory *factory, const CciChar *nodeName, CciNode *nodeObject);
typedef void (*CniDeleteContext)(CciContext *context);
typedef int32_t (*CniGetAttributeName)(CciContext *context, int32_t index, CciChar *buffer, uint32_t bufferSize);
typedef int32_t (*CniSetAttribute)(CciContext *context, const CciChar *name, const CciChar *value);
typedef int32_t (*CniGetAttribute)(CciContext *context, const CciChar *name, CciChar *buffer, uint32_t bufferSize);
typedef void (*CniEvaluate)(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList,
                            CciMessage *message);

typedef struct CniNodeVft {
  CniCreateContext createContext;
  CniDeleteContext deleteContext;
  CniGetAttributeName getAttributeName;
  CniSetAttribute setAttribute;
  CniGetAttribute getAttribute;
  CniEvaluate evaluate;
} CniNodeVft;

/* ---- Exceptions and the log ------------------------------------------------------------------------
 * Texts are UTF-8 byte strings; the inserts are byte strings ended by a null pointer. */

/* Raises an exception with these fields; never returns. */
IMBDFPLG_API IMBDFPLG_NORETURN void cciThrowException(int *returnCode, int type, const char *file, int line,
                                                      const char *function, const CciChar *messageSource,
                                                      uint32_t messageNumber, const char *traceText, ...);
/* Writes a log entry with the same fields; returns. */
IMBDFPLG_API void cciLog(int *returnCode, int logType, const char *file, int line, const char *function,
                         const CciChar *messageSource, uint32_t messageNumber, const char *traceText, ...);
/* Raises this thread's pending exception unchanged (a generic broker exception when none is pending). */
IMBDFPLG_API IMBDFPLG_NORETURN void cciRethrowLastException(int *returnCode);

/* ---- String conversion (code page 1208 only) --------------------------------------------------------
 * Both write at most `capacity` converted units (bytes) and add the terminator only when room is left;
 * a code point never straddles the end. Result: the number of units (bytes) written, terminator not
 * counted. Codes: CCI_BUFFER_TOO_SMALL when the input was cut, CCI_INVALID_DATA when invalid input
 * (a malformed UTF-8 sequence, an unpaired surrogate) was written as U+FFFD. */

IMBDFPLG_API int cciMbsToUcs(int *returnCode, const char *text, CciChar *buffer, int capacity, int codepage);
IMBDFPLG_API int cciUcsToMbs(int *returnCode, const CciChar *text, char *buffer, int capacity, int codepage);

/* ---- Factories, classes, terminals ---------------------------------------------------------------- */

IMBDFPLG_API CciFactory *cniCreateNodeFactory(int *returnCode, const CciChar *name);
/* Defines a class in the factory; the broker keeps `vft` (not a copy). A class name defined twice fails. */
IMBDFPLG_API void cniDefineNodeClass(int *returnCode, CciFactory *factory, const CciChar *className,
                                     CniNodeVft *vft);
IMBDFPLG_API CciTerminal *cniCreateInputTerminal(int *returnCode, CciNode *nodeObject, const CciChar *name);
IMBDFPLG_API CciTerminal *cniCreateOutputTerminal(int *returnCode, CciNode *nodeObject, const CciChar *name);

/* ---- Messages ---------------------------------------------------------------------------------------
 * A message owns every element made in it, detached ones included; deleting it releases them all. */

IMBDFPLG_API CciMessageContext *cniGetMessageContext(int *returnCode, CciMessage *message);
/* A new message in the context: an empty tree under a root name element "Root". */
IMBDFPLG_API CciMessage *cniCreateMessage(int *returnCode, CciMessageContext *context);
IMBDFPLG_API void cniDeleteMessage(int *returnCode, CciMessage *message);
IMBDFPLG_API CciElement *cniRootElement(int *returnCode, CciMessage *message);
/* Appends copies of the children of `source`, with their whole subtrees, to the children of `target`. */
IMBDFPLG_API void cniCopyElementTree(int *returnCode, CciElement *source, CciElement *target);

/* ---- Navigation: a missing neighbour is a null result with CCI_SUCCESS ---------------------------- */

IMBDFPLG_API CciElement *cniParent(int *returnCode, CciElement *element);
IMBDFPLG_API CciElement *cniFirstChild(int *returnCode, CciElement *element);
IMBDFPLG_API CciElement *cniLastChild(int *returnCode, CciElement *element);
IMBDFPLG_API CciElement *cniPreviousSibling(int *returnCode, CciElement *element);
IMBDFPLG_API CciElement *cniNextSibling(int *returnCode, CciElement *element);
/* The first child matching by `mode` (CNI_SEARCH_BY_NAME with a name, CNI_SEARCH_BY_TYPE with a type
 * code); no match is a null result with CCI_SUCCESS; another mode is CCI_INVALID_ARGUMENT. */
IMBDFPLG_API CciElement *cniSearchFirstChild(int *returnCode, CciElement *element, int mode, int type,
                                             const CciChar *name);

/* ---- Making and moving elements: a new element has type 0, no name, no value ---------------------- */

IMBDFPLG_API CciElement *cniCreateElementAsFirstChild(int *returnCode, CciElement *parent);
IMBDFPLG_API CciElement *cniCreateElementAsLastChild(int *returnCode, CciElement *parent);
IMBDFPLG_API CciElement *cniCreateElementAfter(int *returnCode, CciElement *sibling);
/* Takes the element, with its subtree, out of the tree; it stays owned by its message. Detaching a root
 * or an element already detached is CCI_FAILURE. */
IMBDFPLG_API void cniDetach(int *returnCode, CciElement *element);

/* ---- Type, name, values ---------------------------------------------------------------------------- */

IMBDFPLG_API int cniElementType(int *returnCode, CciElement *element);
IMBDFPLG_API void cniSetElementType(int *returnCode, CciElement *element, int type);
/* Writes the name and a terminator: `length` units at most before the terminator, so the buffer holds
 * length + 1 units. A longer name writes nothing and is CCI_BUFFER_TOO_SMALL. Result: the name's length. */
IMBDFPLG_API int cniElementName(int *returnCode, CciElement *element, CciChar *buffer, int length);
IMBDFPLG_API void cniSetElementName(int *returnCode, CciElement *element, const CciChar *name);

/* Result: the full length of the element's byte array. The bytes are copied to value->pointer when
 * value->size is at least that length, else nothing is copied and the code is CCI_BUFFER_TOO_SMALL.
 * An element without a byte array answers 0 with CCI_NOT_BYTE_ARRAY. */
IMBDFPLG_API int cniElementByteArrayValue(int *returnCode, CciElement *element, const ByteArray *value);
/* Copies value->size bytes from value->pointer (which may be null when size is 0). */
IMBDFPLG_API void cniSetElementByteArrayValue(int *returnCode, CciElement *element, const ByteArray *value);

/* Character and integer values, which the host's messages carry beside byte arrays. */
IMBDFPLG_API void cniSetElementCharacterValue(int *returnCode, CciElement *element, const CciChar *value);
/* As cniElementName, for a character value; CCI_INVALID_ARGUMENT when the element holds none. */
IMBDFPLG_API int cniElementCharacterValue(int *returnCode, CciElement *element, CciChar *buffer, int length);
IMBDFPLG_API void cniSetElementIntegerValue(int *returnCode, CciElement *element, int64_t value);
IMBDFPLG_API int64_t cniElementIntegerValue(int *returnCode, CciElement *element);

enum { CCI_VALUE_NONE = 0, CCI_VALUE_BYTES = 1, CCI_VALUE_CHARACTERS = 2, CCI_VALUE_INTEGER = 3 };
/* Which kind of value the element holds (CCI_VALUE_*). */
IMBDFPLG_API int cniElementValueKind(int *returnCode, CciElement *element);

/* ---- Propagation ------------------------------------------------------------------------------------
 * Hands the message to whatever the terminal is connected to; the nodes downstream run inside the call.
 * Result 0 when propagated (also to a terminal connected to nothing), non-zero otherwise, with a
 * non-zero code. An exception raised downstream comes back as CCI_EXCEPTION with it pending. */
IMBDFPLG_API int cniPropagate(int *returnCode, CciTerminal *terminal, CciMessage *destinationList,
                              CciMessage *exceptionList, CciMessage *message);

#ifdef __cplusplus
}
#endif

#endif /* IMBDFPLG_H */
