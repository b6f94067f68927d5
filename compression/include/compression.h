/*
 * compression: compressData and decompressData on real codecs (zstd, gzip, zlib, lz4 frame, xz, bzip2).
 *
 * Calling contract, for both routines: `in->pointer` is a C-heap block holding `in->size` bytes (size at
 * least 1); `out->pointer` is a C-heap block whose capacity is `out->size`. On return `out->pointer` is a
 * C-heap block whose first `out->size` bytes are the result; when the result is longer than the capacity
 * on entry the routine has reallocated the block itself. The caller releases both blocks. Nothing is kept
 * after the return, and any number of threads may call at once.
 *
 * Result 0 on success. On failure the result is non-zero, `out` still describes a C-heap block the caller
 * can release (its `size` is 0), and compressionLastError() tells why on the same thread.
 */
#ifndef COMPRESSION_H
#define COMPRESSION_H

#include "imbdfplg.h"

#include "kiv_export.h"
#if defined(compression_EXPORTS)
#define COMPRESSION_API KIV_EXPORT
#else
#define COMPRESSION_API KIV_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
enum {
  COMPRESSION_OK = 0,
  COMPRESSION_BAD_SPECIAL = 1,   /* the special string names no codec, or a bad level */
  COMPRESSION_BAD_INPUT = 2,     /* unknown, truncated, corrupt or checksum-failing input */
  COMPRESSION_TOO_LARGE = 3,     /* the result would pass the output bound */
  COMPRESSION_NO_MEMORY = 4,
  COMPRESSION_CODEC_ERROR = 5,   /* the codec library failed otherwise */
  COMPRESSION_BAD_ARGUMENT = 6,  /* null records, a negative size */
  COMPRESSION_BAD_CONFIGURATION = 7, /* COMPRESSION_MAX_OUTPUT is not a number of bytes, or
                                        COMPRESSION_DICTIONARIES is not a readable folder */
  COMPRESSION_NO_DICTIONARY = 8      /* the dictionary the special string or the data names is missing or
                                        unusable */
};

/* Compresses with the codec the special string names: null or empty means zstd level 3; otherwise
 * "codec[:level]", codec one of zstd, gzip, zlib, lz4, xz, bzip2 (any letter case), or
 * "zstd:level:dict=NAME" for zstd with the dictionary in the file NAME of the dictionary folder (a name of
 * letters, digits, '.', '_' and '-', not starting with '.'); its frames carry the dictionary's ID.
 *
 * The dictionary folder is COMPRESSION_DICTIONARIES in the environment: zstd dictionaries in zstd's own
 * format (as `zstd --train` writes them), found by file name when compressing and by the ID a frame names
 * when decompressing. The folder is read again at most once a second, so dictionaries added while a
 * process runs are found. When the variable is set to anything but a readable folder, every call of
 * either routine fails with COMPRESSION_BAD_CONFIGURATION. */
COMPRESSION_API int compressData(ByteArray *in, ByteArray *out, const CciChar *special);
/* Restores data in any of those formats, recognised by its magic bytes; `special` is ignored. The output
 * never passes the bound: COMPRESSION_MAX_OUTPUT in the environment, a decimal number of bytes from 1 to
 * 2^31 - 1, default 1 GiB. When the variable holds anything else, every call fails with
 * COMPRESSION_BAD_CONFIGURATION and a reason quoting it. */
COMPRESSION_API int decompressData(ByteArray *in, ByteArray *out, const CciChar *special);
/* Null when COMPRESSION_MAX_OUTPUT and COMPRESSION_DICTIONARIES are unset or valid; otherwise why the
 * routines would refuse to run (a text of this thread, valid until its next call into this library). */
COMPRESSION_API const char *compressionConfigurationError(void);
/* Null when compressData would take the special string; otherwise why it would refuse it (a text of this
 * thread, valid until its next call into this library). */
COMPRESSION_API const char *compressionSpecialError(const CciChar *special);
/* One file of the dictionary folder, as compressionListDictionaries shows it. */
typedef struct CompressionDictionary {
  const char *name;        /* the file's name in the folder */
  unsigned int id;         /* the dictionary ID its frames carry; 0 when it cannot serve */
  long long size;          /* bytes */
  long long ageSeconds;    /* since it was last written */
  const char *problem;     /* null, or why it cannot serve (not a dictionary, corrupt, an ID twice...) */
} CompressionDictionary;
/* Reads every file of the dictionary folder whole and calls `visit` with each, in name order; the record
 * lives until `visit` returns. Result 0; COMPRESSION_BAD_CONFIGURATION when COMPRESSION_DICTIONARIES is
 * unset or not a readable folder (compressionLastError() tells which). */
COMPRESSION_API int compressionListDictionaries(void (*visit)(const CompressionDictionary *, void *), void *context);
/* Whether `size` bytes would serve as a file of the dictionary folder, checked as the folder's files are:
 * 0 with the dictionary's ID in *id; otherwise COMPRESSION_NO_DICTIONARY (*id 0) with the reason in
 * compressionLastError(). */
COMPRESSION_API int compressionCheckDictionary(const void *bytes, size_t size, unsigned int *id);
/* Writes a dictionary into the dictionary folder as file `name` (a name as dict=NAME takes it), whole or
 * not at all, after the checks the folder's files pass, and never over another file: 0 with its ID in *id
 * and *written 1, or *written 0 when the folder holds these bytes under that ID already. Otherwise
 * COMPRESSION_NO_DICTIONARY (not a dictionary, a bad name, the ID or the name taken by other bytes),
 * COMPRESSION_BAD_CONFIGURATION (no folder, or it cannot take the file now: unreadable, full) or
 * COMPRESSION_NO_MEMORY, with the reason in compressionLastError(). */
COMPRESSION_API int compressionAddDictionary(const void *bytes, size_t size, const char *name, unsigned int *id, int *written);
/* Puts a dictionary in the dictionary folder as file `name` in place of the one there, which stays as
 * "NAME-ID" (its own ID), so that every frame written with it still unpacks; from then on dict=NAME packs
 * with the new one. Checked as compressionAddDictionary checks; its ID must be in no other file of the
 * folder, unless that file holds these very bytes (added before, under another name): it is moved into place.
 * 0 with its ID in *id; otherwise a result and reason as compressionAddDictionary gives them. */
COMPRESSION_API int compressionReplaceDictionary(const void *bytes, size_t size, const char *name, unsigned int *id);
/* From now on in this process, no frame and no dict=NAME is served by dictionary ID `id`: they fail with
 * COMPRESSION_NO_DICTIONARY, the reason `why` (its ID came with two different contents, say). Result 0;
 * COMPRESSION_BAD_CONFIGURATION when there is no dictionary folder. */
COMPRESSION_API int compressionRefuseDictionaryId(unsigned int id, const char *why);
/* The dictionary ID that the last decompressData on this thread failed for because the folder lacks it; 0
 * when that call did not fail so. Reading it forgets it. */
COMPRESSION_API unsigned int compressionMissingDictionary(void);
/* The folder the routines take dictionaries from: COMPRESSION_DICTIONARIES, or null when unset. */
COMPRESSION_API const char *compressionDictionaryFolder(void);

/* Why the last failing call on this thread failed ("" when none has). */
COMPRESSION_API const char *compressionLastError(void);

/* The formats this library reads and writes: a codec's name (as a special string spells it) and the
 * file-name extension of its data (".zst", ".gz", ".zz", ".lz4", ".xz", ".bz2"), then "zip" (".zip"), an
 * archive of one entry that is read and never written. The records are the library's own and live as
 * long as it is loaded. */
typedef struct CompressionFormat {
  const char *name;
  const char *extension;
} CompressionFormat;
/* Every format, in a fixed order, followed by a record whose name is null. */
COMPRESSION_API const CompressionFormat *compressionFormats(void);
/* The format of data from its first `size` bytes (at most 8 are read), as decompressData recognises it,
 * zstd's skippable frames included; null when it is none of them. */
COMPRESSION_API const CompressionFormat *compressionFormatOf(const void *bytes, size_t size);
/* The format that compressData writes for a special string; null when the string is refused. */
COMPRESSION_API const CompressionFormat *compressionFormatOfSpecial(const CciChar *special);

#ifdef __cplusplus
}
#endif

#endif /* COMPRESSION_H */
