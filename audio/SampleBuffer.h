#pragma once
// The samples of one channel of a render block, shared between copies of the block.
//
// Copying a block (the clipboard, a pasted block, a saved render cache) copies one counted reference,
// not the samples. The samples are never changed while shared: reading goes through the const view
// (data, size, empty, indexing, iteration), and every write goes through Write(), which first gives
// this copy a buffer of its own when another copy holds the same one. Assign and Reset replace this
// copy's reference only.
//
// Threads: a buffer is freed by whichever copy lets go of it last. The audio thread only reads blocks
// (it never copies, assigns or resets them), so it never frees a buffer; the user interface and the job
// threads drop blocks and release what they drop after unlocking the engine mutex.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

class SampleBuffer {
public:
    SampleBuffer() = default;
    explicit SampleBuffer(std::vector<float> samples) { Assign(std::move(samples)); }
    SampleBuffer(std::size_t count, float value) { Assign(count, value); }

    // The samples, read only. Empty buffers have a null data().
    const float* data() const noexcept { return buffer_ ? buffer_->data() : nullptr; }
    std::size_t size() const noexcept { return buffer_ ? buffer_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const float& operator[](std::size_t i) const { return (*buffer_)[i]; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + size(); }
    std::span<const float> view() const noexcept { return {data(), size()}; }
    // A vector of the caller's with the same samples.
    std::vector<float> ToVector() const { return {begin(), end()}; }

    // The samples to change in place: this copy's own buffer, copied first when another copy shares it
    // (an empty buffer gets a new, empty vector). The reference stays valid until this copy is assigned,
    // reset or written again while shared.
    std::vector<float>& Write();

    // Takes `samples` as this copy's buffer (empty samples leave no buffer).
    void Assign(std::vector<float> samples);
    // Holds `samples`, which `owner` keeps alive and which stay read only: nothing is copied now, and the
    // first Write or Take copies them, whoever else holds them (empty samples leave no buffer).
    template <typename Owner>
    void Share(const std::shared_ptr<Owner>& owner, const std::vector<float>& samples)
    {
        if (!owner || samples.empty()) {
            Reset();
            return;
        }
        buffer_ = std::shared_ptr<std::vector<float>>(owner, const_cast<std::vector<float>*>(&samples));
        borrowed_ = true;
    }
    // `count` samples of `value` in a buffer of this copy's own.
    void Assign(std::size_t count, float value);
    // Lets go of the buffer (freeing it when no other copy holds it).
    void Reset() noexcept
    {
        buffer_.reset();
        borrowed_ = false;
    }
    // The samples as a vector of the caller's: moved out when no other copy holds them, else copied.
    // This copy is empty afterwards.
    std::vector<float> Take();

    // Whether both hold the same buffer (never true of two empty ones).
    bool SharesWith(const SampleBuffer& other) const noexcept { return buffer_ && buffer_ == other.buffer_; }
    // Whether this copy holds a buffer (read without touching the buffer itself).
    bool Held() const noexcept { return static_cast<bool>(buffer_); }
    // Copies holding this buffer (0 when empty).
    long Holders() const noexcept { return buffer_.use_count(); }
    // Whether Write would change this buffer in place (it is this copy's alone, not borrowed).
    bool Exclusive() const noexcept { return buffer_ && !borrowed_ && buffer_.use_count() == 1; }

private:
    std::shared_ptr<std::vector<float>> buffer_;
    bool borrowed_ = false;  // buffer_ is another owner's read-only vector (Share)
};

// Same samples (shared or not).
bool operator==(const SampleBuffer& a, const SampleBuffer& b);
bool operator==(const SampleBuffer& a, const std::vector<float>& b);

// Per-channel sample vectors as shared buffers (each vector moved in).
std::vector<SampleBuffer> ShareChannels(std::vector<std::vector<float>>&& channels);
