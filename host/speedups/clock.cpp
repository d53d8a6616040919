/*
 * Converts between Python datetime objects and signed microsecond keys using integer calendar
 * arithmetic. key_of and plain_key_of read the fields of a datetime into a key, and datetime_of
 * reverses that after a range check. All three go through the datetime C interface, so init_clock
 * has to succeed first.
 */
#include "clock.hpp"

#include <datetime.h>

namespace qmr {

namespace {

// Counts years from March, which puts the leap day last. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kFirstKey = days_from_civil(1, 1, 1) * kDay;
constexpr int64_t kLastKey = (days_from_civil(9999, 12, 31) + 1) * kDay - 1;

}  // namespace

bool init_clock() {
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

bool key_of(PyObject* o, int64_t& key) {
    if (!PyDateTime_CheckExact(o) || _PyDateTime_HAS_TZINFO(o)) return false;
    const int64_t days = days_from_civil(PyDateTime_GET_YEAR(o), static_cast<unsigned>(PyDateTime_GET_MONTH(o)),
                                         static_cast<unsigned>(PyDateTime_GET_DAY(o)));
    const int64_t seconds =
        (PyDateTime_DATE_GET_HOUR(o) * 60 + PyDateTime_DATE_GET_MINUTE(o)) * 60 + PyDateTime_DATE_GET_SECOND(o);
    key = days * kDay + seconds * 1'000'000 + PyDateTime_DATE_GET_MICROSECOND(o);
    return true;
}

bool plain_key_of(PyObject* o, int64_t& key) {
    // The local copy keeps the caller's key untouched when the fold test rejects the object.
    int64_t k = 0;
    if (!key_of(o, k) || PyDateTime_DATE_GET_FOLD(o) != 0) return false;
    key = k;
    return true;
}

bool key_in_range(int64_t key) { return key >= kFirstKey && key <= kLastKey; }

PyObject* datetime_of(int64_t key) {
    if (!key_in_range(key)) {
        PyErr_SetString(PyExc_OverflowError, "time outside the range of datetime");
        return nullptr;
    }
    // Flooring keeps in_day non-negative before 1970: key -1 gives day -1 and in_day 86399999999,
    // the last microsecond of 1969-12-31.
    int64_t z = floor_div(key, kDay);
    int64_t in_day = key - z * kDay;
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections remove leap days before dividing. On the last day of an era, doe is 146096
    // and the sum is 145999, giving year 399; without the last term it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const auto y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    const auto us = static_cast<int>(in_day % 1'000'000);
    in_day /= 1'000'000;
    const auto s = static_cast<int>(in_day % 60);
    in_day /= 60;
    const auto mi = static_cast<int>(in_day % 60);
    const auto h = static_cast<int>(in_day / 60);
    return PyDateTimeAPI->DateTime_FromDateAndTime(y, m, d, h, mi, s, us, Py_None, PyDateTimeAPI->DateTimeType);
}

}  // namespace qmr
