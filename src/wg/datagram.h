// Datagram buffers for the engine's data path: a buffer that owns its bytes without zero-filling
// them, a pool that hands the same buffers out again, and a FIFO ring that stops allocating once it
// has grown to its working size. Together they keep the steady-state path free of heap traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace wg {

// Bytes of one datagram: room for `capacity` bytes, of which the first `size` are in use.
class datagram {
public:
    datagram() = default;
    explicit datagram(std::size_t capacity)
        : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

    [[nodiscard]] std::uint8_t* data() { return bytes_.get(); }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    // The size must not exceed the capacity.
    void resize(std::size_t size) { size_ = size; }
    [[nodiscard]] std::span<std::uint8_t> bytes() { return {bytes_.get(), size_}; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Buffers of one standard capacity, handed out and taken back. Larger requests get a buffer of
// their own that is freed on return; at most `maxFree` idle buffers are kept.
class datagramPool {
public:
    explicit datagramPool(std::size_t bufferCapacity, std::size_t maxFree = 1024)
        : capacity_(bufferCapacity), maxFree_(maxFree) {}

    // A buffer with at least `size` bytes of room and that size set; its bytes are unspecified.
    [[nodiscard]] datagram take(std::size_t size);
    void give(datagram&& d);
    [[nodiscard]] std::size_t bufferCapacity() const { return capacity_; }
    [[nodiscard]] std::size_t idle() const { return free_.size(); }

private:
    std::size_t capacity_;
    std::size_t maxFree_;
    std::vector<datagram> free_;
};

// A first-in first-out queue over a ring that doubles when full and never shrinks.
template <class T>
class ring {
public:
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] T& front() { return slots_[head_]; }
    [[nodiscard]] const T& front() const { return slots_[head_]; }
    [[nodiscard]] T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }

    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
        ++count_;
    }
    // Moves the front element out.
    T pop_front() {
        T value = std::move(slots_[head_]);
        slots_[head_] = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
        return value;
    }
    void clear() {
        while (count_ > 0) (void)pop_front();
        head_ = 0;
    }
    // Removes every element for which pred holds, keeping the order of the rest.
    template <class Pred>
    void eraseIf(Pred pred) {
        std::size_t n = count_;
        for (std::size_t i = 0; i < n; ++i) {
            T value = pop_front();
            if (!pred(value)) push_back(std::move(value));
        }
    }

private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 8 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two in size
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace wg
