// walk(): the members and block records of a container without decoding it,
// from a buffer, a descriptor (pread) or a Python read_at(offset, n) callable.
#include <cerrno>
#include <climits>
#include <cstring>

#include "py_common.h"

namespace {

// The callable and the first exception it raised, kept to be raised again
// once the walk has stopped.
struct callback_state {
    PyObject *read_at;
    PyObject *type, *value, *tb;
};

int64_t call_read_at(void *user, uint64_t offset, void *buf, size_t len) {
    callback_state *cs = static_cast<callback_state *>(user);
    PyGILState_STATE g = PyGILState_Ensure();
    int64_t result = -1;
    PyObject *res = PyObject_CallFunction(cs->read_at, "KK", static_cast<unsigned long long>(offset),
                                          static_cast<unsigned long long>(len));
    if (res != nullptr) {
        borrowed_buffer b;
        if (borrow_buffer(res, &b, false)) {
            if (b.size() <= len) {
                std::memcpy(buf, b.data(), b.size());
                result = static_cast<int64_t>(b.size());
            } else {
                PyErr_Format(PyExc_ValueError, "read_at(%llu, %zu) returned %zu bytes",
                             static_cast<unsigned long long>(offset), len, b.size());
            }
        }
        Py_DECREF(res);
    }
    if (result < 0) {
        if (cs->type == nullptr)
            PyErr_Fetch(&cs->type, &cs->value, &cs->tb);
        else
            PyErr_Clear();
        errno = EIO;
    }
    PyGILState_Release(g);
    return result;
}

PyObject *entry_tuple(const kav_walk_entry &e, PyObject *header) {
    return Py_BuildValue("(iKKKKIIIO)", static_cast<int>(e.kind), static_cast<unsigned long long>(e.member),
                         static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.data_offset),
                         static_cast<unsigned long long>(e.plain_offset), static_cast<unsigned int>(e.plain_len),
                         static_cast<unsigned int>(e.packed_len), static_cast<unsigned int>(e.sums), header);
}

}  // namespace

PyObject *walk_function(PyObject *, PyObject *source) {
    borrowed_buffer b;
    callback_state cs{nullptr, nullptr, nullptr, nullptr};
    kav_walker *w = nullptr;
    int st;
    if (PyLong_Check(source)) {
        long fd = PyLong_AsLong(source);
        if (fd == -1 && PyErr_Occurred()) return nullptr;
        if (fd < 0 || fd > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "not a descriptor");
            return nullptr;
        }
        st = kav_walker_create_fd(static_cast<int>(fd), &w);
    } else if (PyCallable_Check(source)) {
        cs.read_at = source;
        st = kav_walker_create(call_read_at, &cs, &w);
    } else {
        if (!borrow_buffer(source, &b, false)) return nullptr;
        st = kav_walker_create_buffer(b.data(), b.size(), &w);
    }
    if (st != KAV_S_OK) return raise_library_status(st);

    PyObject *list = PyList_New(0);
    bool ok = list != nullptr;
    while (ok) {
        kav_walk_entry e;
        Py_BEGIN_ALLOW_THREADS st = kav_walk_next(w, &e);
        Py_END_ALLOW_THREADS if (st != KAV_S_OK) {
            ok = false;
            if (st == KAV_S_END) {
                ok = true;
                break;
            }
            if (cs.type != nullptr) {
                // The callable's own exception says more than the failed read.
                PyErr_Restore(cs.type, cs.value, cs.tb);
                cs.type = cs.value = cs.tb = nullptr;
            } else if (st == KAV_S_READ_FAILED) {
                raise_read_failed(kav_walker_errno(w));
            } else {
                raise_status(st);
            }
            break;
        }
        PyObject *header = Py_None;
        Py_INCREF(header);
        if (e.kind == KAV_S_HEADER && e.header != nullptr) {
            Py_DECREF(header);
            header = header_new(e.header);
            if (header == nullptr) {
                ok = false;
                break;
            }
        }
        PyObject *t = entry_tuple(e, header);
        Py_DECREF(header);
        if (t == nullptr || PyList_Append(list, t) != 0) ok = false;
        Py_XDECREF(t);
        if (e.kind == KAV_S_END || e.kind == KAV_S_END_TRAILING_ZEROS || e.kind == KAV_S_END_TRAILING_GARBAGE) break;
    }
    Py_BEGIN_ALLOW_THREADS kav_walker_free(w);
    Py_END_ALLOW_THREADS Py_XDECREF(cs.type);
    Py_XDECREF(cs.value);
    Py_XDECREF(cs.tb);
    if (!ok) {
        Py_XDECREF(list);
        return nullptr;
    }
    return list;
}
