// Read-only view of a one-dimensional buffer with an arbitrary byte stride.
//
// Kernels of the numeric core read their inputs in place, whatever the layout of the array they
// come from: contiguous, every k-th element, or reversed (negative stride).  A view holds the
// address of element 0, the element count and the distance in bytes between two elements.
// Elements are read with memcpy so that an unaligned buffer is read correctly too; compilers turn
// that into a plain load.  A view never owns or changes the memory it points to.
//
// LengthMismatch is thrown, before any loop runs, by kernels whose operands must have equal length.
//
// ConstantView offers the same interface for one value repeated `size` times (a plain number
// standing for a constant level beside an array operand).
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zorbel {

// Two operands that must be read element by element side by side differ in length.
class LengthMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

template <class T>
class StridedView {
public:
    using value_type = T;

    StridedView() = default;
    StridedView(const void* first, std::int64_t size, std::int64_t byte_stride)
        : first_(static_cast<const char*>(first)), size_(size), stride_(byte_stride) {}
    // A contiguous buffer of `size` elements.
    StridedView(const T* first, std::int64_t size)
        : first_(reinterpret_cast<const char*>(first)), size_(size),
          stride_(static_cast<std::int64_t>(sizeof(T))) {}

    std::int64_t size() const { return size_; }
    std::int64_t byte_stride() const { return stride_; }

    T operator[](std::int64_t i) const {
        T v;
        std::memcpy(&v, first_ + i * stride_, sizeof(T));
        return v;
    }

private:
    const char* first_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t stride_ = static_cast<std::int64_t>(sizeof(T));
};

template <class T>
class ConstantView {
public:
    using value_type = T;

    ConstantView(T value, std::int64_t size) : value_(value), size_(size) {}

    std::int64_t size() const { return size_; }
    T operator[](std::int64_t) const { return value_; }

private:
    T value_;
    std::int64_t size_;
};

}  // namespace zorbel
