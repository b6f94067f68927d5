/*
 * imbdfplg_host: the broker's own side of the stand-in, for a host that loads node plug-ins and runs
 * messages through them (flowhost, the tests). Node libraries never include it.
 */
#ifndef IMBDFPLG_HOST_H
#define IMBDFPLG_HOST_H

#include "imbdfplg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Factories and classes defined by loaded plug-ins -------------------------------------------- */

IMBDFPLG_API int cbhFactoryCount(void);
IMBDFPLG_API CciFactory *cbhFactory(int index);
/* The factory's name as UTF-8, valid while the factory exists. */
IMBDFPLG_API const char *cbhFactoryName(CciFactory *factory);
IMBDFPLG_API int cbhClassCount(CciFactory *factory);
IMBDFPLG_API const char *cbhClassName(CciFactory *factory, int index);
IMBDFPLG_API const CniNodeVft *cbhClassVft(CciFactory *factory, int index);
/* The table of a class by its UTF-8 name in any factory, or null; `factory` receives its factory. */
IMBDFPLG_API const CniNodeVft *cbhFindClass(const char *className, CciFactory **factory);
/* Forgets every factory and class (for example before the plug-in that defined them is unloaded). */
IMBDFPLG_API void cbhForgetFactories(void);

/* ---- Node objects and their terminals ----------------------------------------------------------- */

IMBDFPLG_API CciNode *cbhCreateNodeObject(const char *name);
/* Deletes the node object and its terminals. */
IMBDFPLG_API void cbhDeleteNodeObject(CciNode *node);
IMBDFPLG_API int cbhTerminalCount(CciNode *node);
IMBDFPLG_API CciTerminal *cbhTerminal(CciNode *node, int index);
IMBDFPLG_API const char *cbhTerminalName(CciTerminal *terminal);
IMBDFPLG_API int cbhTerminalIsOutput(CciTerminal *terminal);
/* Terminal by UTF-8 name and direction, or null. */
IMBDFPLG_API CciTerminal *cbhFindTerminal(CciNode *node, const char *name, int output);

/* What a propagation through a terminal calls. It may throw cci::Exception (a node's evaluation does);
 * cniPropagate turns that into CCI_EXCEPTION with the exception pending. */
typedef void (*CbhSink)(void *user, CciTerminal *terminal, CciMessage *destinationList,
                        CciMessage *exceptionList, CciMessage *message);
IMBDFPLG_API void cbhConnect(CciTerminal *terminal, CbhSink sink, void *user);

/* ---- Messages ----------------------------------------------------------------------------------- */

/* A new message in a new message context (the context goes with its last message). */
IMBDFPLG_API CciMessage *cbhCreateMessage(void);
/* Messages alive in this process: made and not yet deleted. */
IMBDFPLG_API long cbhLiveMessages(void);

/* Large payloads without copies. The element's value becomes the `size` bytes of `block`, a C-heap block
 * that the broker takes over (and frees, also when the call fails). Result CCI_SUCCESS, or
 * CCI_INVALID_HANDLE, CCI_INVALID_ARGUMENT or CCI_FAILURE (out of memory). */
IMBDFPLG_API int cbhAdoptByteArray(CciElement *element, unsigned char *block, int32_t size);
/* The element's value becomes the `size` bytes at `bytes`, which stay where they are (a mapped file):
 * `release(context)` is called once no message or hold refers to them any more, also when the call fails.
 * The bytes must not change meanwhile. Results as for cbhAdoptByteArray. */
IMBDFPLG_API int cbhLendByteArray(CciElement *element, const unsigned char *bytes, int32_t size,
                                  void (*release)(void *context), void *context);
/* A C-heap block with room for `size` bytes (size > 0) to fill and give to cbhAdoptByteArray, or to free.
 * A large one is one that this thread's messages gave back, so that a run of large messages faults its
 * memory in once rather than once a message. Null when there is no memory. */
IMBDFPLG_API unsigned char *cbhByteArrayBlock(size_t size);
/* Holds an element's byte array where it is, beyond the life of the element and its message: `bytes`
 * and `size` describe it until cbhReleaseByteArray. Null when the element holds no byte array. */
typedef struct CbhHeldBytes CbhHeldBytes;
IMBDFPLG_API CbhHeldBytes *cbhHoldByteArray(CciElement *element, const unsigned char **bytes, int32_t *size);
IMBDFPLG_API void cbhReleaseByteArray(CbhHeldBytes *held);

/* ---- The log -------------------------------------------------------------------------------------- */

/* Called for every cciLog entry, with the entry as a cci::Diagnostic (C++ hosts) in `entry`. Without a
 * handler, entries go to standard error. */
typedef void (*CbhLogHandler)(void *user, const void *entry);
IMBDFPLG_API void cbhSetLogHandler(CbhLogHandler handler, void *user);

#ifdef __cplusplus
}
#endif

#endif /* IMBDFPLG_HOST_H */
