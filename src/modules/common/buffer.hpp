// Reading arrays in place through the buffer protocol: the element type, the element count and
// the byte stride of a one-dimensional buffer, handed to the numeric core as a StridedView without
// any copy or conversion.  Strided and reversed numpy views are read as they are.
//
//   ArrayBuffer buf(obj);                       // TypeError when obj offers no buffer
//   if (buf.ndim() != 1) ...
//   visit_elements(buf, [&](auto view) { ... }); // view: StridedView<double>, <float>, <int64_t> ...
#pragma once

#include "common/pyclass.hpp"
#include "core/strided.hpp"

#include <cstdint>
#include <string>

namespace zorbel {

enum class Elem { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64, boolean, other };

inline const char* elem_name(Elem e) {
    switch (e) {
        case Elem::f64: return "float64";
        case Elem::f32: return "float32";
        case Elem::i8: return "int8";
        case Elem::i16: return "int16";
        case Elem::i32: return "int32";
        case Elem::i64: return "int64";
        case Elem::u8: return "uint8";
        case Elem::u16: return "uint16";
        case Elem::u32: return "uint32";
        case Elem::u64: return "uint64";
        case Elem::boolean: return "bool";
        default: return "unsupported";
    }
}

class ArrayBuffer {
public:
    // Takes a read-only strided view of obj's buffer; TypeError (Python's) when obj has none.
    explicit ArrayBuffer(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
        held_ = true;
        elem_ = classify(view_.format, view_.itemsize);
    }
    // Non-throwing form: false (and no Python error) when obj offers no strided buffer.
    static bool offered_by(py::handle obj) { return PyObject_CheckBuffer(obj.ptr()) == 1; }

    ArrayBuffer(const ArrayBuffer&) = delete;
    ArrayBuffer& operator=(const ArrayBuffer&) = delete;
    ~ArrayBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    int ndim() const { return view_.ndim; }
    // Element count of a one-dimensional buffer.
    std::int64_t size() const { return view_.ndim == 1 ? static_cast<std::int64_t>(view_.shape[0]) : 0; }
    Elem elem() const { return elem_; }
    const char* format() const { return view_.format ? view_.format : "B"; }

    template <class T>
    StridedView<T> view() const {
        const std::int64_t stride = view_.strides ? static_cast<std::int64_t>(view_.strides[0])
                                                  : static_cast<std::int64_t>(view_.itemsize);
        return StridedView<T>(view_.buf, size(), stride);
    }

private:
    // Native byte order only: a byte-swapped buffer is "other" (it would need a conversion).
    static Elem classify(const char* fmt, Py_ssize_t itemsize) {
        if (!fmt) return itemsize == 1 ? Elem::u8 : Elem::other;
        char c = fmt[0];
        if (c == '@' || c == '=' || c == '<' || c == '>' || c == '!') {
            const bool little = c == '<';
            const bool big = c == '>' || c == '!';
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            if (little) return Elem::other;
            (void)big;
#else
            if (big) return Elem::other;
            (void)little;
#endif
            c = fmt[1];
            if (c == '\0' || fmt[2] != '\0') return Elem::other;
        } else if (c == '\0' || fmt[1] != '\0') {
            return Elem::other;
        }
        const bool signed_int = c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q' || c == 'n';
        const bool unsigned_int = c == 'B' || c == 'H' || c == 'I' || c == 'L' || c == 'Q' || c == 'N';
        if (c == 'd' && itemsize == 8) return Elem::f64;
        if (c == 'f' && itemsize == 4) return Elem::f32;
        if (c == '?' && itemsize == 1) return Elem::boolean;
        if (signed_int) {
            switch (itemsize) {
                case 1: return Elem::i8;
                case 2: return Elem::i16;
                case 4: return Elem::i32;
                case 8: return Elem::i64;
            }
        }
        if (unsigned_int) {
            switch (itemsize) {
                case 1: return Elem::u8;
                case 2: return Elem::u16;
                case 4: return Elem::u32;
                case 8: return Elem::u64;
            }
        }
        return Elem::other;
    }

    Py_buffer view_{};
    bool held_ = false;
    Elem elem_ = Elem::other;
};

// Calls f(StridedView<T>) with T the buffer's element type; returns f's result.  The caller
// checks elem() != Elem::other and ndim() == 1 first.
template <class F>
decltype(auto) visit_elements(const ArrayBuffer& b, F&& f) {
    switch (b.elem()) {
        case Elem::f64: return f(b.view<double>());
        case Elem::f32: return f(b.view<float>());
        case Elem::i8: return f(b.view<std::int8_t>());
        case Elem::i16: return f(b.view<std::int16_t>());
        case Elem::i32: return f(b.view<std::int32_t>());
        case Elem::i64: return f(b.view<std::int64_t>());
        case Elem::u8: return f(b.view<std::uint8_t>());
        case Elem::u16: return f(b.view<std::uint16_t>());
        case Elem::u32: return f(b.view<std::uint32_t>());
        case Elem::u64: return f(b.view<std::uint64_t>());
        case Elem::boolean: return f(b.view<bool>());
        default: throw py::type_error(std::string("unsupported element type '") + b.format() + "'");
    }
}

}  // namespace zorbel
