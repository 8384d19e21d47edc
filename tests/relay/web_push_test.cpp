// Web Push without the network: message encryption against the published example, the
// relay's key, what a subscription may be, where a push may go, and the delivery rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "relay/push_delivery.hpp"
#include "relay/web_push.hpp"
#include "security/crypto.hpp"

using namespace vigilorb;
using namespace vigilorb::relay::webpush;
using namespace std::chrono_literals;

namespace {

Bytes b64(std::string_view text) { return fromBase64url(text).value(); }

// The receiver key and secret of the worked example for aes128gcm Web Push messages.
const std::string receiverPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string receiverAuth = "BTBZMqHH6r4Tts7J_aSIgg";

std::string subscriptionJSON(std::string endpoint, std::string p256dh = receiverPublic,
                             std::string auth = receiverAuth, std::string expiration = "null") {
    return R"({"endpoint":")" + endpoint + R"(","expirationTime":)" + expiration + R"(,"keys":{"p256dh":")" + p256dh +
           R"(","auth":")" + auth + R"("}})";
}

}  // namespace

TEST(WebPushEncryption, MatchesThePublishedExample) {
    auto sender = KeyPair::fromPrivateScalar(b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
    ASSERT_TRUE(sender);
    EXPECT_EQ(base64url(sender->publicKey()),
              "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
    auto body = encrypt(security::crypto::bytesOf("When I grow up, I want to be a watermelon"), b64(receiverPublic),
                        b64(receiverAuth), *sender, b64("DGv6ra1nlYgDCS1FRnbzlw"));
    ASSERT_TRUE(body);
    EXPECT_EQ(base64url(*body),
              "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A"
              "_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(WebPushEncryption, OneRecordBoundsAndRefusals) {
    Bytes largest(maxPlaintext, 'x');
    auto body = encrypt(largest, b64(receiverPublic), b64(receiverAuth));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), recordSize);
    EXPECT_EQ(encrypt(Bytes(maxPlaintext + 1, 'x'), b64(receiverPublic), b64(receiverAuth)).error(),
              EncryptError::tooLarge);
    // Fresh sender key and salt each time.
    auto again = encrypt(largest, b64(receiverPublic), b64(receiverAuth));
    EXPECT_NE(Bytes(body->begin(), body->begin() + headerSize), Bytes(again->begin(), again->begin() + headerSize));

    Bytes offCurve = b64(receiverPublic);
    offCurve[64] ^= 1;
    EXPECT_EQ(encrypt({}, offCurve, b64(receiverAuth)).error(), EncryptError::invalidPublicKey);
    EXPECT_EQ(encrypt({}, b64(receiverPublic), Bytes(15)).error(), EncryptError::invalidAuthSecret);
}

TEST(WebPushKeys, PEMRoundTripAndRefusals) {
    auto key = KeyPair::generate();
    auto pem = key.pem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    auto back = KeyPair::fromPEM(pem);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->publicKey(), key.publicKey());
    EXPECT_EQ(key.publicKey().size(), pointSize);
    EXPECT_TRUE(isPublicKey(key.publicKey()));
    EXPECT_FALSE(KeyPair::fromPEM("not a key"));
    EXPECT_FALSE(KeyPair::fromPEM(pem.substr(0, pem.size() / 2)));
    EXPECT_FALSE(KeyPair::fromPrivateScalar(Bytes(32, 0)));      // zero
    EXPECT_FALSE(KeyPair::fromPrivateScalar(Bytes(32, 0xff)));   // above the group order
}

TEST(WebPushVapid, TokenShapeAndAudience) {
    auto key = KeyPair::generate();
    auto header = vapidAuthorization(key, "https://push.example.net", 1800000000, "mailto:ops@example.net");
    ASSERT_TRUE(header.starts_with("vapid t="));
    auto k = header.substr(header.find(", k=") + 4);
    EXPECT_EQ(k, base64url(key.publicKey()));
    auto token = header.substr(8, header.find(", k=") - 8);
    auto first = token.find('.'), second = token.rfind('.');
    EXPECT_EQ(security::crypto::stringOf(b64(token.substr(0, first))), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(security::crypto::stringOf(b64(token.substr(first + 1, second - first - 1))),
              R"({"aud":"https://push.example.net","exp":1800000000,"sub":"mailto:ops@example.net"})");
    EXPECT_EQ(b64(token.substr(second + 1)).size(), 64u);  // r || s, not DER

    struct Case {
        std::string url;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://fcm.googleapis.com/fcm/send/abc:def", "https://fcm.googleapis.com"},
        {"https://Updates.Push.Services.Mozilla.com:443/wpush/v2/x", "https://updates.push.services.mozilla.com"},
        {"https://127.0.0.1:8443/p/x?y=1", "https://127.0.0.1:8443"},
        {"https://[::1]:9/p", "https://[::1]:9"},
        {"not a url", std::nullopt},
        {"https:///nohost", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(origin(c.url), c.origin) << c.url;

    for (auto good : {"mailto:ops@example.net", "https://example.net/contact"}) EXPECT_TRUE(isContact(good)) << good;
    for (auto bad : {"", "ops@example.net", "mailto:", "mailto:@x", "http://example.net", "https://u:p@x.net",
                     "mailto:a b@x.net"})
        EXPECT_FALSE(isContact(bad)) << bad;
}

TEST(WebPushSubscription, WhatABrowserSendsAndWhatIsRefused) {
    const std::string endpoint = "https://push.example.net/wpush/v2/gAAAAA";
    auto parsed = parseSubscription(subscriptionJSON(endpoint));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->endpoint, endpoint);
    EXPECT_EQ(parsed->auth.size(), authSecretSize);
    EXPECT_FALSE(parsed->expirationTime);
    // What the store keeps reads back the same.
    EXPECT_EQ(parseSubscription(encode(*parsed)), parsed);
    EXPECT_EQ(parseSubscription(subscriptionJSON(endpoint, receiverPublic, receiverAuth, "1800000000000"))->expirationTime,
              1800000000000.0);

    std::string longest = "https://push.example.net/" + std::string(maxEndpointLength - 25, 'a');
    EXPECT_TRUE(parseSubscription(subscriptionJSON(longest)));
    Bytes offCurve = b64(receiverPublic);
    offCurve[64] ^= 1;
    Bytes compressed = b64(receiverPublic);
    compressed.resize(33);
    compressed[0] = 0x02;

    struct Case {
        std::string body;
        SubscriptionError error;
    } cases[] = {
        {std::string(subscriptionBodyLimit + 1, ' '), SubscriptionError::tooLarge},
        {"[]", SubscriptionError::notJSON},
        {"{", SubscriptionError::notJSON},
        {R"({"endpoint":"https://x.net/p"})", SubscriptionError::wrongShape},
        {R"({"endpoint":5,"keys":{"p256dh":"a","auth":"b"}})", SubscriptionError::wrongShape},
        {R"({"endpoint":"https://x.net/p","keys":{"p256dh":"a"}})", SubscriptionError::wrongShape},
        {subscriptionJSON(longest + "a"), SubscriptionError::badEndpoint},
        {subscriptionJSON("http://push.example.net/p"), SubscriptionError::badEndpoint},
        {subscriptionJSON("https://user:pw@push.example.net/p"), SubscriptionError::badEndpoint},
        {subscriptionJSON("https://push.example.net/p#f"), SubscriptionError::badEndpoint},
        {subscriptionJSON("https://push.example.net/a b"), SubscriptionError::badEndpoint},
        {subscriptionJSON("/relative"), SubscriptionError::badEndpoint},
        {subscriptionJSON(endpoint, base64url(offCurve)), SubscriptionError::badP256dh},
        {subscriptionJSON(endpoint, base64url(compressed)), SubscriptionError::badP256dh},
        {subscriptionJSON(endpoint, "!!!"), SubscriptionError::badP256dh},
        {subscriptionJSON(endpoint, receiverPublic, base64url(Bytes(15, 1))), SubscriptionError::badAuth},
        {subscriptionJSON(endpoint, receiverPublic, base64url(Bytes(17, 1))), SubscriptionError::badAuth},
        {subscriptionJSON(endpoint, receiverPublic, receiverAuth, "\"soon\""), SubscriptionError::badExpiration},
        {subscriptionJSON(endpoint, receiverPublic, receiverAuth, "-1"), SubscriptionError::badExpiration},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSubscription(c.body).error(), c.error) << c.body.substr(0, 200);

    for (std::string good : {"a", "phone-1_A"}) EXPECT_TRUE(isSubscriptionID(good)) << good;
    EXPECT_TRUE(isSubscriptionID(std::string(64, 'z')));
    for (auto bad : {"", "a.b", "a/b", "%41", "é"}) EXPECT_FALSE(isSubscriptionID(bad)) << bad;
    EXPECT_FALSE(isSubscriptionID(std::string(65, 'z')));
}

TEST(WebPushMessage, CarriesTheEnvelopeAsUploaded) {
    std::string envelope = "{\"schemaVersion\":1, \"sourceID\":\"mac-1\"}\n";
    EXPECT_EQ(message("mac-1", 7, envelope),
              "{\"sourceID\":\"mac-1\",\"sequence\":7,\"envelope\":{\"schemaVersion\":1, \"sourceID\":\"mac-1\"}\n}");
    EXPECT_EQ(message("mac-\"1", 18446744073709551615ull), R"({"sourceID":"mac-\"1","sequence":18446744073709551615})");
}

TEST(WebPushAddresses, OnlyPublicOnesAreReachable) {
    struct Case {
        const char* address;
        bool reachable;
    } cases[] = {
        {"8.8.8.8", true},         {"142.250.1.1", true},     {"127.0.0.1", false},   {"127.9.9.9", false},
        {"10.1.2.3", false},       {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.1", true},
        {"192.168.1.1", false},    {"169.254.169.254", false}, {"100.64.0.1", false}, {"0.0.0.0", false},
        {"224.0.0.1", false},      {"255.255.255.255", false}, {"2001:4860::8888", true}, {"::1", false},
        {"::", false},             {"fe80::1", false},        {"fd00::1", false},     {"ff02::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false}, {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage storage{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
            v6->sin6_family = AF_INET6;
        }
        EXPECT_EQ(isPublicAddress(reinterpret_cast<sockaddr*>(&storage)), c.reachable) << c.address;
    }
}

namespace {

PushJob job(std::string id, std::string source, std::uint64_t sequence, bool withEnvelope = true) {
    return PushJob{"c", std::move(id), "{}", std::move(source), sequence,
                   withEnvelope ? std::optional<std::string>("{}") : std::nullopt};
}

AttemptResult answered(int status, std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
    return AttemptResult{AttemptResult::Kind::answered, status, retryAfter, {}};
}

}  // namespace

TEST(PushDelivery, WhatEachAnswerLeadsTo) {
    const auto t0 = Clock::time_point{} + 1000s;
    struct Case {
        const char* name;
        AttemptResult result;
        bool deleted;
        bool logged;
        std::optional<std::chrono::seconds> resentAfter;  // nothing: not sent again
        bool resentWithEnvelope = true;
        bool sentWithEnvelope = true;
    } cases[] = {
        {"201 done", answered(201), false, false, {}},
        {"202 done", answered(202), false, false, {}},
        {"404 gone", answered(404), true, false, {}},
        {"410 gone", answered(410), true, false, {}},
        {"413 resent without envelope", answered(413), false, false, 0s, false},
        {"413 without envelope dropped", answered(413), false, true, {}, false, false},
        {"429 after Retry-After", answered(429, 7s), false, false, 7s},
        {"503 after backoff", answered(503), false, false, 2s},
        {"500 Retry-After capped", answered(500, 100000s), false, false, 600s},
        {"no answer after backoff", AttemptResult{AttemptResult::Kind::transportFailed, 0, {}, "timeout"}, false, false, 2s},
        {"400 dropped", answered(400), false, true, {}},
        {"403 dropped", answered(403), false, true, {}},
        {"refused address dropped", AttemptResult{AttemptResult::Kind::refused, 0, {}, "private address"}, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryQueue queue;
        ASSERT_TRUE(queue.offer(job("s", "mac-1", 1, c.sentWithEnvelope)));
        auto sent = queue.take(t0, 10);
        ASSERT_EQ(sent.size(), 1u);
        auto outcome = queue.finished(sent[0], c.result, t0);
        EXPECT_EQ(outcome.deleteSubscription, c.deleted);
        EXPECT_EQ(outcome.log.has_value(), c.logged);
        if (!c.resentAfter) {
            EXPECT_FALSE(queue.nextDue());
            EXPECT_TRUE(queue.take(t0 + 3600s, 10).empty());
            continue;
        }
        ASSERT_TRUE(queue.nextDue());
        EXPECT_LE(*queue.nextDue(), t0 + *c.resentAfter);
        if (*c.resentAfter > 0s) {
            EXPECT_TRUE(queue.take(t0 + *c.resentAfter - 1s, 10).empty());
        }
        auto again = queue.take(t0 + *c.resentAfter, 10);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].envelope.has_value(), c.resentWithEnvelope);
    }
}

TEST(PushDelivery, RetriesAreBoundedAndBackOff) {
    DeliveryQueue queue;
    auto now = Clock::time_point{} + 1000s;
    queue.offer(job("s", "mac-1", 1));
    std::vector<std::chrono::seconds> waits;
    std::optional<std::string> log;
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto sent = queue.take(now, 10);
        if (sent.empty()) break;
        log = queue.finished(sent[0], answered(503), now).log;
        if (auto due = queue.nextDue()) {
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due - now));
            now = *due;
        }
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s}));  // five attempts in all
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("503"), std::string::npos);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(PushDelivery, OneInFlightPerSubscriptionAndNewerReplacesWaiting) {
    DeliveryQueue queue;
    auto now = Clock::time_point{} + 1000s;
    queue.offer(job("phone", "mac-1", 1));
    queue.offer(job("tablet", "mac-1", 1));
    auto first = queue.take(now, 10);
    ASSERT_EQ(first.size(), 2u);  // different subscriptions go side by side
    // While phone's push is under way: three more of mac-1 and one of another computer.
    queue.offer(job("phone", "mac-1", 2));
    queue.offer(job("phone", "mac-2", 5));
    queue.offer(job("phone", "mac-1", 3));
    queue.offer(job("phone", "mac-1", 4));
    queue.offer(job("phone", "mac-1", 3));  // an older one arriving late changes nothing
    EXPECT_TRUE(queue.take(now, 10).empty());
    EXPECT_EQ(queue.inFlight(), 2u);
    EXPECT_EQ(queue.waiting(), 2u);

    queue.finished(first[0], answered(201), now);
    auto second = queue.take(now, 10);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].source, "mac-1");
    EXPECT_EQ(second[0].sequence, 4u);
    queue.finished(second[0], answered(201), now);
    auto third = queue.take(now, 10);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].source, "mac-2");

    // A failed push whose source has a newer one waiting is not sent again; the newer goes
    // after the wait the push service asked for.
    queue.offer(job("phone", "mac-2", 6));
    queue.finished(third[0], answered(429, 5s), now);
    EXPECT_TRUE(queue.take(now + 4s, 10).empty());
    auto fourth = queue.take(now + 5s, 10);
    ASSERT_EQ(fourth.size(), 1u);
    EXPECT_EQ(fourth[0].sequence, 6u);

    // Gone: what waited for that subscription goes too.
    queue.offer(job("phone", "mac-3", 1));
    queue.finished(fourth[0], answered(410), now + 5s);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(PushDelivery, AnUploadThatAsksForNoPushOnlyBringsWaitingOnesUpToDate) {
    DeliveryQueue queue;
    auto now = Clock::time_point{} + 1000s;
    queue.refresh("c", "mac-1", 1, "{}");
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_FALSE(queue.nextDue());

    // phone's push of mac-1 #2 is under way, #3 and mac-2's wait behind it.
    queue.offer(job("phone", "mac-1", 2));
    auto first = queue.take(now, 10);
    queue.offer(job("phone", "mac-1", 3));
    queue.offer(job("phone", "mac-2", 1));
    queue.refresh("c", "mac-1", 5, R"({"newest":5})");
    queue.refresh("c", "mac-1", 4, R"({"late":4})");      // older than what waits: nothing
    queue.refresh("other", "mac-1", 9, R"({"other":9})");  // another channel's source
    queue.refresh("c", "mac-3", 1, R"({"mac-3":1})");     // nothing of it waits: no push
    EXPECT_EQ(queue.waiting(), 2u);
    queue.finished(first.at(0), answered(201), now);
    std::vector<std::pair<std::string, std::uint64_t>> sent;
    std::vector<std::optional<std::string>> envelopes;
    for (auto due = queue.take(now, 10); !due.empty(); due = queue.take(now, 10)) {
        sent.emplace_back(due[0].source, due[0].sequence);
        envelopes.push_back(due[0].envelope);
        queue.finished(due[0], answered(201), now);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::uint64_t>>{{"mac-1", 5}, {"mac-2", 1}}));
    EXPECT_EQ(envelopes.at(0), R"({"newest":5})");

    // A push that keeps failing ends after its five attempts even when every attempt is
    // followed by a newer upload: each retry carries the newest envelope, the count goes on.
    DeliveryQueue failing;
    failing.offer(job("s", "mac-1", 1));
    std::vector<std::uint64_t> attempts;
    for (auto due = failing.nextDue(); due; due = failing.nextDue()) {
        auto taken = failing.take(*due, 10);
        ASSERT_EQ(taken.size(), 1u);
        attempts.push_back(taken[0].sequence);
        failing.finished(taken[0], answered(503), *due);
        failing.refresh("c", "mac-1", taken[0].sequence + 1, "{}");
    }
    EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(PushDelivery, EachReasonIsLoggedOncePerSubscription) {
    DeliveryQueue queue;
    auto now = Clock::time_point{} + 1000s;
    auto attempt = [&](const std::string& id, std::uint64_t sequence, int status) {
        queue.offer(job(id, "mac-1", sequence));
        return queue.finished(queue.take(now, 1).at(0), answered(status), now).log.has_value();
    };
    EXPECT_TRUE(attempt("phone", 1, 403));
    EXPECT_FALSE(attempt("phone", 2, 403));
    EXPECT_TRUE(attempt("phone", 3, 400));
    EXPECT_TRUE(attempt("tablet", 1, 403));
}

TEST(PushDelivery, RetryAfterInSecondsOrAsADate) {
    const std::time_t now = 1796979600;  // Fri, 11 Dec 2026 09:00:00 GMT
    struct Case {
        const char* value;
        std::optional<std::chrono::seconds> delay;
    } cases[] = {
        {"0", 0s},
        {"120", 120s},
        {" 30 ", 30s},
        {"99999999999999999999999", std::chrono::seconds(2147483647)},
        {"Fri, 11 Dec 2026 09:01:30 GMT", 90s},
        {"Fri, 11 Dec 2026 08:00:00 GMT", 0s},
        {"-5", std::nullopt},
        {"5s", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.delay) << c.value;
}

TEST(PushDelivery, QueueIsBounded) {
    DeliveryQueue queue(DeliverySettings{5, 2s, 600s, 3});
    EXPECT_TRUE(queue.offer(job("a", "mac-1", 1)));
    EXPECT_TRUE(queue.offer(job("b", "mac-1", 1)));
    EXPECT_TRUE(queue.offer(job("c", "mac-1", 1)));
    EXPECT_FALSE(queue.offer(job("d", "mac-1", 1)));
    EXPECT_TRUE(queue.offer(job("a", "mac-1", 2)));  // replacing takes no room
    EXPECT_EQ(queue.take(Clock::time_point{}, 2).size(), 2u);
}
