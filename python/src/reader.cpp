// The Reader type: a library reader fed from a Python source. The source is a
// readinto-like callable that fills a buffer of container bytes; the reader
// decodes them with the GIL released, straight into the caller's buffer.
#include <cstring>

#include "py_common.h"

namespace {

constexpr size_t INPUT_FLOOR = size_t{1} << 20;
constexpr size_t INPUT_CEILING = size_t{64} << 20;
constexpr size_t SKIP_PIECE = KAV_BLOCK_SIZE;

struct reader_object {
    PyObject_HEAD kav_reader *r;
    PyObject *source;  // callable(memoryview) -> int, or NULL
    PyObject *inbuf;   // bytearray of container bytes, owned: views of it keep it alive
    kav_in in;
    bool src_end;
    bool busy;    // a call is running (maybe with the GIL released)
    bool done;    // the container ended cleanly
    int pending;  // a status to raise on the next call (data before it were given out)
    PyObject *pending_type, *pending_value, *pending_tb;  // a source's exception, likewise
    uint64_t members;                                     // headers read since the last reset
    bool have_header;
    kav_header header;
    uint8_t *scratch;  // for skip(), allocated on first use
};

reader_object *as_reader(PyObject *self) {
    return reinterpret_cast<reader_object *>(self);
}

int reader_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"threads", "verify", "chunk", nullptr};
    int threads = 1, verify = 1;
    Py_ssize_t chunk = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ipn", const_cast<char **>(names), &threads, &verify, &chunk))
        return -1;
    reader_object *o = as_reader(self);
    if (o->r != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Reader is already set up");
        return -1;
    }
    if (threads < 1) {
        PyErr_SetString(PyExc_ValueError, "threads must be 1 or more");
        return -1;
    }
    // With workers the library keeps up to 2N blocks in flight: give it that much input per call.
    size_t size = chunk > 0 ? static_cast<size_t>(chunk) : 2 * static_cast<size_t>(threads) * KAV_MAX_PACKED_BLOCK;
    if (size < INPUT_FLOOR && chunk <= 0) size = INPUT_FLOOR;
    if (size > INPUT_CEILING) size = INPUT_CEILING;
    o->inbuf = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (o->inbuf == nullptr) return -1;
    kav_reader_settings s{KAV_READ_DECODE, verify ? 1 : 0, 0, threads};
    int st;
    Py_BEGIN_ALLOW_THREADS st = kav_reader_create(&s, &o->r);
    Py_END_ALLOW_THREADS if (st != KAV_S_OK) {
        o->r = nullptr;
        raise_library_status(st);
        return -1;
    }
    return 0;
}

void reader_clear_pending(reader_object *o) {
    o->pending = 0;
    Py_CLEAR(o->pending_type);
    Py_CLEAR(o->pending_value);
    Py_CLEAR(o->pending_tb);
}

void reader_dealloc(PyObject *self) {
    reader_object *o = as_reader(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (o->r != nullptr) {
        // Freeing joins the library's threads: let other Python threads run meanwhile.
        kav_reader *r = o->r;
        o->r = nullptr;
        Py_BEGIN_ALLOW_THREADS kav_reader_free(r);
        Py_END_ALLOW_THREADS
    }
    Py_CLEAR(o->source);
    Py_CLEAR(o->inbuf);
    reader_clear_pending(o);
    PyMem_Free(o->scratch);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int reader_traverse(PyObject *self, visitproc visit, void *arg) {
    reader_object *o = as_reader(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->source);
    Py_VISIT(o->pending_type);
    Py_VISIT(o->pending_value);
    Py_VISIT(o->pending_tb);
    return 0;
}

int reader_tp_clear(PyObject *self) {
    reader_object *o = as_reader(self);
    Py_CLEAR(o->source);
    reader_clear_pending(o);
    return 0;
}

// Starts a call: false with an error set when the reader cannot take one.
bool reader_enter(reader_object *o) {
    if (o->r == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Reader is not set up");
        return false;
    }
    if (o->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the reader is in use by another thread");
        return false;
    }
    o->busy = true;
    return true;
}

// Raises what an earlier call kept back; the reader stays failed.
PyObject *reader_raise_pending(reader_object *o) {
    if (o->pending_type != nullptr) {
        // A source's exception is raised once; after it the source is used again.
        PyErr_Restore(o->pending_type, o->pending_value, o->pending_tb);
        o->pending_type = o->pending_value = o->pending_tb = nullptr;
        return nullptr;
    }
    return raise_status(o->pending);
}

// Fills the input buffer from the source: true, or false with an error set.
bool reader_refill(reader_object *o) {
    if (o->source == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Reader has no source");
        return false;
    }
    PyObject *view = PyMemoryView_FromObject(o->inbuf);
    if (view == nullptr) return false;
    PyObject *res = PyObject_CallOneArg(o->source, view);
    Py_DECREF(view);
    if (res == nullptr) return false;
    if (res == Py_None) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_BlockingIOError, "the source has no data ready");
        return false;
    }
    Py_ssize_t n = PyLong_AsSsize_t(res);
    Py_DECREF(res);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0 || n > PyByteArray_GET_SIZE(o->inbuf)) {
        PyErr_SetString(PyExc_ValueError, "the source returned an impossible count");
        return false;
    }
    o->in.src = PyByteArray_AS_STRING(o->inbuf);
    o->in.size = static_cast<size_t>(n);
    o->in.pos = 0;
    if (n == 0) o->src_end = true;
    return true;
}

// Decodes into out[0, cap) until it is full or the container ends (or, with
// `stop_at_header`, a header was read). Returns the bytes written, or -1 with
// an error set. A failure after some bytes is kept for the next call, so that
// the bytes before it are never lost.
Py_ssize_t reader_decode(reader_object *o, uint8_t *out, size_t cap, bool stop_at_header) {
    if (o->pending != 0 || o->pending_type != nullptr) {
        reader_raise_pending(o);
        return -1;
    }
    kav_out ko{out, cap, 0};
    int idle = 0;
    while (!o->done) {
        if (ko.pos == ko.size && !stop_at_header) break;
        if (o->in.pos == o->in.size && !o->src_end && !reader_refill(o)) {
            if (ko.pos == 0) return -1;
            PyErr_Fetch(&o->pending_type, &o->pending_value, &o->pending_tb);
            return static_cast<Py_ssize_t>(ko.pos);
        }
        size_t in_before = o->in.pos, out_before = ko.pos;
        int st;
        Py_BEGIN_ALLOW_THREADS st = kav_read(o->r, &ko, &o->in, o->src_end ? 1 : 0);
        Py_END_ALLOW_THREADS switch (st) {
            case KAV_S_OK:
                // Room wanted while only a header was asked for: stop here.
                if (stop_at_header && ko.pos == ko.size && o->in.pos < o->in.size)
                    return static_cast<Py_ssize_t>(ko.pos);
                // More input or room wanted; once the input has ended it must have made progress.
                if (o->src_end && o->in.pos == in_before && ko.pos == out_before && ++idle > 1) {
                    PyErr_SetString(PyExc_RuntimeError, "the container reader made no progress");
                    return -1;
                }
                continue;
            case KAV_S_SIGNATURE:
            case KAV_S_MEMBER_END:
                break;
            case KAV_S_HEADER:
                std::memcpy(&o->header, kav_reader_header(o->r), sizeof o->header);
                o->have_header = true;
                o->members++;
                if (stop_at_header) return static_cast<Py_ssize_t>(ko.pos);
                break;
            case KAV_S_END:
            case KAV_S_END_TRAILING_ZEROS:
                o->done = true;
                break;
            default:
                // Damage, a cut, or bytes after the last member that are not one.
                o->pending = st;
                if (ko.pos > 0) return static_cast<Py_ssize_t>(ko.pos);
                reader_raise_pending(o);
                return -1;
        }
        idle = 0;
    }
    return static_cast<Py_ssize_t>(ko.pos);
}

struct busy_guard {
    reader_object *o;
    ~busy_guard() { o->busy = false; }
};

PyObject *reader_set_source(PyObject *self, PyObject *source) {
    reader_object *o = as_reader(self);
    if (!reader_enter(o)) return nullptr;
    busy_guard g{o};
    if (source != Py_None && !PyCallable_Check(source)) {
        PyErr_SetString(PyExc_TypeError, "the source must be callable");
        return nullptr;
    }
    Py_XSETREF(o->source, source == Py_None ? nullptr : Py_NewRef(source));
    Py_RETURN_NONE;
}

PyObject *reader_reset(PyObject *self, PyObject *) {
    reader_object *o = as_reader(self);
    if (!reader_enter(o)) return nullptr;
    busy_guard g{o};
    Py_BEGIN_ALLOW_THREADS kav_reader_reset(o->r);
    Py_END_ALLOW_THREADS o->in = kav_in{nullptr, 0, 0};
    o->src_end = false;
    o->done = false;
    o->members = 0;
    o->have_header = false;
    reader_clear_pending(o);
    Py_RETURN_NONE;
}

PyObject *reader_begin_blocks(PyObject *self, PyObject *arg) {
    reader_object *o = as_reader(self);
    const kav_header *h = header_get(arg);
    if (h == nullptr || !reader_enter(o)) return nullptr;
    busy_guard g{o};
    int st = kav_reader_begin_blocks(o->r, h);
    if (st != KAV_S_OK) return raise_library_status(st);
    std::memcpy(&o->header, h, sizeof o->header);
    o->have_header = true;
    Py_RETURN_NONE;
}

PyObject *reader_readinto(PyObject *self, PyObject *arg) {
    reader_object *o = as_reader(self);
    borrowed_buffer b;
    if (!borrow_buffer(arg, &b, true) || !reader_enter(o)) return nullptr;
    busy_guard g{o};
    Py_ssize_t n = reader_decode(o, b.writable(), b.size(), false);
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject *reader_read(PyObject *self, PyObject *arg) {
    reader_object *o = as_reader(self);
    Py_ssize_t want = PyLong_AsSsize_t(arg);
    if (want == -1 && PyErr_Occurred()) return nullptr;
    if (want < 0) {
        PyErr_SetString(PyExc_ValueError, "read() needs a count of 0 or more");
        return nullptr;
    }
    if (!reader_enter(o)) return nullptr;
    busy_guard g{o};
    PyObject *out = PyBytes_FromStringAndSize(nullptr, want);
    if (out == nullptr) return nullptr;
    advise_huge_pages(PyBytes_AS_STRING(out), static_cast<size_t>(want));
    Py_ssize_t n =
        reader_decode(o, reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out)), static_cast<size_t>(want), false);
    if (n < 0) {
        Py_DECREF(out);
        return nullptr;
    }
    if (n != want && _PyBytes_Resize(&out, n) != 0) return nullptr;
    return out;
}

PyObject *reader_skip(PyObject *self, PyObject *arg) {
    reader_object *o = as_reader(self);
    unsigned long long want = PyLong_AsUnsignedLongLong(arg);
    if (want == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (!reader_enter(o)) return nullptr;
    busy_guard g{o};
    if (o->scratch == nullptr) {
        o->scratch = static_cast<uint8_t *>(PyMem_Malloc(SKIP_PIECE));
        if (o->scratch == nullptr) return PyErr_NoMemory();
    }
    unsigned long long done = 0;
    while (done < want) {
        size_t piece = want - done < SKIP_PIECE ? static_cast<size_t>(want - done) : SKIP_PIECE;
        Py_ssize_t n = reader_decode(o, o->scratch, piece, false);
        if (n < 0) {
            // What was passed over stays passed over: report the failure with nothing lost.
            if (done == 0) return nullptr;
            if (o->pending == 0 && o->pending_type == nullptr)
                PyErr_Fetch(&o->pending_type, &o->pending_value, &o->pending_tb);
            else
                PyErr_Clear();
            break;
        }
        done += static_cast<unsigned long long>(n);
        if (static_cast<size_t>(n) < piece) break;
    }
    return PyLong_FromUnsignedLongLong(done);
}

// Decodes exactly out[0, n) unless the data end first; any failure is raised
// at once (these bytes are never handed out in part). Returns the count, or
// -1 with an error set.
Py_ssize_t reader_decode_whole(reader_object *o, uint8_t *out, size_t n) {
    Py_ssize_t got = reader_decode(o, out, n, false);
    if (got >= 0 && (o->pending != 0 || o->pending_type != nullptr)) {
        reader_raise_pending(o);
        return -1;
    }
    return got;
}

bool scratch_ready(reader_object *o) {
    if (o->scratch == nullptr) o->scratch = static_cast<uint8_t *>(PyMem_Malloc(SKIP_PIECE));
    if (o->scratch == nullptr) PyErr_NoMemory();
    return o->scratch != nullptr;
}

// Appends src[0, n) to the bytes object *out, of which `used` bytes are taken.
bool append_bytes(PyObject **out, size_t *used, const uint8_t *src, size_t n) {
    if (n == 0) return true;
    if (*used + n > static_cast<size_t>(PyBytes_GET_SIZE(*out))) {
        size_t grown = *used + n + (*used + n) / 8;
        if (_PyBytes_Resize(out, static_cast<Py_ssize_t>(grown)) != 0) return false;
    }
    std::memcpy(PyBytes_AS_STRING(*out) + *used, src, n);
    *used += n;
    return true;
}

// The bytes after the first newline of the next n decoded bytes, moved to the
// start of `out`: true with *found, *taken (bytes decoded) and *used (bytes
// kept); *found false when they hold no newline; false with an error.
bool skip_first_line(reader_object *o, PyObject *out, size_t n, size_t *taken, size_t *used, bool *found) {
    *found = false;
    while (*taken < n) {
        size_t piece = n - *taken < SKIP_PIECE ? n - *taken : SKIP_PIECE;
        Py_ssize_t got = reader_decode_whole(o, o->scratch, piece);
        if (got < 0) return false;
        *taken += static_cast<size_t>(got);
        const void *nl = std::memchr(o->scratch, '\n', static_cast<size_t>(got));
        if (nl != nullptr) {
            size_t after = static_cast<size_t>(static_cast<const uint8_t *>(nl) - o->scratch) + 1;
            std::memcpy(PyBytes_AS_STRING(out), o->scratch + after, static_cast<size_t>(got) - after);
            *used = static_cast<size_t>(got) - after;
            *found = true;
            return true;
        }
        if (static_cast<size_t>(got) < piece) {
            raise_status(KAV_S_TRUNCATED);
            return false;
        }
    }
    *used = 0;
    return true;
}

// The lines of a partition, by the delimiter rule of Dask's readers: of the
// next n decoded bytes (the partition's own blocks) those after their first
// newline (all of them when `from_start`), then on past them through the
// first newline at or after their end, or to the end of the data. Own bytes
// without a newline give nothing unless from the start. Decoded straight into
// the result: no copy of the partition is made. Data that end inside the n
// bytes (which the block records promised) raise KavError.
PyObject *reader_read_lines(PyObject *self, PyObject *args) {
    Py_ssize_t want;
    int from_start;
    if (!PyArg_ParseTuple(args, "np", &want, &from_start)) return nullptr;
    if (want < 0) {
        PyErr_SetString(PyExc_ValueError, "read_lines() needs a count of 0 or more");
        return nullptr;
    }
    reader_object *o = as_reader(self);
    if (!reader_enter(o)) return nullptr;
    busy_guard g{o};
    if (!scratch_ready(o)) return nullptr;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, want);
    if (out == nullptr) return nullptr;
    advise_huge_pages(PyBytes_AS_STRING(out), static_cast<size_t>(want));
    size_t n = static_cast<size_t>(want), taken = 0, used = 0;
    bool found = true;
    if (!from_start && !skip_first_line(o, out, n, &taken, &used, &found)) {
        Py_DECREF(out);
        return nullptr;
    }
    if (found) {
        Py_ssize_t got = reader_decode_whole(o, reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out)) + used, n - taken);
        if (got < 0 || taken + static_cast<size_t>(got) < n) {
            Py_DECREF(out);
            return got < 0 ? nullptr : raise_status(KAV_S_TRUNCATED);
        }
        used += static_cast<size_t>(got);
        // On through the first newline at or after the end of the own bytes.
        for (;;) {
            got = reader_decode_whole(o, o->scratch, SKIP_PIECE);
            if (got < 0) {
                Py_DECREF(out);
                return nullptr;
            }
            const void *nl = std::memchr(o->scratch, '\n', static_cast<size_t>(got));
            size_t keep = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - o->scratch) + 1
                                        : static_cast<size_t>(got);
            if (!append_bytes(&out, &used, o->scratch, keep)) return nullptr;
            if (nl != nullptr || got == 0) break;
        }
    }
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(used)) != 0) return nullptr;
    return out;
}

PyObject *reader_prime(PyObject *self, PyObject *) {
    reader_object *o = as_reader(self);
    if (!reader_enter(o)) return nullptr;
    busy_guard g{o};
    uint64_t before = o->members;
    if (reader_decode(o, nullptr, 0, true) < 0) return nullptr;
    return PyBool_FromLong(o->members != before);
}

PyObject *get_header(PyObject *self, void *) {
    reader_object *o = as_reader(self);
    if (!o->have_header) Py_RETURN_NONE;
    return header_new(&o->header);
}
PyObject *get_members(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_reader(self)->members);
}
PyObject *get_done(PyObject *self, void *) {
    return PyBool_FromLong(as_reader(self)->done);
}
PyObject *get_position(PyObject *self, void *) {
    reader_object *o = as_reader(self);
    if (o->r == nullptr) return PyLong_FromLong(0);
    return PyLong_FromUnsignedLongLong(kav_reader_position(o->r));
}

PyMethodDef reader_methods[] = {
    {"set_source", reader_set_source, METH_O,
     PyDoc_STR("set_source(fn): fn(buffer) fills a memoryview with container bytes and returns the count (0 at "
               "the end), as readinto does.")},
    {"reset", reader_reset, METH_NOARGS,
     PyDoc_STR("Back to the start of a container; the source's next bytes are a first member.")},
    {"begin_blocks", reader_begin_blocks, METH_O,
     PyDoc_STR("begin_blocks(header): the source's next bytes are a block record of the member with this header.")},
    {"readinto", reader_readinto, METH_O,
     PyDoc_STR("readinto(buffer) -> int: decoded bytes into buffer until it is full or the container ends.")},
    {"read", reader_read, METH_O, PyDoc_STR("read(n) -> bytes: up to n decoded bytes, fewer only at the end.")},
    {"skip", reader_skip, METH_O, PyDoc_STR("skip(n) -> int: decodes and drops up to n bytes.")},
    {"read_lines", reader_read_lines, METH_VARARGS,
     PyDoc_STR("read_lines(n, from_start) -> bytes: the lines of a partition whose own data are the next n bytes, "
               "by Dask's delimiter rule: after their first newline unless from_start, and on through the first "
               "newline at or after their end.")},
    {"prime", reader_prime, METH_NOARGS,
     PyDoc_STR("prime() -> bool: reads up to the next member's header; False when the container ended first.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"header", get_header, nullptr, PyDoc_STR("header of the member being read, or None"), nullptr},
    {"members", get_members, nullptr, PyDoc_STR("headers read since the last reset"), nullptr},
    {"done", get_done, nullptr, PyDoc_STR("True once the container ended cleanly"), nullptr},
    {"position", get_position, nullptr, PyDoc_STR("container bytes taken by the library"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR("Reader(threads=1, verify=True, chunk=0): decodes a .kav pushed "
                                             "from a source. One thread at a time."))},
    {Py_tp_init, reinterpret_cast<void *>(reader_init)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(reader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(reader_tp_clear)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec reader_spec = {"kav1x._core.Reader", sizeof(reader_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                           reader_slots};
