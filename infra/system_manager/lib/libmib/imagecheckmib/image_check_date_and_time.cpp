#include "image_check_date_and_time.h"

#include <ctime>

size_t image_check_date_and_time(uint64_t ms, unsigned char out[kImageCheckDateAndTimeSize]) {
    if (ms == 0) return 0;
    // time_t is 32 bits on the device: a time past its range is no time.
    const uint64_t seconds = ms / 1000;
    const time_t t = static_cast<time_t>(seconds);
    if (t < 0 || static_cast<uint64_t>(t) != seconds) return 0;
    struct tm utc;
    if (gmtime_r(&t, &utc) == nullptr) return 0;
    const long year = static_cast<long>(utc.tm_year) + 1900;
    if (year < 0 || year > 65535) return 0;
    out[0] = static_cast<unsigned char>(year >> 8);
    out[1] = static_cast<unsigned char>(year & 0xff);
    out[2] = static_cast<unsigned char>(utc.tm_mon + 1);
    out[3] = static_cast<unsigned char>(utc.tm_mday);
    out[4] = static_cast<unsigned char>(utc.tm_hour);
    out[5] = static_cast<unsigned char>(utc.tm_min);
    // A leap second reads 60, which DateAndTime allows.
    out[6] = static_cast<unsigned char>(utc.tm_sec);
    out[7] = static_cast<unsigned char>((ms % 1000) / 100);
    out[8] = '+';
    out[9] = 0;
    out[10] = 0;
    return kImageCheckDateAndTimeSize;
}
