/*
 * Lets holders of one sample vector change or empty it without the others noticing. The vector is
 * touched in place only when its use count is 1 and it is not borrowed. Otherwise the work happens
 * on a fresh vector, and other holders keep the old one.
 */
#include "audio/SampleBuffer.h"

#include <algorithm>

#include "audio/Prefault.h"

std::vector<float>& SampleBuffer::Write()
{
    if (!buffer_) {
        buffer_ = std::make_shared<std::vector<float>>();
    } else if (borrowed_ || buffer_.use_count() > 1) {
        // A borrowed vector is copied even at a use count of 1, because its owner expects it to
        // stay read only.
        auto copy = std::make_shared<std::vector<float>>();
        ReserveMapped(*copy, buffer_->size());
        copy->assign(buffer_->begin(), buffer_->end());
        buffer_ = std::move(copy);
    }
    // Left set, this would make every later Write copy again.
    borrowed_ = false;
    return *buffer_;
}

void SampleBuffer::Assign(std::vector<float> samples)
{
    borrowed_ = false;
    if (samples.empty()) {
        buffer_.reset();
        return;
    }
    buffer_ = std::make_shared<std::vector<float>>(std::move(samples));
}

void SampleBuffer::Assign(std::size_t count, float value)
{
    if (count == 0) {
        Reset();
        return;
    }
    if (buffer_ && !borrowed_ && buffer_.use_count() == 1) {
        buffer_->assign(count, value);  // keeps the allocation when it is large enough
        return;
    }
    // Filled before it replaces buffer_, so a failed allocation leaves the old samples held.
    auto samples = std::make_shared<std::vector<float>>();
    ReserveMapped(*samples, count);
    samples->assign(count, value);
    buffer_ = std::move(samples);
    borrowed_ = false;
}

std::vector<float> SampleBuffer::Take()
{
    std::vector<float> samples;
    if (buffer_) {
        if (!borrowed_ && buffer_.use_count() == 1) {
            samples = std::move(*buffer_);
        } else {
            samples = *buffer_;
        }
        Reset();
    }
    return samples;
}

bool operator==(const SampleBuffer& a, const SampleBuffer& b)
{
    // The pointer test also makes a shared buffer containing NaN equal to itself, though two
    // separate copies would differ.
    return a.size() == b.size() && (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
}

bool operator==(const SampleBuffer& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<SampleBuffer> ShareChannels(std::vector<std::vector<float>>&& channels)
{
    std::vector<SampleBuffer> shared;
    shared.reserve(channels.size());
    // An empty channel keeps its place as a SampleBuffer without a buffer.
    for (std::vector<float>& channel : channels) shared.emplace_back(std::move(channel));
    channels.clear();
    return shared;
}
