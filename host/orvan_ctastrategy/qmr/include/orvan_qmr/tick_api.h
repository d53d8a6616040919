/* The stand-in host's C interface for code that makes TickData records in bulk, such as a
 * backtester replaying the columns of its data.
 *
 * The host publishes it, when its compiled accelerator is in use, as the capsule
 * orvan_ctastrategy.qmr.tick_api (None on the Python reference). Build against this header with
 * the directory orvan_ctastrategy.qmr.get_include() names, and fetch the table with
 * OrvanQmrTickApi_Import(), which fails with ImportError when the host offers none or an
 * incompatible one.
 *
 * A record made here is an ordinary TickData of the host: its prices, volume and time are held
 * natively until first read, symbol, exchange and gateway_name are the objects passed in, name is
 * "", localtime None and every other float field 0.0, as the dataclass defaults say.
 */
#ifndef ORVAN_QMR_TICK_API_H
#define ORVAN_QMR_TICK_API_H

/* A C header, compiled as C++ too: the C++ spellings (using, nullptr, <cstdint>) are not C's. */
// NOLINTBEGIN(modernize-use-using, modernize-use-nullptr)
// NOLINTBEGIN(modernize-deprecated-headers, modernize-redundant-void-arg)

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVAN_QMR_TICK_API_NAME "orvan_ctastrategy.qmr.tick_api"
/* Raised for every change that an older caller could misread. */
#define ORVAN_QMR_TICK_API_VERSION 1

/* The fields of one tick that vary from row to row. */
typedef struct {
    int64_t time_us; /* naive datetime as microseconds since 1970-01-01 00:00 */
    double last_price;
    double volume;
    double bid_price_1;
    double ask_price_1;
} OrvanQmrTickRow;

typedef struct {
    unsigned int version;    /* ORVAN_QMR_TICK_API_VERSION of the host */
    unsigned int size;       /* sizeof(OrvanQmrTickApi) in the host */
    PyTypeObject* tick_type; /* the TickData class the records belong to (the host keeps it alive) */
    /* Whether a time lies inside the range a datetime can hold (years 1 to 9999). Every row's
     * time must, or reading its datetime raises OverflowError. */
    int (*time_in_range)(int64_t time_us);
    /* A new TickData for one row (a new reference), or NULL with the exception set. symbol,
     * exchange and gateway_name are borrowed; the record takes its own references. */
    PyObject* (*new_tick)(PyObject* symbol, PyObject* exchange, PyObject* gateway_name, const OrvanQmrTickRow* row);
} OrvanQmrTickApi;

/* The host's table, or NULL with ImportError (or the import's own exception) set. */
static inline const OrvanQmrTickApi* OrvanQmrTickApi_Import(void) {
    const OrvanQmrTickApi* api = (const OrvanQmrTickApi*)PyCapsule_Import(ORVAN_QMR_TICK_API_NAME, 0);
    if (api == NULL) return NULL;
    if (api->version != ORVAN_QMR_TICK_API_VERSION || api->size < sizeof(OrvanQmrTickApi)) {
        PyErr_Format(PyExc_ImportError, "%s is version %u (%u bytes); this code was built for version %d (%zu bytes)",
                     ORVAN_QMR_TICK_API_NAME, api->version, api->size, ORVAN_QMR_TICK_API_VERSION,
                     sizeof(OrvanQmrTickApi));
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

// NOLINTEND(modernize-deprecated-headers, modernize-redundant-void-arg)
// NOLINTEND(modernize-use-using, modernize-use-nullptr)

#endif /* ORVAN_QMR_TICK_API_H */
