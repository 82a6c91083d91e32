/* The maker's log library: the printf-style Android log call. */
#ifndef ZAMULOG_ZAMULOG_H
#define ZAMULOG_ZAMULOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Formats the message and writes it with its priority and tag; returns the bytes written. */
int __android_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

/* Receives every message instead of stderr while installed; null restores stderr. For tests. */
typedef void (*ZamulogSink)(int prio, const char* tag, const char* text, void* user);
void zamulogSetSink(ZamulogSink sink, void* user);

#ifdef __cplusplus
}
#endif

#endif
