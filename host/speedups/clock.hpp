// Naive datetimes as signed microseconds since 1970-01-01 00:00, the representation of the
// backtester's datetime64[us] columns. Comparing two keys orders the datetimes as Python's
// naive comparison does; flooring a key to a minute equals replace(second=0, microsecond=0).
#pragma once

#include <Python.h>

#include <cstdint>

namespace qmr {

inline constexpr int64_t kMinute = 60'000'000;
inline constexpr int64_t kDay = 86'400'000'000;

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t floor_to_minute(int64_t key) { return floor_div(key, kMinute) * kMinute; }

// Loads the datetime module's C interface; false with the exception set when it cannot.
bool init_clock();

// The key of an exact, naive datetime; false (key untouched) for anything else.
bool key_of(PyObject* o, int64_t& key);

// Also false for fold 1: a datetime whose replace() results carry nothing but its fields.
bool plain_key_of(PyObject* o, int64_t& key);

// Whether a key lies inside the range a datetime can hold (years 1 to 9999).
bool key_in_range(int64_t key);

// A new naive datetime for a key; OverflowError outside the range.
PyObject* datetime_of(int64_t key);

}  // namespace qmr
