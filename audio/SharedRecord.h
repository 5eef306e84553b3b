#pragma once
// An immutable record shared between copies of its owner (a render block's overview and gain shapes),
// with copy on write, after SampleBuffer.
//
// Copying the owner copies one counted reference. Reading goes through the const view (`->`, `*`); an
// empty holder reads as a record of zeros (a value-initialised T), so readers need no null check. Every
// write goes through Write(), which first gives this holder a record of its own when it has none or
// another holder shares it; there is no other way to a writable record, so the compiler finds every
// writer. Reset lets go of this holder's reference only.
//
// Threads: a record is freed by whichever holder lets go of it last. The audio thread only reads blocks
// (it never copies, assigns, writes or resets them), so it never allocates or frees a record; the user
// interface and job threads write live blocks only under the engine mutex and drop the blocks they
// replace after unlocking it.

#include <memory>
#include <utility>

template <typename T>
class SharedRecord {
public:
    SharedRecord() = default;

    // The record, read only (zeros when this holder has none).
    const T& operator*() const noexcept { return record_ ? *record_ : kEmpty; }
    const T* operator->() const noexcept { return record_ ? record_.get() : &kEmpty; }

    // The record to change in place: this holder's own, copied first when another holder shares it, or
    // a new record of zeros when there was none. The reference stays valid until this holder is
    // assigned, reset or written again while shared.
    T& Write()
    {
        if (!record_) {
            record_ = std::make_shared<T>();
        } else if (record_.use_count() > 1) {
            record_ = std::make_shared<T>(*record_);
        }
        return *record_;
    }

    // Lets go of the record (freeing it when no other holder has it); reads give zeros afterwards.
    void Reset() noexcept { record_.reset(); }

    // Whether this holder has a record of its own or shared (false: it reads as zeros).
    bool HasRecord() const noexcept { return static_cast<bool>(record_); }
    // Whether both hold the same record (never true of two empty holders).
    bool SharesWith(const SharedRecord& other) const noexcept { return record_ && record_ == other.record_; }
    // Holders of this record (0 when empty).
    long Holders() const noexcept { return record_.use_count(); }

private:
    // Zero-initialised static storage, constant-initialised: reading it never runs code.
    static inline const T kEmpty{};
    std::shared_ptr<T> record_;
};
