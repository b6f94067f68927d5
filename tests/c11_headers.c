/* Compiles the public headers as C11: a node author could write C. */
#include "compression.h"
#include "imbdfplg.h"
#include "imbdfplg_host.h"
#include "imbdfplg_testing.h"
#include "kivnodeutils.h"

int c11HeadersCompile(void) { return (int)sizeof(ByteArray) + (int)sizeof(NodeContext) + (int)sizeof(CniNodeVft); }
