#pragma once
// A layer's fixed-size gain curve (N points), held as an immutable record shared between copies of the
// layer, with copy on write, after SharedRecord.
//
// A layer record is copied into undo snapshots and render jobs and moved whenever the layer list opens or
// closes a gap; the curves are most of its bytes. Here copying a curve copies one counted reference and
// moving it steals that reference (the moved-from curve reads zeros). An empty curve (no record) reads
// as all zeros, so readers need no null check.
//
// Reading works as on a const std::array: [i], data(), size(), begin()/end(), Values() (or the implicit
// conversion to a const array). There is no writable [i] or data(): every change goes through Write(),
// assignment of a whole array, fill() or Reset(), each of which first gives this curve a record of its
// own when another curve shares it, so the compiler finds every writer.
//
// Equality is by the values' bits (a NaN equals itself, -0 differs from 0), as undo snapshots and render
// stamps compare a layer; an empty curve equals an array of (positive) zeros.
//
// Threads: a curve is written only by whoever owns its layer, while copies of the layer (render jobs, undo
// snapshots) may read or drop the shared record on other threads. A writer that sees itself the only
// holder (use_count() == 1) stays the only one: no other holder is left that could copy the record anew.
// use_count() is a relaxed read, so the acquire fence after it orders this holder's write after the
// last other holder's reads, which happened before that holder's release of the record (the count's
// decrement releases).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

template <std::size_t N>
class GainCurve {
public:
    using Array = std::array<float, N>;
    using value_type = float;
    using const_iterator = const float*;
    using iterator = const_iterator;  // read only, as everything else here

    GainCurve() noexcept = default;
    explicit GainCurve(const Array& values) : record_(std::make_shared<Array>(values)) {}
    GainCurve(const GainCurve&) noexcept = default;
    GainCurve(GainCurve&&) noexcept = default;  // the source reads zeros afterwards
    GainCurve& operator=(const GainCurve&) noexcept = default;
    GainCurve& operator=(GainCurve&&) noexcept = default;
    ~GainCurve() = default;

    // Replaces the values: in this curve's own record when no other curve shares it, else in a new one.
    GainCurve& operator=(const Array& values) {
        if (OwnsAlone()) {
            *record_ = values;
        } else {
            record_ = std::make_shared<Array>(values);
        }
        return *this;
    }

    // Sets every point to `value`.
    void fill(float value) {
        if (OwnsAlone()) {
            record_->fill(value);
        } else {
            record_ = std::make_shared<Array>();
            record_->fill(value);
        }
    }

    // The values to change in place: this curve's own record, copied first when another curve shares it,
    // or a new record of zeros when there was none. The reference stays valid until this curve is assigned,
    // moved from, reset or written again while shared.
    Array& Write() {
        if (!record_) {
            record_ = std::make_shared<Array>();
        } else if (!OwnsAlone()) {
            record_ = std::make_shared<Array>(*record_);
        }
        return *record_;
    }

    // Lets go of the record (freeing it when no other curve has it); reads give zeros afterwards.
    void Reset() noexcept { record_.reset(); }

    // Read access, as on a const std::array.
    const Array& Values() const noexcept { return record_ ? *record_ : kZeros; }
    operator const Array&() const noexcept { return Values(); }
    float operator[](std::size_t i) const noexcept { return Values()[i]; }
    const float* data() const noexcept { return Values().data(); }
    static constexpr std::size_t size() noexcept { return N; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + N; }

    // Whether this curve has a record (false: it reads as zeros).
    bool HasRecord() const noexcept { return static_cast<bool>(record_); }
    // Whether both hold the same record (never true of two empty curves).
    bool SharesWith(const GainCurve& other) const noexcept { return record_ && record_ == other.record_; }

    friend bool operator==(const GainCurve& a, const GainCurve& b) noexcept {
        return a.record_ == b.record_ || std::memcmp(a.data(), b.data(), sizeof(Array)) == 0;
    }
    friend bool operator==(const GainCurve& a, const Array& b) noexcept {
        return std::memcmp(a.data(), b.data(), sizeof(Array)) == 0;
    }

private:
    // Whether this curve has a record that no other curve holds, the only case it may write in place.
    bool OwnsAlone() const noexcept {
        if (!record_ || record_.use_count() != 1) return false;
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
    }

    // Zero-initialised static storage, constant-initialised: reading it never runs code.
    static constexpr Array kZeros{};
    std::shared_ptr<Array> record_;
};
