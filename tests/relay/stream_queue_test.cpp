#include "relay/stream_queue.hpp"

#include <gtest/gtest.h>

using namespace vigilorb::relay;

namespace {

std::shared_ptr<const std::string> event(const std::string& text) { return std::make_shared<const std::string>(text); }

// Everything the reader would get now, in reads of a few bytes (a read boundary may fall
// anywhere in an event).
std::string drain(StreamQueue& q) {
    std::string out;
    char buffer[7];
    while (auto n = q.read(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

}  // namespace

TEST(StreamQueue, ASlowReaderGetsOnlyTheNewestEnvelopeOfEachSource) {
    StreamBudget budget(1000);
    StreamQueue q(budget, 1000);
    q.comment(": hello\n\n");
    EXPECT_EQ(q.offer("a", 1, event("a1;")), StreamQueue::Offer::queued);
    EXPECT_EQ(q.offer("b", 1, event("b1;")), StreamQueue::Offer::queued);
    EXPECT_EQ(q.offer("a", 2, event("a2;")), StreamQueue::Offer::queued);   // replaces a1, goes behind b1
    EXPECT_EQ(q.offer("a", 2, event("a2;")), StreamQueue::Offer::skipped);  // already waiting
    EXPECT_EQ(drain(q), ": hello\n\nb1;a2;");
    EXPECT_EQ(q.offer("a", 2, event("a2;")), StreamQueue::Offer::skipped);  // already sent
    EXPECT_EQ(q.offer("a", 1, event("a1;")), StreamQueue::Offer::skipped);
    EXPECT_EQ(q.offer("a", 3, event("a3;")), StreamQueue::Offer::queued);
    EXPECT_EQ(drain(q), "a3;");
    EXPECT_TRUE(q.idle());
    EXPECT_EQ(budget.used(), 0u);
}

TEST(StreamQueue, BytesAreBoundedPerStreamAndInAll) {
    StreamBudget budget(100);
    {
        StreamQueue slow(budget, 70), other(budget, 70);
        EXPECT_EQ(slow.offer("a", 1, event(std::string(40, 'a'))), StreamQueue::Offer::queued);
        // Over this stream's own cap, though the budget has room.
        EXPECT_EQ(slow.offer("b", 1, event(std::string(40, 'b'))), StreamQueue::Offer::overflow);
        // A newer envelope of the same source replaces the waiting one: no growth.
        EXPECT_EQ(slow.offer("a", 2, event(std::string(60, 'A'))), StreamQueue::Offer::queued);
        EXPECT_EQ(slow.charged(), 60u);
        EXPECT_EQ(budget.used(), 60u);
        // Within its own cap, but the budget shared with the slow stream is short.
        EXPECT_EQ(other.offer("a", 1, event(std::string(50, 'x'))), StreamQueue::Offer::overflow);
        EXPECT_EQ(other.offer("a", 1, event(std::string(40, 'x'))), StreamQueue::Offer::queued);
        EXPECT_EQ(budget.used(), 100u);
        // The envelope being sent stays charged until its last byte is taken.
        char buffer[10];
        EXPECT_EQ(slow.read(buffer, sizeof buffer), 10u);
        EXPECT_EQ(budget.used(), 100u);
        EXPECT_EQ(drain(slow), std::string(50, 'A'));
        EXPECT_EQ(budget.used(), 40u);
        slow.clear();
        EXPECT_EQ(other.offer("b", 1, event(std::string(20, 'y'))), StreamQueue::Offer::queued);
        EXPECT_EQ(budget.used(), 60u);
    }
    // A stream that goes away gives its bytes back.
    EXPECT_EQ(budget.used(), 0u);
}

TEST(StreamQueue, StoredEnvelopesAreFetchedOneAtATime) {
    StreamBudget budget(1000);
    StreamQueue q(budget, 1000);
    q.comment(": subscribed\n\n");
    q.expect({"a", "b", "c"});
    EXPECT_FALSE(q.idle());
    // Nothing is fetched while something else is still to be sent.
    EXPECT_EQ(q.nextToFetch(), std::nullopt);
    EXPECT_EQ(drain(q), ": subscribed\n\n");
    EXPECT_EQ(q.nextToFetch(), "a");
    EXPECT_EQ(q.offer("a", 4, event("a4;")), StreamQueue::Offer::queued);
    EXPECT_EQ(q.nextToFetch(), std::nullopt);
    // Announced while "b" was still to be fetched: what the store holds is no newer.
    EXPECT_EQ(q.offer("b", 9, event("b9;")), StreamQueue::Offer::queued);
    EXPECT_EQ(drain(q), "a4;b9;");
    EXPECT_EQ(q.nextToFetch(), "c");
    EXPECT_EQ(q.nextToFetch(), std::nullopt);
    EXPECT_TRUE(q.idle());
}
