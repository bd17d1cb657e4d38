/*
 * The module's lines on the agent's standard output and standard error. Each
 * line is flushed at once: the agent's output is often a pipe or a log file,
 * and a line that waits in a buffer is lost when the process dies.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_CONSOLE_H
#define IMAGECHECKMIB_IMAGE_CHECK_CONSOLE_H

/* printf to standard output. */
void image_check_out(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* puts to standard output: the text and a line end. */
void image_check_out_line(const char *text);

/* The text as it stands to standard error. */
void image_check_err(const char *text);

#endif
