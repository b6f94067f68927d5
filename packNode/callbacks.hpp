// The callbacks that the two class tables of the plug-in hold.
#pragma once

#include "kivnodeutils.h"

extern "C" {
CciContext *CompDecompCreateNodeContext(CciFactory *factory, const CciChar *nodeName, CciNode *nodeObject);
void CompDecompDeleteNodeContext(CciContext *context);
int32_t CompDecompGetAttributeName(CciContext *context, int32_t index, CciChar *buffer, uint32_t bufferSize);
int32_t CompDecompSetAttribute(CciContext *context, const CciChar *name, const CciChar *value);
int32_t CompDecompGetAttribute(CciContext *context, const CciChar *name, CciChar *buffer, uint32_t bufferSize);
void CompressorEvaluate(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message);
void DeompressorEvaluate(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message);
}
