// The growable receive buffer of the socket clients and receivers.
//
// Contract:
// - Holds `length` elements from the start of `capacity` allocated ones. Resize sets the
//   capacity exactly and never changes the length except to keep it within the capacity;
//   Append grows the capacity to exactly what it must hold.
// - Sizes come from the network, so every size is checked: negative sizes and sizes whose sum
//   would overflow the signed 32-bit length fail with false and leave the buffer unchanged,
//   as does an exhausted heap.
// - No locking (the QOVALOCKNAT policy): a buffer belongs to one thread at a time.
// - Users consume from the front with EraseFront, or receive into the free space behind the
//   held elements (Data() + Length(), FreeSpace() elements) and then call SetLength.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace QOVA {

// Allocation policy on the C runtime heap.
struct QOVAMalloc {
    static void* Allocate(size_t bytes) { return std::malloc(bytes); }
    static void Free(void* p) { std::free(p); }
};

// Locking policy that does not lock.
class QOVALOCKNAT {
  public:
    void Lock() {}
    void Unlock() {}
};

template <class T, class Alloc = QOVAMalloc, class LockPolicy = QOVALOCKNAT>
class QOVADynamicBuffer : public LockPolicy {
  public:
    QOVADynamicBuffer() = default;
    virtual ~QOVADynamicBuffer() { Alloc::Free(data_); }
    QOVADynamicBuffer(const QOVADynamicBuffer&) = delete;
    QOVADynamicBuffer& operator=(const QOVADynamicBuffer&) = delete;

    T* Data() { return data_; }
    const T* Data() const { return data_; }
    int32_t Capacity() const { return capacity_; }
    int32_t Length() const { return length_; }
    int32_t FreeSpace() const { return capacity_ - length_; }

    // Makes the capacity exactly n, keeping the first min(old capacity, n) elements.
    bool Resize(int32_t n) {
        if (n < 0) {
            return false;
        }
        if (n == capacity_) {
            return true;
        }
        if (static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / sizeof(T)) {
            return false;
        }
        T* fresh = nullptr;
        if (n > 0) {
            fresh = static_cast<T*>(Alloc::Allocate(static_cast<size_t>(n) * sizeof(T)));
            if (fresh == nullptr) {
                return false;
            }
            const int32_t keep = capacity_ < n ? capacity_ : n;
            if (keep > 0) {
                std::memcpy(fresh, data_, static_cast<size_t>(keep) * sizeof(T));
            }
        }
        Alloc::Free(data_);
        data_ = fresh;
        capacity_ = n;
        // The held elements beyond a smaller capacity are gone; the length must not claim
        // them.
        if (length_ > capacity_) {
            length_ = capacity_;
        }
        return true;
    }

    // Appends n elements behind the held ones, growing the capacity to length + n.
    bool Append(const T* bytes, int32_t n) {
        if (n < 0 || (n > 0 && bytes == nullptr)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (n > std::numeric_limits<int32_t>::max() - length_) {
            return false;
        }
        const int32_t need = length_ + n;
        if (need > capacity_ && !Resize(need)) {
            return false;
        }
        std::memmove(data_ + length_, bytes, static_cast<size_t>(n) * sizeof(T));
        length_ = need;
        return true;
    }

    // Sets the held length after receiving into the free space; fails outside 0..capacity.
    bool SetLength(int32_t n) {
        if (n < 0 || n > capacity_) {
            return false;
        }
        length_ = n;
        return true;
    }

    // Removes min(n, length) elements from the front; false for a negative n.
    bool EraseFront(int32_t n) {
        if (n < 0) {
            return false;
        }
        if (n >= length_) {
            length_ = 0;
            return true;
        }
        // n < length_ <= capacity_ here; GCC cannot see that bound when n is a constant
        // larger than an allocation it tracked, and warns about a move that never runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
        std::memmove(data_, data_ + n, static_cast<size_t>(length_ - n) * sizeof(T));
#pragma GCC diagnostic pop
        length_ -= n;
        return true;
    }

    // Frees the data: capacity and length 0.
    void Free() {
        Alloc::Free(data_);
        data_ = nullptr;
        capacity_ = 0;
        length_ = 0;
    }

  private:
    T* data_ = nullptr;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
};

// The byte buffer that the socket clients and receivers use.
using QOVAByteBuffer = QOVADynamicBuffer<unsigned char, QOVAMalloc, QOVALOCKNAT>;

}  // namespace QOVA
