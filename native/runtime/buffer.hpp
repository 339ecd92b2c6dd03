// Raw access to the memory of a numpy array or any object with the buffer
// protocol, for native loops without the GIL.
// Only a buffer whose items are exactly T, in the machine's byte order and at
// an address aligned for T, is accepted; anything else raises.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/runtime.hpp"

namespace rt {

namespace detail {
template <class T>
struct buffer_format;
template <>
struct buffer_format<double> {
    static constexpr char code = 'd';
    static constexpr const char* name = "float64";
};
template <>
struct buffer_format<std::uint8_t> {
    static constexpr char code = 'B';
    static constexpr const char* name = "uint8";
};

// True for a struct-module format of one item of type `code` in native byte
// order: "d", "@d", "=d", or "<d" / ">d" when that is the machine's order.
inline bool native_format(const char* format, char code) {
    if (format == nullptr) return code == 'B';
    char order = format[0];
    if (order == '@' || order == '=' || order == (PY_BIG_ENDIAN ? '>' : '<') ||
        (order == '!' && PY_BIG_ENDIAN)) {
        ++format;
    }
    return format[0] == code && format[1] == '\0';
}
}  // namespace detail

// An object's memory as the buffer protocol exports it for `flags` (PyBUF_*),
// released when the view goes.
class BufferView {
public:
    BufferView(const py::handle& obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) < 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }
    // The memory as items of T; the caller asked for a buffer of them.
    template <class T>
    T* data() const { return static_cast<T*>(view_.buf); }

private:
    Py_buffer view_{};
};

template <class T>
class Buffer {
public:
    Buffer(const py::handle& obj, bool writable = false)
        : view_(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) {
        using format = detail::buffer_format<T>;
        if (view_->itemsize != static_cast<Py_ssize_t>(sizeof(T)) || view_->ndim > 1 ||
            !detail::native_format(view_->format, format::code)) {
            raise(PyExc_TypeError, std::string("expected a one-dimensional buffer of native ") +
                                       format::name + " items");
        }
        if (view_->len > 0 && reinterpret_cast<std::uintptr_t>(view_->buf) % alignof(T) != 0) {
            raise(PyExc_ValueError, std::string("the buffer of ") + format::name +
                                        " items is not aligned");
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() const { return static_cast<T*>(view_->buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_->len / view_->itemsize); }

private:
    BufferView view_;
};

}  // namespace rt
