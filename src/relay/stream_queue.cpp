#include "relay/stream_queue.hpp"

#include <algorithm>
#include <cstring>

namespace vigilorb::relay {

bool StreamBudget::reserve(std::size_t bytes) {
    auto used = used_.load();
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

void StreamBudget::release(std::size_t bytes) { used_ -= bytes; }

StreamQueue::Offer StreamQueue::offer(const std::string& source, std::uint64_t sequence,
                                      std::shared_ptr<const std::string> event) {
    if (auto sent = lastSent_.find(source); sent != lastSent_.end() && sequence <= sent->second) return Offer::skipped;
    auto older = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.source == source; });
    if (older != waiting_.end() && sequence <= older->sequence) return Offer::skipped;
    std::size_t replaced = older != waiting_.end() ? older->event->size() : 0;
    std::size_t size = event->size();
    if (charged_ - replaced + size > limit_) return Offer::overflow;
    if (size > replaced) {
        if (!budget_.reserve(size - replaced)) return Offer::overflow;
    } else {
        budget_.release(replaced - size);
    }
    charged_ = charged_ - replaced + size;
    // The replaced one goes; the newer one waits behind the others so each source gets its turn.
    if (older != waiting_.end()) waiting_.erase(older);
    waiting_.push_back(Waiting{source, sequence, std::move(event)});
    // Whatever the store holds for this source is not newer than what was just announced.
    std::erase(unfetched_, source);
    return Offer::queued;
}

void StreamQueue::expect(std::vector<std::string> sources) {
    for (auto& s : sources) unfetched_.push_back(std::move(s));
}

std::optional<std::string> StreamQueue::nextToFetch() {
    if ((current_ && offset_ < current_->size()) || !comments_.empty() || !waiting_.empty() || unfetched_.empty())
        return std::nullopt;
    auto source = std::move(unfetched_.front());
    unfetched_.pop_front();
    return source;
}

bool StreamQueue::advance() {
    budget_.release(currentCharge_);
    charged_ -= currentCharge_;
    current_.reset();
    currentCharge_ = offset_ = 0;
    if (!comments_.empty()) {
        current_ = std::make_shared<const std::string>(std::move(comments_));
        comments_.clear();
        return true;
    }
    if (waiting_.empty()) return false;
    auto& next = waiting_.front();
    lastSent_[next.source] = next.sequence;
    current_ = std::move(next.event);
    currentCharge_ = current_->size();
    waiting_.erase(waiting_.begin());
    return true;
}

std::size_t StreamQueue::read(char* out, std::size_t max) {
    std::size_t n = 0;
    while (n < max) {
        if ((!current_ || offset_ == current_->size()) && !advance()) break;
        std::size_t part = std::min(max - n, current_->size() - offset_);
        std::memcpy(out + n, current_->data() + offset_, part);
        offset_ += part;
        n += part;
    }
    return n;
}

bool StreamQueue::idle() const {
    return (!current_ || offset_ == current_->size()) && comments_.empty() && waiting_.empty() && unfetched_.empty();
}

void StreamQueue::clear() {
    budget_.release(charged_);
    charged_ = currentCharge_ = offset_ = 0;
    current_.reset();
    comments_.clear();
    waiting_.clear();
    unfetched_.clear();
}

}  // namespace vigilorb::relay
