/*
 * A check's times as SNMP DateAndTime values (SNMPv2-TC): the 11-byte form
 * in UTC (direction '+', offset 0:0), deci-seconds from the milliseconds.
 * The service sends its wall clock in milliseconds since the epoch, split in
 * two words (image_check_wire.h); 0 means no such time, which is the
 * zero-length value. Pure functions.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_DATE_AND_TIME_H
#define IMAGECHECKMIB_IMAGE_CHECK_DATE_AND_TIME_H

#include <cstddef>
#include <cstdint>

constexpr size_t kImageCheckDateAndTimeSize = 11;

/* The milliseconds of a high and a low word. */
inline uint64_t image_check_ms_of(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }

/* Writes the DateAndTime of `ms` into `out` and returns its length: 11, or 0
 * for ms 0 and for a time whose year does not fit the value's 16 bits. */
size_t image_check_date_and_time(uint64_t ms, unsigned char out[kImageCheckDateAndTimeSize]);

#endif
