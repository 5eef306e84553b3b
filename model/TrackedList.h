#pragma once
// A std::vector that knows which of its elements may have changed since the last undo snapshot, so the
// next snapshot copies only those and shares every other element with the snapshot before it, without
// reading it (see CaptureUndoSnapshot).
//
// The rule that keeps it right: every way of writing an element either marks that element or marks the
// whole list "untracked". An untracked list is captured by comparing every element, as if there were no
// tracking at all, so a writer that goes through an untracked path is only slower, never wrong.
//   - const access (operator[], at, front, back, begin/end, data, iteration) marks nothing;
//   - non-const operator[], at, front and back mark that one element touched; Unmarked gives an element
//     for the few fields every capture reads anyway, without a mark;
//   - push_back and emplace_back mark the new element; pop_back forgets the last one;
//   - KeepOnly removes elements and keeps the tracking: each kept element keeps its mark and remembers
//     its index in the snapshot (BaseIndex);
//   - reserve and shrink_to_fit change no element;
//   - everything else that can change elements or their order (non-const begin/end/data and the
//     iterators they give, insert, erase, resize, clear, assign, swap, copy and move assignment, and the
//     conversion to std::vector<T>&) leaves the whole list untracked.
// Tracking is relative to one snapshot: StartTracking(generation) is called by the capture that made it.
// A reference or pointer taken before that capture and written through after it is not seen; with the
// undo tracking checks on (the test programs) every capture compares every shared element and stops on
// such a write.
//
// Build jobs write layers from several threads under the project mutex while the interface thread may
// take references too: the marks are stored with relaxed atomic stores, so they never race.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

template <typename T>
class TrackedList {
public:
    using Vector = std::vector<T>;
    using value_type = T;
    using size_type = typename Vector::size_type;
    using difference_type = typename Vector::difference_type;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = typename Vector::iterator;
    using const_iterator = typename Vector::const_iterator;
    using reverse_iterator = typename Vector::reverse_iterator;
    using const_reverse_iterator = typename Vector::const_reverse_iterator;

    TrackedList() = default;
    TrackedList(std::initializer_list<T> items) : items_(items) {}
    explicit TrackedList(size_type count) : items_(count) {}
    TrackedList(size_type count, const T& value) : items_(count, value) {}
    TrackedList(const Vector& items) : items_(items) {}         // NOLINT: a vector converts implicitly
    TrackedList(Vector&& items) noexcept : items_(std::move(items)) {}  // NOLINT
    // A copy or a moved list knows nothing of the snapshots the original was tracked against.
    TrackedList(const TrackedList& other) : items_(other.items_) {}
    TrackedList(TrackedList&& other) noexcept : items_(std::move(other.items_)) { other.Untrack(); }
    TrackedList& operator=(const TrackedList& other) {
        items_ = other.items_;
        Untrack();
        return *this;
    }
    TrackedList& operator=(TrackedList&& other) noexcept {
        items_ = std::move(other.items_);
        Untrack();
        other.Untrack();
        return *this;
    }
    TrackedList& operator=(const Vector& items) {
        items_ = items;
        Untrack();
        return *this;
    }
    TrackedList& operator=(Vector&& items) noexcept {
        items_ = std::move(items);
        Untrack();
        return *this;
    }
    TrackedList& operator=(std::initializer_list<T> items) {
        items_ = items;
        Untrack();
        return *this;
    }

    // Read access: marks nothing.
    size_type size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    size_type capacity() const noexcept { return items_.capacity(); }
    size_type max_size() const noexcept { return items_.max_size(); }
    const T& operator[](size_type i) const { return items_[i]; }
    const T& at(size_type i) const { return items_.at(i); }
    const T& front() const { return items_.front(); }
    const T& back() const { return items_.back(); }
    const T* data() const noexcept { return items_.data(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }
    const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
    const_reverse_iterator rend() const noexcept { return items_.rend(); }
    const_reverse_iterator crbegin() const noexcept { return items_.crbegin(); }
    const_reverse_iterator crend() const noexcept { return items_.crend(); }
    // The list as a plain vector, for reading.
    const Vector& Items() const noexcept { return items_; }
    operator const Vector&() const noexcept { return items_; }  // NOLINT: used wherever a vector is read
    // A non-const list converts for reading without being untracked: this overload is chosen over the
    // writable conversion below for a const reference, because that one is a template.
    operator const Vector&() noexcept { return items_; }  // NOLINT

    // One element, writable: marks it.
    T& operator[](size_type i) {
        Mark(i);
        return items_[i];
    }
    T& at(size_type i) {
        T& item = items_.at(i);
        Mark(i);
        return item;
    }
    T& front() {
        Mark(0);
        return items_.front();
    }
    T& back() {
        Mark(items_.size() - 1);
        return items_.back();
    }

    // One element, writable without a mark: only for fields that every capture reads from the list
    // itself whether the element is marked or not (a layer's place, see LayerPlace in model/Undo.h). A
    // write to any other field through it is a write the tracking does not see.
    T& Unmarked(size_type i) { return items_[i]; }

    // Appends: the new element is marked.
    void push_back(const T& item) {
        items_.push_back(item);
        Appended();
    }
    void push_back(T&& item) {
        items_.push_back(std::move(item));
        Appended();
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        T& item = items_.emplace_back(std::forward<Args>(args)...);
        Appended();
        return item;
    }
    void pop_back() {
        items_.pop_back();
        if (!IsUntracked()) {
            touched_.pop_back();
            if (shifted_) origin_.pop_back();
        }
    }
    // Keeps the elements whose entry in `keep` (one per element) is non-zero, in order, and drops the
    // others. A tracked list stays tracked: the kept elements are moved with their marks, and each
    // remembers the index it had in the snapshot, so the capture after a removal still shares the
    // unmarked elements unread.
    void KeepOnly(const std::vector<uint8_t>& keep) {
        const bool tracked = !IsUntracked() && MarksComplete();
        if (tracked && !shifted_) {
            origin_.resize(items_.size());
            for (size_type i = 0; i < items_.size(); ++i) origin_[i] = i;
            shifted_ = true;
        }
        size_type kept = 0;
        for (size_type i = 0; i < items_.size(); ++i) {
            if (keep[i] == 0) {
                continue;
            }
            if (kept != i) {
                items_[kept] = std::move(items_[i]);
                if (tracked) {
                    const uint8_t mark = std::atomic_ref<uint8_t>(touched_[i]).load(std::memory_order_relaxed);
                    std::atomic_ref<uint8_t>(touched_[kept]).store(mark, std::memory_order_relaxed);
                    origin_[kept] = origin_[i];
                }
            }
            ++kept;
        }
        items_.erase(items_.begin() + static_cast<difference_type>(kept), items_.end());
        if (tracked) {
            touched_.resize(kept);
            origin_.resize(kept);
        } else {
            Untrack();
        }
    }
    void reserve(size_type count) { items_.reserve(count); }
    void shrink_to_fit() { items_.shrink_to_fit(); }

    // Everything below may change any element or the order: the list becomes untracked.
    iterator begin() noexcept {
        Untrack();
        return items_.begin();
    }
    iterator end() noexcept {
        Untrack();
        return items_.end();
    }
    reverse_iterator rbegin() noexcept {
        Untrack();
        return items_.rbegin();
    }
    reverse_iterator rend() noexcept {
        Untrack();
        return items_.rend();
    }
    T* data() noexcept {
        Untrack();
        return items_.data();
    }
    template <typename... Args>
    iterator insert(Args&&... args) {
        Untrack();
        return items_.insert(std::forward<Args>(args)...);
    }
    iterator insert(const_iterator pos, std::initializer_list<T> items) {
        Untrack();
        return items_.insert(pos, items);
    }
    template <typename... Args>
    iterator emplace(const_iterator pos, Args&&... args) {
        Untrack();
        return items_.emplace(pos, std::forward<Args>(args)...);
    }
    iterator erase(const_iterator pos) {
        Untrack();
        return items_.erase(pos);
    }
    iterator erase(const_iterator first, const_iterator last) {
        Untrack();
        return items_.erase(first, last);
    }
    void resize(size_type count) {
        Untrack();
        items_.resize(count);
    }
    void resize(size_type count, const T& value) {
        Untrack();
        items_.resize(count, value);
    }
    void clear() noexcept {
        Untrack();
        items_.clear();
    }
    template <typename... Args>
    void assign(Args&&... args) {
        Untrack();
        items_.assign(std::forward<Args>(args)...);
    }
    void assign(std::initializer_list<T> items) {
        Untrack();
        items_.assign(items);
    }
    void swap(TrackedList& other) noexcept {
        items_.swap(other.items_);
        Untrack();
        other.Untrack();
    }
    void swap(Vector& other) noexcept {
        items_.swap(other);
        Untrack();
    }
    // The list as a plain vector that may be written in any way.
    Vector& Writable() noexcept {
        Untrack();
        return items_;
    }
    // For the places that hand the list to a function taking std::vector<T>&. A template, so that reading
    // through a const reference picks the non-template conversion above.
    template <typename U = T>
    operator std::vector<U>&() noexcept {  // NOLINT
        Untrack();
        return items_;
    }

    friend bool operator==(const TrackedList& a, const TrackedList& b) { return a.items_ == b.items_; }
    friend bool operator==(const TrackedList& a, const Vector& b) { return a.items_ == b; }

    // The tracking, used by the undo snapshot.
    bool IsUntracked() const noexcept {
        return std::atomic_ref<bool>(const_cast<bool&>(untracked_)).load(std::memory_order_relaxed);
    }
    // Which snapshot the marks are relative to (0: none).
    uint64_t TrackingBase() const noexcept { return base_; }
    // Whether element i may have changed since that snapshot; only meaningful while tracked.
    bool Touched(size_type i) const noexcept {
        return i >= touched_.size() ||
               std::atomic_ref<uint8_t>(const_cast<uint8_t&>(touched_[i])).load(std::memory_order_relaxed) != 0;
    }
    // The index in that snapshot of element i, which is i unless elements were removed (KeepOnly) since;
    // kNoBase for an element added since. Only meaningful while tracked.
    static constexpr size_type kNoBase = static_cast<size_type>(-1);
    size_type BaseIndex(size_type i) const noexcept {
        if (!shifted_) return i;
        return i < origin_.size() ? origin_[i] : kNoBase;
    }
    // A tracked list has one mark (and, after a removal, one base index) per element.
    bool MarksComplete() const noexcept {
        return touched_.size() == items_.size() && (!shifted_ || origin_.size() == items_.size());
    }
    // The list now equals the snapshot `generation`: no element touched. Called by the capture that made
    // that snapshot, on the interface thread while no job runs.
    void StartTracking(uint64_t generation) {
        touched_.assign(items_.size(), 0);
        origin_.clear();
        shifted_ = false;
        base_ = generation;
        std::atomic_ref<bool>(untracked_).store(false, std::memory_order_relaxed);
    }
    void Untrack() noexcept { std::atomic_ref<bool>(untracked_).store(true, std::memory_order_relaxed); }

private:
    void Mark(size_type i) noexcept {
        if (!IsUntracked() && i < touched_.size()) {
            std::atomic_ref<uint8_t>(touched_[i]).store(1, std::memory_order_relaxed);
        }
    }
    void Appended() {
        if (!IsUntracked()) {
            touched_.push_back(1);
            if (shifted_) origin_.push_back(kNoBase);
        }
    }

    Vector items_;
    std::vector<uint8_t> touched_;  // one per element while tracked: 1 = may differ from the snapshot
    std::vector<size_type> origin_;  // after a tracked removal, each element's index in the snapshot
    bool shifted_ = false;           // origin_ is in use (else every element is at its snapshot index)
    alignas(std::atomic_ref<bool>::required_alignment) bool untracked_ = true;
    uint64_t base_ = 0;
};
