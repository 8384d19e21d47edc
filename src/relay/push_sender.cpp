#include "relay/push_sender.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "relay/socket_address.hpp"
#include "security/crypto.hpp"

namespace vigilorb::relay {

namespace {

// How long a VAPID token stays valid: well inside the 24 hours push services accept.
constexpr std::int64_t tokenLifetime = 12 * 3600;
// With nothing due the sender thread still looks at its queue this often.
constexpr long long longestWaitMilliseconds = 60'000;
// Connecting to a push service may take this long at most, however long the whole attempt may.
constexpr long long connectTimeoutMilliseconds = 10'000;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::optional<std::chrono::seconds> retryAfter(CURL* easy) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header->value)
        return std::nullopt;
    return webpush::parseRetryAfter(header->value, std::time(nullptr));
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    });
}

}  // namespace

struct PushSender::Transfer {
    webpush::PushJob job;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    bool allowPrivate = false;
    std::string refusedAddress;  // set when the endpoint led to an address the relay must not reach
    char error[CURL_ERROR_SIZE] = "";

    ~Transfer() {
        curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }

    static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
        auto* t = static_cast<Transfer*>(self);
        if (!t->allowPrivate && !webpush::isPublicAddress(&address->addr)) {
            t->refusedAddress = addressText(&address->addr);
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

PushSender::PushSender(PushStore& store, webpush::KeyPair key, PushSenderOptions options, Log log)
    : store_(store), key_(std::move(key)), options_(std::move(options)), log_(std::move(log)),
      queue_(options_.delivery) {
    globalInit();
}

PushSender::~PushSender() { stop(); }

void PushSender::start() {
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("libcurl: out of memory");
    thread_ = std::thread([this] { run(); });
}

void PushSender::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
    std::lock_guard lock(mutex_);
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    multi_ = nullptr;
}

void PushSender::envelopeStored(const std::string& channel, const StoredEnvelope& stored, webpush::UploadPush push) {
    // Only an envelope that fits one record travels with the push; the page fetches the others.
    std::optional<std::string> envelope;
    if (stored.envelope.size() <= webpush::maxPlaintext &&
        webpush::message(stored.source, stored.sequence, stored.envelope).size() <= webpush::maxPlaintext)
        envelope = stored.envelope;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !multi_) return;
        if (handedOver_.size() >= options_.maxHandedOver) {
            if (!overflowLogged_) log_("push notifications are falling behind; some are skipped");
            overflowLogged_ = true;
            return;
        }
        handedOver_.push_back(HandedOver{channel, stored.source, stored.sequence, std::move(envelope), push});
        // Under the lock, so that stop() cannot free the handle meanwhile.
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
}

void PushSender::queueJobs(std::deque<HandedOver> batch) {
    for (auto& stored : batch) {
        if (stored.push == webpush::UploadPush::refreshOnly) {
            queue_.refresh(stored.channel, stored.source, stored.sequence, stored.envelope);
            continue;
        }
        std::vector<StoredSubscription> subscriptions;
        try {
            subscriptions = store_.subscriptions(stored.channel);
        } catch (const StoreUnavailable& e) {
            log_(std::string("push skipped: ") + e.what());
            continue;
        }
        for (auto& s : subscriptions) {
            if (queue_.offer(webpush::PushJob{stored.channel, s.id, std::move(s.subscription), stored.source,
                                              stored.sequence, stored.envelope}))
                continue;
            if (!queueFullLogged_) log_("push notifications are falling behind; some are skipped");
            queueFullLogged_ = true;
        }
    }
}

void PushSender::run() {
    auto* multi = static_cast<CURLM*>(multi_);
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;
    while (true) {
        std::deque<HandedOver> batch;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            batch.swap(handedOver_);
        }
        queueJobs(std::move(batch));
        if (transfers.size() < options_.maxTransfers) {
            for (auto& job : queue_.take(webpush::Clock::now(), options_.maxTransfers - transfers.size())) {
                auto t = std::make_unique<Transfer>();
                t->job = std::move(job);
                try {
                    begin(multi, t.get());
                } catch (const std::exception& e) {
                    // Out of memory or a broken library: this push is lost, the relay goes on.
                    if (t->easy) curl_multi_remove_handle(multi, t->easy);
                    finish(t->job, webpush::AttemptResult{webpush::AttemptResult::Kind::refused, 0, {}, e.what()});
                    continue;
                }
                if (t->easy) transfers.emplace(t->easy, std::move(t));
            }
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        bool completed = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = transfers.find(message->easy_handle);
            curl_multi_remove_handle(multi, message->easy_handle);
            if (it == transfers.end()) continue;
            complete(*it->second, message->data.result);
            transfers.erase(it);
            completed = true;
        }
        // A finished attempt may make another due at once (413, or the next waiting message).
        int wait = static_cast<int>(longestWaitMilliseconds);
        if (completed) wait = 0;
        else if (auto due = queue_.nextDue(); due && transfers.size() < options_.maxTransfers)
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*due - webpush::Clock::now()).count() + 1, 0,
                longestWaitMilliseconds));
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
}

void PushSender::begin(void* multiHandle, Transfer* t) {
    using webpush::AttemptResult;
    auto* multi = static_cast<CURLM*>(multiHandle);
    auto subscription = webpush::parseSubscription(t->job.subscription);
    if (!subscription) {
        finish(t->job, AttemptResult{AttemptResult::Kind::refused, 0, {}, "the stored subscription is unreadable"});
        return;
    }
    auto nowUnix = static_cast<std::int64_t>(std::time(nullptr));
    if (subscription->expirationTime && *subscription->expirationTime < static_cast<double>(nowUnix) * 1000) {
        // Expired: as gone as a push service's 410.
        finish(t->job, AttemptResult{AttemptResult::Kind::answered, 410, {}, {}});
        return;
    }
    std::optional<std::string_view> envelope;
    if (t->job.envelope) envelope = *t->job.envelope;
    auto text = webpush::message(t->job.source, t->job.sequence, envelope);
    auto body = webpush::encrypt(security::crypto::bytesOf(text), subscription->p256dh, subscription->auth);
    auto audience = webpush::origin(subscription->endpoint);
    if (!body || !audience) {
        finish(t->job, AttemptResult{AttemptResult::Kind::refused, 0, {}, "the message cannot be encrypted"});
        return;
    }
    t->body.assign(body->begin(), body->end());
    t->allowPrivate = options_.allowPrivateEndpoints;
    auto authorization = "Authorization: " + webpush::vapidAuthorization(key_, *audience, nowUnix + tokenLifetime,
                                                                          options_.contact);
    for (const std::string& line :
         {authorization, std::string("Content-Type: application/octet-stream"),
          std::string("Content-Encoding: aes128gcm"), "TTL: " + std::to_string(options_.ttlSeconds),
          // The relay cannot tell a waiting approval from a clock tick; the phone decides what
          // to show, so every message asks to be delivered now.
          std::string("Urgency: high")})
        t->headers = curl_slist_append(t->headers, line.c_str());

    t->easy = curl_easy_init();
    CURL* easy = t->easy;
    if (!easy || !t->headers) throw std::runtime_error("libcurl: out of memory");
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    curl_easy_setopt(easy, CURLOPT_URL, subscription->endpoint.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // a proxy would hide where the connection goes
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(timeout, connectTimeoutMilliseconds)));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "vigilorb-relay");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw std::runtime_error("libcurl: cannot add a transfer");
}

void PushSender::complete(Transfer& t, int code) {
    using webpush::AttemptResult;
    AttemptResult result;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        result = AttemptResult{AttemptResult::Kind::answered, static_cast<int>(status), retryAfter(t.easy), {}};
    } else if (!t.refusedAddress.empty()) {
        result = AttemptResult{AttemptResult::Kind::refused, 0, {},
                               "the endpoint leads to " + t.refusedAddress +
                                   ", which is not a public address (--push-allow-private-endpoints allows it)"};
    } else {
        result = AttemptResult{AttemptResult::Kind::transportFailed, 0, {},
                               *t.error ? std::string(t.error) : curl_easy_strerror(static_cast<CURLcode>(code))};
    }
    finish(t.job, result);
}

void PushSender::finish(const webpush::PushJob& job, const webpush::AttemptResult& result) {
    auto outcome = queue_.finished(job, result, webpush::Clock::now());
    if (outcome.deleteSubscription) {
        try {
            store_.deleteSubscriptionIf(job.channel, job.subscriptionID, job.subscription);
        } catch (const StoreUnavailable& e) {
            log_(std::string("a gone push subscription was not removed: ") + e.what());
        }
    }
    if (outcome.log) log_(*outcome.log);
}

}  // namespace vigilorb::relay
