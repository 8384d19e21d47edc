#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "relay/push_delivery.hpp"
#include "relay/push_store.hpp"
#include "relay/web_push.hpp"

namespace vigilorb::relay {

struct PushSenderOptions {
    std::string contact;                  // VAPID "sub": a mailto: or https: URI
    bool allowPrivateEndpoints = false;   // tests, and push services inside one's own network
    std::chrono::seconds timeout{30};     // one attempt, connection included
    int ttlSeconds = 3600;                // how long the push service may hold a message
    std::size_t maxTransfers = 32;        // attempts under way at once
    std::size_t maxHandedOver = 10000;    // stored envelopes not yet turned into pushes
    webpush::DeliverySettings delivery;
};

// Sends the pushes on a thread of its own with libcurl's multi interface, so an upload's answer
// never waits for a push service. HTTPS only, certificates always checked (SSL_CERT_FILE and
// SSL_CERT_DIR name the authorities when set), no redirects, no proxy, and no connection to a
// loopback, link-local or private address unless allowed.
class PushSender {
public:
    using Log = std::function<void(const std::string& line)>;

    PushSender(PushStore& store, webpush::KeyPair key, PushSenderOptions options, Log log);
    ~PushSender();
    PushSender(const PushSender&) = delete;
    PushSender& operator=(const PushSender&) = delete;

    void start();
    // Ends the thread; attempts under way are abandoned.
    void stop();

    // An envelope was accepted: one push per subscription of the channel when its upload asked
    // for one, else only the pushes of its source still waiting carry it. Returns at once.
    void envelopeStored(const std::string& channel, const StoredEnvelope& stored, webpush::UploadPush push);

private:
    struct Transfer;
    struct HandedOver {
        std::string channel, source;
        std::uint64_t sequence;
        std::optional<std::string> envelope;
        webpush::UploadPush push;
    };

    void run();
    void queueJobs(std::deque<HandedOver> batch);
    // Sets up the attempt, or settles it at once (transfer->easy stays null).
    void begin(void* multi, Transfer* transfer);
    void complete(Transfer& transfer, int code);
    void finish(const webpush::PushJob& job, const webpush::AttemptResult& result);

    PushStore& store_;
    webpush::KeyPair key_;
    PushSenderOptions options_;
    Log log_;
    webpush::DeliveryQueue queue_;  // only the sender thread touches these two
    bool queueFullLogged_ = false;

    std::mutex mutex_;
    std::deque<HandedOver> handedOver_;
    bool stopping_ = false;
    bool overflowLogged_ = false;  // of handedOver_
    void* multi_ = nullptr;  // CURLM, for waking the thread
    std::thread thread_;
};

}  // namespace vigilorb::relay
