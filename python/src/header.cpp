// The Header type: one member's header as the library read or wrote it. It
// is plain data, so its bytes travel (pickled) to the worker that reads a
// range of the member's blocks.
#include <cstring>

#include "py_common.h"

namespace {

struct header_object {
    PyObject_HEAD kav_header h;
};

header_object *as_header(PyObject *self) {
    return reinterpret_cast<header_object *>(self);
}

PyObject *get_u32(PyObject *self, void *closure) {
    // The closure is the field's offset inside kav_header.
    size_t at = reinterpret_cast<size_t>(closure);
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(&as_header(self)->h) + at, sizeof v);
    return PyLong_FromUnsignedLong(v);
}

PyObject *get_mtime(PyObject *self, void *) {
    return PyLong_FromLongLong(as_header(self)->h.mtime);
}
PyObject *get_header_size(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_header(self)->h.header_size);
}
PyObject *get_name(PyObject *self, void *) {
    const kav_header &h = as_header(self)->h;
    return PyBytes_FromStringAndSize(h.name, static_cast<Py_ssize_t>(strnlen(h.name, sizeof h.name)));
}
PyObject *get_method_text(PyObject *self, void *) {
    const kav_header &h = as_header(self)->h;
    return PyUnicode_DecodeASCII(h.method_text, static_cast<Py_ssize_t>(strnlen(h.method_text, sizeof h.method_text)),
                                 "replace");
}
PyObject *get_raw(PyObject *self, void *) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(&as_header(self)->h), sizeof(kav_header));
}

#define KAV_U32_FIELD(f, doc) \
    { #f, get_u32, nullptr, PyDoc_STR(doc), reinterpret_cast < void *>(offsetof(kav_header, f)) }

PyGetSetDef header_getset[] = {
    KAV_U32_FIELD(writer_version, "version of the writer that made the member"),
    KAV_U32_FIELD(library_version, "library version of that writer"),
    KAV_U32_FIELD(needed_version, "reader version the member needs"),
    KAV_U32_FIELD(method, "method number: 1 KAV1X-1, 2 KAV1X-1(15), 3 KAV1X-999"),
    KAV_U32_FIELD(level, "level 1..9"),
    KAV_U32_FIELD(flags, "the header's flag word"),
    KAV_U32_FIELD(filter, "delta distance, 0 for none"),
    KAV_U32_FIELD(mode, "stored mode word, 0 when none"),
    KAV_U32_FIELD(notes, "what the reader noticed and passed over"),
    {"mtime", get_mtime, nullptr, PyDoc_STR("stored time in seconds since 1970, 0 when none"), nullptr},
    {"header_size", get_header_size, nullptr, PyDoc_STR("bytes of signature and header in the file"), nullptr},
    {"name", get_name, nullptr, PyDoc_STR("stored name as cleaned by the reader (bytes, empty when none)"), nullptr},
    {"method_text", get_method_text, nullptr, PyDoc_STR("the method as the program names it"), nullptr},
    {"raw", get_raw, nullptr, PyDoc_STR("the header record's bytes, for Header.from_raw in this build"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KAV_U32_FIELD

PyObject *header_from_raw(PyObject *, PyObject *arg) {
    borrowed_buffer b;
    if (!borrow_buffer(arg, &b, false)) return nullptr;
    if (b.size() != sizeof(kav_header)) {
        PyErr_SetString(PyExc_ValueError, "not a header record of this build");
        return nullptr;
    }
    kav_header h;
    std::memcpy(&h, b.data(), sizeof h);
    // The strings are read as zero-terminated: keep them so whatever the bytes held.
    h.name[KAV_NAME_MAX] = '\0';
    h.method_text[sizeof h.method_text - 1] = '\0';
    return header_new(&h);
}

PyObject *header_reduce(PyObject *self, PyObject *) {
    PyObject *from_raw = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(self)), "from_raw");
    if (from_raw == nullptr) return nullptr;
    PyObject *raw = get_raw(self, nullptr);
    if (raw == nullptr) {
        Py_DECREF(from_raw);
        return nullptr;
    }
    return Py_BuildValue("(N(N))", from_raw, raw);
}

PyObject *header_repr(PyObject *self) {
    PyObject *name = get_name(self, nullptr);
    if (name == nullptr) return nullptr;
    const kav_header &h = as_header(self)->h;
    PyObject *text = PyUnicode_FromFormat("<kav1x Header %s level %u filter %u name %R>", h.method_text,
                                          static_cast<unsigned>(h.level), static_cast<unsigned>(h.filter), name);
    Py_DECREF(name);
    return text;
}

PyObject *header_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, header_type)) Py_RETURN_NOTIMPLEMENTED;
    bool same = std::memcmp(&as_header(a)->h, &as_header(b)->h, sizeof(kav_header)) == 0;
    return PyBool_FromLong((op == Py_EQ) == same);
}

PyMethodDef header_methods[] = {
    {"from_raw", header_from_raw, METH_O | METH_STATIC, PyDoc_STR("Header from the bytes of Header.raw.")},
    {"__reduce__", header_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot header_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR("A member's header as read or written (read-only)."))},
    {Py_tp_getset, header_getset},
    {Py_tp_methods, header_methods},
    {Py_tp_repr, reinterpret_cast<void *>(header_repr)},
    {Py_tp_richcompare, reinterpret_cast<void *>(header_richcompare)},
    {0, nullptr},
};

}  // namespace

PyType_Spec header_spec = {"kav1x._core.Header", sizeof(header_object), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, header_slots};

PyObject *header_new(const kav_header *h) {
    PyObject *obj = PyType_GenericAlloc(header_type, 0);
    if (obj == nullptr) return nullptr;
    std::memcpy(&as_header(obj)->h, h, sizeof(kav_header));
    return obj;
}

const kav_header *header_get(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, header_type)) {
        PyErr_SetString(PyExc_TypeError, "a kav1x Header is needed");
        return nullptr;
    }
    return &as_header(obj)->h;
}
