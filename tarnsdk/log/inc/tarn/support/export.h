/* TARN_EXPORT marks what must stay visible outside its shared library or
 * program although everything is built with hidden visibility: a function's
 * definition (its declarations carry no mark), or a class whose type
 * information must be one on both sides of a library boundary. It only makes
 * a symbol eligible: each library's version script decides what the library
 * exports. Installed with the host SDK, whose exception classes carry it. */
#ifndef TARN_SUPPORT_EXPORT_H
#define TARN_SUPPORT_EXPORT_H

#if defined(__GNUC__)
#define TARN_EXPORT __attribute__((visibility("default")))
#else
#define TARN_EXPORT
#endif

#endif /* TARN_SUPPORT_EXPORT_H */
