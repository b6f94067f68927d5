/*
 * The one definition of how our libraries mark what they export: on Windows exported from the DLL that
 * is being built and imported everywhere else, default visibility elsewhere (every other symbol is hidden).
 * Each library's header picks KIV_EXPORT or KIV_IMPORT with the macro CMake defines while that library is
 * built (NAME_EXPORTS).
 */
#ifndef KIV_EXPORT_H
#define KIV_EXPORT_H

#if defined(_WIN32)
#define KIV_EXPORT __declspec(dllexport)
#define KIV_IMPORT __declspec(dllimport)
#elif defined(__GNUC__)
#define KIV_EXPORT __attribute__((visibility("default")))
#define KIV_IMPORT __attribute__((visibility("default")))
#else
#define KIV_EXPORT
#define KIV_IMPORT
#endif

#endif
