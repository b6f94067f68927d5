/* A program of a user of the installed libraries: compresses and decompresses a buffer and makes a
 * CciChar string. Exits 0 when all of it worked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compression.h"
#include "kivnodeutils.h"

int main(void) {
  static const char text[] = "an installed library compresses this line, this line, this line, this line.";
  const int size = (int)sizeof text;
  ByteArray in = {malloc(size), size};
  ByteArray packed = {malloc(size), size};
  memcpy(in.pointer, text, size);
  const CciChar gzip[] = {'g', 'z', 'i', 'p', ':', '9', 0};
  if (compressData(&in, &packed, gzip) != 0) return fprintf(stderr, "compressData: %s\n", compressionLastError()), 1;
  ByteArray unpacked = {malloc((size_t)packed.size), packed.size};
  if (decompressData(&packed, &unpacked, NULL) != 0) return fprintf(stderr, "decompressData: %s\n", compressionLastError()), 1;
  if (unpacked.size != size || memcmp(unpacked.pointer, text, size) != 0) return fprintf(stderr, "round trip differs\n"), 1;
  CciChar *name = CciString("PackNode");
  if (name == NULL || name[0] != 'P' || name[7] != 'e' || name[8] != 0) return fprintf(stderr, "CciString\n"), 1;
  printf("consumer: %d bytes packed to %d and back; CciString made \"PackNode\"\n", size, packed.size);
  free(name);
  free(in.pointer);
  free(packed.pointer);
  free(unpacked.pointer);
  return 0;
}
