// Raw access to a C-contiguous one-dimensional numeric buffer (a numpy array
// or any object with the buffer protocol), for native loops without the GIL.
#pragma once

#include <cstring>
#include <string>

#include "runtime/runtime.hpp"

namespace rt {

template <class T>
class Buffer {
public:
    Buffer(const py::handle& obj, bool writable = false) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) < 0) throw py::error_already_set();
        if (view_.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || view_.ndim > 1) {
            PyBuffer_Release(&view_);
            raise(PyExc_TypeError, "expected a one-dimensional buffer of " +
                                       std::to_string(sizeof(T)) + "-byte items");
        }
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() const { return static_cast<T*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }

private:
    Py_buffer view_{};
};

}  // namespace rt
