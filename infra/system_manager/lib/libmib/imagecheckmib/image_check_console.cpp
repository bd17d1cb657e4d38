/*
 * Hands text to C stdio and flushes the stream it used before returning.
 */
#include "image_check_console.h"

#include <cstdarg>
#include <cstdio>

void image_check_out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void image_check_out_line(const char *text) {
    std::puts(text);
    std::fflush(stdout);
}

void image_check_err(const char *text) {
    // Unlike puts, fputs adds no line end, so callers supply their own.
    std::fputs(text, stderr);
    std::fflush(stderr);
}
