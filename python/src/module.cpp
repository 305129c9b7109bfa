// kav1x._core: the one-shot calls of the container and stream libraries, the
// error type and the module's set-up. The GIL is released around every call
// into the library; input buffers stay borrowed (and so unmoved) meanwhile.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "kav1x.h"
#include "py_common.h"

PyObject *kav_error_type = nullptr;
PyTypeObject *header_type = nullptr;

bool borrow_buffer(PyObject *obj, borrowed_buffer *b, bool writable) {
    if (PyObject_GetBuffer(obj, &b->view, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0) return false;
    b->held = true;
    return true;
}

void advise_huge_pages(void *p, size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr size_t PAGE = 4096, LARGE = size_t{4} << 20;
    if (n < LARGE) return;
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(PAGE - 1);
    if (e > a) madvise(reinterpret_cast<void *>(a), e - a, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

PyObject *raise_status(int status) {
    PyObject *exc = PyObject_CallFunction(kav_error_type, "s", kav_status_message(status));
    if (exc == nullptr) return nullptr;
    PyObject *code = PyLong_FromLong(status);
    if (code == nullptr || PyObject_SetAttrString(exc, "status", code) != 0) {
        Py_XDECREF(code);
        Py_DECREF(exc);
        return nullptr;
    }
    Py_DECREF(code);
    PyErr_SetObject(kav_error_type, exc);
    Py_DECREF(exc);
    return nullptr;
}

PyObject *raise_read_failed(int err) {
    PyObject *exc = PyObject_CallFunction(kav_error_type, "is", err, std::strerror(err));
    if (exc == nullptr) return nullptr;
    PyObject *code = PyLong_FromLong(KAV_S_READ_FAILED);
    if (code != nullptr) PyObject_SetAttrString(exc, "status", code);
    Py_XDECREF(code);
    PyErr_SetObject(kav_error_type, exc);
    Py_DECREF(exc);
    return nullptr;
}

PyObject *raise_library_status(int status) {
    if (status == KAV_S_BAD_ARGUMENT) {
        PyErr_SetString(PyExc_ValueError, kav_status_message(status));
        return nullptr;
    }
    if (status == KAV_S_NO_MEMORY) return PyErr_NoMemory();
    return raise_status(status);
}

namespace {

// Decodes a whole container through a streaming reader into a growing
// buffer: the way to the first fault in file order when the block records
// alone cannot size the output.
PyObject *decode_streaming(const uint8_t *src, size_t len) {
    kav_reader_settings s{KAV_READ_DECODE, 1, 0, 1};
    kav_reader *r = nullptr;
    int st = kav_reader_create(&s, &r);
    if (st != KAV_S_OK) return raise_library_status(st);
    uint8_t *out = nullptr;
    size_t cap = 0, used = 0;
    kav_in in{src, len, 0};
    bool ok = true, no_memory = false;
    int idle = 0;
    Py_BEGIN_ALLOW_THREADS for (;;) {
        if (cap - used < KAV_BLOCK_SIZE) {
            size_t grown = cap + (cap / 2 > 4 * KAV_BLOCK_SIZE ? cap / 2 : 4 * KAV_BLOCK_SIZE);
            void *p = PyMem_RawRealloc(out, grown);
            if (p == nullptr) {
                ok = false;
                no_memory = true;
                break;
            }
            out = static_cast<uint8_t *>(p);
            cap = grown;
        }
        kav_out ko{out + used, cap - used, 0};
        size_t in_before = in.pos;
        st = kav_read(r, &ko, &in, 1);
        used += ko.pos;
        if (st == KAV_S_END || st == KAV_S_END_TRAILING_ZEROS) break;
        if (st != KAV_S_OK || ko.pos != 0 || in.pos != in_before) {
            idle = 0;
        } else if (++idle > 1) {
            // All the input was given and there is room: a reader that stands still is broken.
            st = KAV_S_BAD_ARGUMENT;
            ok = false;
            break;
        }
        if (st < 0 || st == KAV_S_END_TRAILING_GARBAGE) {
            ok = false;
            break;
        }
    }
    kav_reader_free(r);
    Py_END_ALLOW_THREADS PyObject *result = nullptr;
    if (no_memory)
        result = PyErr_NoMemory();
    else if (!ok)
        result = raise_library_status(st);
    else
        result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), static_cast<Py_ssize_t>(used));
    PyMem_RawFree(out);
    return result;
}

PyObject *py_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"data", "level", "filter", "checksum", "crc32", "threads",
                                  "name", "mode",  "mtime",  "flags",    nullptr};
    PyObject *data, *name = Py_None;
    int level = 0, filter = 0, checksum = KAV_CHECK_DATA, crc32 = 0, threads = 1;
    unsigned int mode = 0, flags = 0;
    long long mtime = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iiipiOILI", const_cast<char **>(names), &data, &level, &filter,
                                     &checksum, &crc32, &threads, &name, &mode, &mtime, &flags))
        return nullptr;
    borrowed_buffer in;
    if (!borrow_buffer(data, &in, false)) return nullptr;
    const char *text = nullptr;
    size_t name_len = 0;
    if (name != Py_None) {
        if (!PyBytes_Check(name)) {
            PyErr_SetString(PyExc_TypeError, "the name must be bytes or None");
            return nullptr;
        }
        text = PyBytes_AS_STRING(name);
        name_len = static_cast<size_t>(PyBytes_GET_SIZE(name));
        if (std::strlen(text) != name_len) {
            PyErr_SetString(PyExc_ValueError, "the name holds a zero byte");
            return nullptr;
        }
    }
    uint64_t bound = kav_compress_bound(in.size(), name_len);
    if (bound > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (out == nullptr) return nullptr;
    kav_writer_settings s{level, filter, checksum, crc32, threads};
    kav_member_info m{text, mode, mtime, flags};
    size_t written = 0;
    int st;
    advise_huge_pages(PyBytes_AS_STRING(out), bound);
    Py_BEGIN_ALLOW_THREADS st = kav_compress(&s, &m, in.data(), in.size(), PyBytes_AS_STRING(out), bound, &written);
    Py_END_ALLOW_THREADS if (st != KAV_S_OK) {
        Py_DECREF(out);
        return raise_library_status(st);
    }
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(written)) != 0) return nullptr;
    return out;
}

PyObject *py_decompress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"data", "threads", nullptr};
    PyObject *data;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i", const_cast<char **>(names), &data, &threads)) return nullptr;
    if (threads < 1) {
        PyErr_SetString(PyExc_ValueError, "threads must be 1 or more");
        return nullptr;
    }
    borrowed_buffer in;
    if (!borrow_buffer(data, &in, false)) return nullptr;
    uint64_t size = 0;
    // The walk reads only the block records, a tiny fraction of the input: the
    // GIL is let go only for the decoding.
    int st = kav_decoded_size(in.data(), in.size(), &size);
    if (st != KAV_S_OK || size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        return decode_streaming(in.data(), in.size());
    }
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (out == nullptr) {
        // Sizes claimed by damaged records may be beyond memory: the stream shows the fault.
        PyErr_Clear();
        return decode_streaming(in.data(), in.size());
    }
    size_t written = 0;
    advise_huge_pages(PyBytes_AS_STRING(out), size);
    Py_BEGIN_ALLOW_THREADS st = kav_decompress(in.data(), in.size(), PyBytes_AS_STRING(out), size, &written, threads);
    Py_END_ALLOW_THREADS if (st != KAV_S_END && st != KAV_S_END_TRAILING_ZEROS) {
        Py_DECREF(out);
        return raise_library_status(st);
    }
    if (written != size) {
        Py_DECREF(out);
        return raise_status(KAV_S_CORRUPTED);
    }
    return out;
}

PyObject *py_block_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"data", "level", nullptr};
    PyObject *data;
    int level = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i", const_cast<char **>(names), &data, &level)) return nullptr;
    if (level < 0 || level > 9) {
        PyErr_SetString(PyExc_ValueError, "level must be 0 to 9");
        return nullptr;
    }
    borrowed_buffer in;
    if (!borrow_buffer(data, &in, false)) return nullptr;
    uint64_t n = in.size();
    uint64_t bound = n + n / 16 + 64 + 3;
    if (bound > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "a stream holds less than 4 GiB");
        return nullptr;
    }
    uint32_t wsize = level == 1 ? KAV1X_1_15_MEM_COMPRESS : level >= 7 ? KAV1X_999_MEM_COMPRESS : KAV1X_1_MEM_COMPRESS;
    // Zeroed work memory: the stream then depends on the input alone.
    void *wrk = PyMem_Calloc(1, wsize);
    if (wrk == nullptr) return PyErr_NoMemory();
    uint8_t *scratch = nullptr;
    if (level >= 7 && n > 0) {
        scratch = static_cast<uint8_t *>(PyMem_Malloc(n));
        if (scratch == nullptr) {
            PyMem_Free(wrk);
            return PyErr_NoMemory();
        }
    }
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (out == nullptr) {
        PyMem_Free(wrk);
        PyMem_Free(scratch);
        return nullptr;
    }
    uint8_t *dst = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out));
    const uint8_t *src = in.data();
    uint32_t len = static_cast<uint32_t>(n), c = 0;
    int r, status = KAV_S_OK;
    Py_BEGIN_ALLOW_THREADS if (level == 1) r = kav1x_1_15_compress(src, len, dst, &c, wrk);
    else if (level < 7) r = kav1x_1_compress(src, len, dst, &c, wrk);
    else {
        r = kav1x_999_compress_level(src, len, dst, &c, wrk, nullptr, 0, nullptr, level);
        if (r == KAV_E_OK && scratch != nullptr) {
            uint32_t m = len;
            if (kav1x_optimize(dst, c, scratch, &m, nullptr) != KAV_E_OK || m != len) status = KAV_S_OPTIMIZE_FAILED;
        }
    }
    Py_END_ALLOW_THREADS PyMem_Free(wrk);
    PyMem_Free(scratch);
    if (r != KAV_E_OK) status = KAV_S_COMPRESS_FAILED;
    if (status != KAV_S_OK) {
        Py_DECREF(out);
        return raise_status(status);
    }
    if (_PyBytes_Resize(&out, c) != 0) return nullptr;
    return out;
}

PyObject *py_block_decompress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"data", "capacity", nullptr};
    PyObject *data;
    Py_ssize_t capacity;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On", const_cast<char **>(names), &data, &capacity)) return nullptr;
    if (capacity < 0 || static_cast<uint64_t>(capacity) > UINT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "the size must be 0 to 4 GiB - 1");
        return nullptr;
    }
    borrowed_buffer in;
    if (!borrow_buffer(data, &in, false)) return nullptr;
    if (in.size() > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "a stream holds less than 4 GiB");
        return nullptr;
    }
    PyObject *out = PyBytes_FromStringAndSize(nullptr, capacity);
    if (out == nullptr) return nullptr;
    uint32_t n = static_cast<uint32_t>(capacity);
    int r;
    Py_BEGIN_ALLOW_THREADS r = kav1x_decompress_safe_scratch(
        in.data(), static_cast<uint32_t>(in.size()), reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out)), &n, nullptr);
    Py_END_ALLOW_THREADS if (r != KAV_E_OK) {
        Py_DECREF(out);
        raise_status(KAV_S_DATA_VIOLATION);
        // The decoder's own code tells what broke: kept beside the program's message.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value != nullptr) {
            PyObject *code = PyLong_FromLong(r);
            if (code != nullptr) PyObject_SetAttrString(value, "code", code);
            Py_XDECREF(code);
        }
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    if (_PyBytes_Resize(&out, n) != 0) return nullptr;
    return out;
}

PyObject *py_status_message(PyObject *, PyObject *arg) {
    long status = PyLong_AsLong(arg);
    if (status == -1 && PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(kav_status_message(static_cast<int>(status)));
}

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress)), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("compress(data, level=0, filter=0, checksum=1, crc32=False, threads=1, name=None, mode=0, mtime=0, "
               "flags=0) -> bytes: one member.")},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decompress)),
     METH_VARARGS | METH_KEYWORDS, PyDoc_STR("decompress(data, threads=1) -> bytes: the data of every member.")},
    {"block_compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_block_compress)),
     METH_VARARGS | METH_KEYWORDS, PyDoc_STR("block_compress(data, level=0) -> bytes: one KAV1X stream.")},
    {"block_decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_block_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("block_decompress(data, capacity) -> bytes: one KAV1X stream of at most capacity bytes.")},
    {"status_message", py_status_message, METH_O, PyDoc_STR("status_message(status) -> str: the program's text.")},
    {"walk", walk_function, METH_O,
     PyDoc_STR("walk(source) -> list: the walk's entries (kind, member, offset, data_offset, plain_offset, "
               "plain_len, packed_len, sums, header) from a buffer, a descriptor or read_at(offset, n).")},
    {nullptr, nullptr, 0, nullptr},
};

struct named_int {
    const char *name;
    long value;
};

constexpr named_int CONSTANTS[] = {
    {"BLOCK_SIZE", KAV_BLOCK_SIZE},
    {"MAX_PACKED_BLOCK", KAV_MAX_PACKED_BLOCK},
    {"NAME_MAX", KAV_NAME_MAX},
    {"CHECK_NONE", KAV_CHECK_NONE},
    {"CHECK_DATA", KAV_CHECK_DATA},
    {"CHECK_PACKED", KAV_CHECK_PACKED},
    {"F_SRC_STDIN", KAV_F_SRC_STDIN},
    {"F_DST_STDOUT", KAV_F_DST_STDOUT},
    {"F_PARTS", KAV_F_PARTS},
    {"F_NAME_PATH", KAV_F_NAME_PATH},
    {"S_OK", KAV_S_OK},
    {"S_SIGNATURE", KAV_S_SIGNATURE},
    {"S_HEADER", KAV_S_HEADER},
    {"S_MEMBER_END", KAV_S_MEMBER_END},
    {"S_END", KAV_S_END},
    {"S_END_TRAILING_ZEROS", KAV_S_END_TRAILING_ZEROS},
    {"S_END_TRAILING_GARBAGE", KAV_S_END_TRAILING_GARBAGE},
    {"S_BLOCK", KAV_S_BLOCK},
    {"S_NOT_KAV", KAV_S_NOT_KAV},
    {"S_CORRUPTED", KAV_S_CORRUPTED},
    {"S_CHECKSUM", KAV_S_CHECKSUM},
    {"S_PACKED_CHECKSUM", KAV_S_PACKED_CHECKSUM},
    {"S_DATA_VIOLATION", KAV_S_DATA_VIOLATION},
    {"S_TRUNCATED", KAV_S_TRUNCATED},
    {"S_READ_FAILED", KAV_S_READ_FAILED},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kav1x._core",
    PyDoc_STR("The KAV1X container and stream libraries for Python."),
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool add_type(PyObject *m, PyType_Spec *type_def, PyTypeObject **out) {
    PyObject *t = PyType_FromModuleAndSpec(m, type_def, nullptr);
    if (t == nullptr) return false;
    std::string_view full = type_def->name;
    const char *shortname = type_def->name + full.rfind('.') + 1;
    if (PyModule_AddObjectRef(m, shortname, t) != 0) {
        Py_DECREF(t);
        return false;
    }
    if (out != nullptr) *out = reinterpret_cast<PyTypeObject *>(t);  // the module keeps it
    Py_DECREF(t);
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    PyObject *m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    kav_error_type = PyErr_NewExceptionWithDoc(
        "kav1x.KavError",
        "A damaged, cut or foreign container or stream; str() is the program's message for the fault and "
        "`status` the library's status.",
        PyExc_OSError, nullptr);
    if (kav_error_type == nullptr || PyModule_AddObjectRef(m, "KavError", kav_error_type) != 0 ||
        !add_type(m, &header_spec, &header_type) || !add_type(m, &reader_spec, nullptr) ||
        !add_type(m, &writer_spec, nullptr)) {
        Py_DECREF(m);
        return nullptr;
    }
    for (const named_int &c : CONSTANTS) {
        if (PyModule_AddIntConstant(m, c.name, c.value) != 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    if (PyModule_AddStringConstant(m, "LIBRARY_VERSION", kav_version_string()) != 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
