// Pieces every part of the kav1x extension shares: borrowed buffers, the
// error type and the conversion of library statuses into Python errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "kav1x_container.h"

// A buffer borrowed from a Python object for the length of one call: the
// exporter keeps it alive and unmoved until release, so it may be read or
// written with the GIL released.
struct borrowed_buffer {
    Py_buffer view{};
    bool held = false;
    borrowed_buffer() = default;
    borrowed_buffer(const borrowed_buffer &) = delete;
    borrowed_buffer &operator=(const borrowed_buffer &) = delete;
    ~borrowed_buffer() {
        if (held) PyBuffer_Release(&view);
    }
    [[nodiscard]] const uint8_t *data() const { return static_cast<const uint8_t *>(view.buf); }
    [[nodiscard]] uint8_t *writable() const { return static_cast<uint8_t *>(view.buf); }
    [[nodiscard]] size_t size() const { return static_cast<size_t>(view.len); }
};

// Borrows a contiguous byte buffer (writable when asked); false with a
// TypeError set when the object offers none.
[[nodiscard]] bool borrow_buffer(PyObject *obj, borrowed_buffer *b, bool writable);

// The module's types and its error, set up by PyInit__core.
extern PyObject *kav_error_type;
extern PyTypeObject *header_type;

// Raises KavError for a status: the program's message, with `status` set.
// Returns NULL for the caller to return.
PyObject *raise_status(int status);
// Raises KavError for a failed read of a descriptor (KAV_S_READ_FAILED).
PyObject *raise_read_failed(int err);
// Raises what fits a library status: ValueError for a bad argument,
// MemoryError for memory, KavError for everything else.
PyObject *raise_library_status(int status);

// A Header object holding a copy of `h`; NULL with an error set on failure.
PyObject *header_new(const kav_header *h);
// The header inside a Header object, or NULL with a TypeError set.
const kav_header *header_get(PyObject *obj);

// Asks for huge pages under a large output buffer about to be written: the
// workers then fault in a few large pages instead of many small ones, which
// otherwise costs more than the decoding. A hint only.
void advise_huge_pages(void *p, size_t n);

// Type specifications and module functions of the other files.
extern PyType_Spec header_spec;
extern PyType_Spec reader_spec;
extern PyType_Spec writer_spec;
PyObject *walk_function(PyObject *module, PyObject *source);
