// The Writer type: a library writer whose output goes to a Python sink in
// pieces of at most OUT_PIECE bytes, each a new bytes object, so that the
// sink may keep what it is given.
#include <cstring>

#include "py_common.h"

namespace {

constexpr size_t OUT_PIECE = size_t{1} << 20;

struct writer_object {
    PyObject_HEAD kav_writer *w;
    uint8_t *out;  // OUT_PIECE bytes
    bool busy;
    bool in_member;
    int failed;  // the library's error, raised again by every later call
};

writer_object *as_writer(PyObject *self) {
    return reinterpret_cast<writer_object *>(self);
}

int writer_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"level", "filter", "checksum", "crc32", "threads", nullptr};
    int level = 0, filter = 0, checksum = KAV_CHECK_DATA, crc32 = 0, threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iiipi", const_cast<char **>(names), &level, &filter, &checksum,
                                     &crc32, &threads))
        return -1;
    writer_object *o = as_writer(self);
    if (o->w != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Writer is already set up");
        return -1;
    }
    o->out = static_cast<uint8_t *>(PyMem_Malloc(OUT_PIECE));
    if (o->out == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    kav_writer_settings s{level, filter, checksum, crc32, threads};
    int st;
    Py_BEGIN_ALLOW_THREADS st = kav_writer_create(&s, &o->w);
    Py_END_ALLOW_THREADS if (st != KAV_S_OK) {
        o->w = nullptr;
        raise_library_status(st);
        return -1;
    }
    return 0;
}

void writer_dealloc(PyObject *self) {
    writer_object *o = as_writer(self);
    PyTypeObject *tp = Py_TYPE(self);
    if (o->w != nullptr) {
        kav_writer *w = o->w;
        o->w = nullptr;
        Py_BEGIN_ALLOW_THREADS kav_writer_free(w);
        Py_END_ALLOW_THREADS
    }
    PyMem_Free(o->out);
    tp->tp_free(self);
    Py_DECREF(tp);
}

bool writer_enter(writer_object *o) {
    if (o->w == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Writer is not set up");
        return false;
    }
    if (o->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the writer is in use by another thread");
        return false;
    }
    if (o->failed != 0) {
        raise_library_status(o->failed);
        return false;
    }
    o->busy = true;
    return true;
}

struct busy_guard {
    writer_object *o;
    ~busy_guard() { o->busy = false; }
};

// Gives out[0, n) to the sink as a bytes object: false with an error set.
bool writer_emit(writer_object *o, PyObject *sink, size_t n) {
    if (n == 0) return true;
    PyObject *piece = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(o->out), static_cast<Py_ssize_t>(n));
    if (piece == nullptr) return false;
    PyObject *res = PyObject_CallOneArg(sink, piece);
    Py_DECREF(piece);
    if (res == nullptr) return false;
    Py_DECREF(res);
    return true;
}

// Runs kav_write over `in` (end 0) or to the member's end (end 1), giving the
// output to the sink. The member's bytes stay in order even when the sink
// fails: a failed sink leaves the writer failed, as a broken output would.
PyObject *writer_run(writer_object *o, PyObject *sink, kav_in *in, int end) {
    for (;;) {
        kav_out ko{o->out, OUT_PIECE, 0};
        int st;
        Py_BEGIN_ALLOW_THREADS st = kav_write(o->w, &ko, in, end);
        Py_END_ALLOW_THREADS if (st < 0) {
            o->failed = st;
            if (!writer_emit(o, sink, ko.pos)) return nullptr;
            return raise_library_status(st);
        }
        if (!writer_emit(o, sink, ko.pos)) {
            o->failed = KAV_S_BAD_ARGUMENT;
            return nullptr;
        }
        if (st == KAV_S_MEMBER_END) {
            o->in_member = false;
            Py_RETURN_NONE;
        }
        // KAV_S_OK: call again with room when the output filled, else the input is used up.
        if (ko.pos < ko.size && (in == nullptr || in->pos == in->size) && end == 0) Py_RETURN_NONE;
    }
}

PyObject *writer_begin(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"name", "mode", "mtime", "flags", nullptr};
    PyObject *name = Py_None;
    unsigned int mode = 0, flags = 0;
    long long mtime = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OILI", const_cast<char **>(names), &name, &mode, &mtime, &flags))
        return nullptr;
    writer_object *o = as_writer(self);
    if (!writer_enter(o)) return nullptr;
    busy_guard g{o};
    const char *text = nullptr;
    if (name != Py_None) {
        if (!PyBytes_Check(name)) {
            PyErr_SetString(PyExc_TypeError, "the name must be bytes or None");
            return nullptr;
        }
        text = PyBytes_AS_STRING(name);
        if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(name))) {
            PyErr_SetString(PyExc_ValueError, "the name holds a zero byte");
            return nullptr;
        }
    }
    kav_member_info m{text, mode, mtime, flags};
    int st = kav_writer_begin(o->w, &m);
    if (st != KAV_S_OK) return raise_library_status(st);
    o->in_member = true;
    Py_RETURN_NONE;
}

PyObject *writer_write(PyObject *self, PyObject *args) {
    PyObject *data, *sink;
    if (!PyArg_ParseTuple(args, "OO", &data, &sink)) return nullptr;
    writer_object *o = as_writer(self);
    borrowed_buffer b;
    if (!borrow_buffer(data, &b, false) || !writer_enter(o)) return nullptr;
    busy_guard g{o};
    if (!o->in_member) {
        PyErr_SetString(PyExc_ValueError, "no member begun");
        return nullptr;
    }
    kav_in in{b.data(), b.size(), 0};
    return writer_run(o, sink, &in, 0);
}

PyObject *writer_end(PyObject *self, PyObject *sink) {
    writer_object *o = as_writer(self);
    if (!writer_enter(o)) return nullptr;
    busy_guard g{o};
    if (!o->in_member) {
        PyErr_SetString(PyExc_ValueError, "no member begun");
        return nullptr;
    }
    kav_in in{nullptr, 0, 0};
    return writer_run(o, sink, &in, 1);
}

PyObject *writer_reset(PyObject *self, PyObject *) {
    writer_object *o = as_writer(self);
    if (o->w == nullptr || o->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the writer cannot be reset now");
        return nullptr;
    }
    kav_writer_reset(o->w);
    o->in_member = false;
    o->failed = 0;
    Py_RETURN_NONE;
}

PyObject *get_header(PyObject *self, void *) {
    writer_object *o = as_writer(self);
    const kav_header *h = o->w != nullptr ? kav_writer_header(o->w) : nullptr;
    if (h == nullptr) Py_RETURN_NONE;
    return header_new(h);
}

PyMethodDef writer_methods[] = {
    {"begin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_begin)), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("begin(name=None, mode=0, mtime=0, flags=0): begins a member; name is bytes.")},
    {"write", writer_write, METH_VARARGS,
     PyDoc_STR("write(data, sink): codes data; sink(bytes) is called with each piece of output.")},
    {"end", writer_end, METH_O, PyDoc_STR("end(sink): ends the member, giving the rest of it to sink.")},
    {"reset", writer_reset, METH_NOARGS, PyDoc_STR("Drops the member in progress.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef writer_getset[] = {
    {"header", get_header, nullptr, PyDoc_STR("header of the member begun last"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot writer_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR("Writer(level=0, filter=0, checksum=1, crc32=False, threads=1): "
                                             "makes members. One thread at a time."))},
    {Py_tp_init, reinterpret_cast<void *>(writer_init)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(writer_dealloc)},
    {Py_tp_methods, writer_methods},
    {Py_tp_getset, writer_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec writer_spec = {"kav1x._core.Writer", sizeof(writer_object), 0, Py_TPFLAGS_DEFAULT, writer_slots};
