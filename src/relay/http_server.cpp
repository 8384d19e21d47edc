#include "relay/http_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "relay/protocol.hpp"
#include "relay/rate_limiter.hpp"
#include "relay/socket_address.hpp"
#include "relay/subscriber.hpp"

namespace vigilorb::relay {

namespace {

// Per request: the body read so far.
struct RequestState {
    std::string body;
    bool tooLarge = false;
};

struct StreamHandle {
    HttpServer* server;
    std::shared_ptr<Subscriber> subscriber;
};

std::optional<std::string> header(MHD_Connection* c, const char* name) {
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// TLS 1.2 and 1.3 only, authenticated encryption only (no CBC, no SHA-1 MACs) and forward
// secrecy only: what every phone and browser of the last years offers. GnuTLS's defaults would
// still accept TLS 1.0 and CBC suites.
constexpr const char* tlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305:+AES-256-GCM:+AES-128-GCM:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";

// Connections the kernel may hold waiting for the library to accept them.
constexpr intptr_t listenBacklog = 512;
// How much of an event stream the library asks for at a time.
constexpr std::size_t streamBlockSize = 16 * 1024;
// How long stop() waits for the event streams to end before stopping the library regardless,
// and how often it looks.
constexpr auto streamsEndWait = std::chrono::seconds(5);
constexpr auto streamsEndCheck = std::chrono::milliseconds(10);

// Paths are checked segment by segment, so the library must not decode them first.
std::size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

struct Callbacks {
    static MHD_Result request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* upload, std::size_t* uploadSize, void** state) {
        auto* self = static_cast<HttpServer*>(cls);
        auto* request = static_cast<RequestState*>(*state);
        bool isPut = std::strcmp(method, "PUT") == 0;
        if (!request) {
            // Headers are in; the answer comes on a later call (answering now would make the
            // library close a connection the client may want to keep).
            request = new RequestState;
            *state = request;
            if (isPut) {
                // Refuse a declared oversize body before reading any of it.
                auto length = header(connection, "Content-Length");
                if (length) {
                    errno = 0;
                    char* end = nullptr;
                    unsigned long long n = std::strtoull(length->c_str(), &end, 10);
                    if (errno || end == length->c_str() || n > bodyLimit) request->tooLarge = true;
                }
            }
            if (!request->tooLarge) return MHD_YES;
        } else if (*uploadSize != 0) {
            if (!request->tooLarge) {
                if (request->body.size() + *uploadSize > bodyLimit) {
                    request->tooLarge = true;
                    request->body.clear();
                    request->body.shrink_to_fit();
                } else {
                    request->body.append(upload, *uploadSize);
                }
            }
            // Past the limit the rest is read and dropped (the request deadline bounds how
            // long); the library only lets the answer go out once the body has been consumed.
            *uploadSize = 0;
            return MHD_YES;
        }

        if (self->options_.page)
            if (auto page = self->options_.page->answer(method, url, header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING)))
                return self->answer(connection, *page) ? MHD_YES : MHD_NO;
        Request r;
        r.method = method;
        r.path = url;
        r.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        r.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        r.push = header(connection, std::string(security::relayPushHeader).c_str());
        r.body = std::move(request->body);
        r.bodyTooLarge = request->tooLarge;
        r.clientAddress = self->clientAddress(connection);
        auto response = self->service_.handle(r);
        if (response.subscribeChannel) return self->subscribe(connection, response) ? MHD_YES : MHD_NO;
        return self->answer(connection, response) ? MHD_YES : MHD_NO;
    }

    // An answered request starts the deadline of the next one on a kept-alive connection, so
    // the wait between requests and a trickled request line count against it too.
    static void completed(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
        delete static_cast<RequestState*>(*state);
        *state = nullptr;
        auto* self = static_cast<HttpServer*>(cls);
        std::lock_guard lock(self->trackedMutex_);
        auto it = self->tracked_.find(connection);
        if (it != self->tracked_.end()) it->second.started = std::chrono::steady_clock::now();
    }

    static void connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<HttpServer*>(cls);
        std::lock_guard lock(self->trackedMutex_);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            self->tracked_[connection] = HttpServer::Tracked{std::chrono::steady_clock::now(), true, false};
        else
            self->tracked_.erase(connection);
    }

    static ssize_t stream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
        return static_cast<StreamHandle*>(cls)->subscriber->read(buffer, max);
    }

    static void streamEnded(void* cls) {
        auto* handle = static_cast<StreamHandle*>(cls);
        handle->server->removeSubscriber(handle->subscriber.get());
        delete handle;
    }
};

HttpServer::HttpServer(RelayService& service, Store& store, ServerOptions options)
    : service_(service), store_(store), options_(std::move(options)), streamBudget_(options_.streamMemory) {}

HttpServer::~HttpServer() { stop(); }

std::expected<void, ServerStartFailure> HttpServer::start() {
    sockaddr_storage address{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, options_.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options_.port);
    } else if (inet_pton(AF_INET6, options_.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options_.port);
        flags |= MHD_USE_IPv6;
    } else {
        return std::unexpected(
            ServerStartFailure{ServerStartError::notNumericAddress, "not a numeric IP address: " + options_.host});
    }
    bool tls = options_.tlsCertificatePEM.has_value();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
            return std::unexpected(ServerStartFailure{ServerStartError::noTLS, "this libmicrohttpd has no TLS support"});
        flags |= MHD_USE_TLS;
        certificate_ = *options_.tlsCertificatePEM;
        key_ = options_.tlsKeyPEM.value_or("");
    }

    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options_.threads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options_.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.idleTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.headerMemory), nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, listenBacklog, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection), this},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&keepEscapes), nullptr},
    };
    if (options_.connectionsPerAddress > 0)
        items.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(options_.connectionsPerAddress),
                         nullptr});
    if (tls) {
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
        items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tlsPriorities)});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});

    daemon_ = MHD_start_daemon(flags, options_.port, nullptr, nullptr, &Callbacks::request, this, MHD_OPTION_ARRAY,
                               items.data(), MHD_OPTION_END);
    if (!daemon_)
        return std::unexpected(ServerStartFailure{
            ServerStartError::cannotListen, "cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                                                (tls ? " (or the TLS certificate or key is not usable)" : "")});
    {
        std::lock_guard lock(housekeepingMutex_);
        stopping_ = false;
    }
    housekeeper_ = std::thread([this] { housekeeping(); });
    return {};
}

void HttpServer::stop() {
    if (!daemon_) return;
    {
        std::lock_guard lock(housekeepingMutex_);
        stopping_ = true;
    }
    housekeepingWake_.notify_all();
    if (housekeeper_.joinable()) housekeeper_.join();
    // Suspended connections must be resumed and ended before the daemon may stop.
    closeSubscribers();
    auto deadline = std::chrono::steady_clock::now() + streamsEndWait;
    while (subscriberCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(streamsEndCheck);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

std::uint16_t HttpServer::port() const {
    if (!daemon_) return 0;
    auto info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

std::size_t HttpServer::subscriberCount() const {
    std::lock_guard lock(subscribersMutex_);
    return subscribers_.size();
}

std::string HttpServer::clientAddress(MHD_Connection* connection) {
    auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* peer = info ? info->client_addr : nullptr;
    if (options_.trustProxy && isLoopback(peer)) {
        if (auto forwarded = header(connection, "X-Real-IP"); forwarded && !forwarded->empty()) return *forwarded;
    }
    return addressText(peer);
}

bool HttpServer::answer(MHD_Connection* connection, const Response& response) {
    auto* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (!r) return false;
    if (!response.body.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    bool ok = MHD_queue_response(connection, static_cast<unsigned>(response.status), r) == MHD_YES;
    MHD_destroy_response(r);
    return ok;
}

bool HttpServer::subscribe(MHD_Connection* connection, const Response& response) {
    const std::string& channel = *response.subscribeChannel;
    auto address = rateLimitKey(clientAddress(connection));
    std::vector<std::string> stored;
    try {
        for (auto& summary : store_.sources(channel, Date::now() - service_.settings().maxAgeSeconds))
            stored.push_back(std::move(summary.source));
    } catch (const StoreUnavailable&) {
        return answer(connection, Response{503, "{\"error\":\"storage is unavailable; try again later\"}\n",
                                           "application/json", {{"Retry-After", "10"}}, std::nullopt});
    }
    auto subscriber = std::make_shared<Subscriber>(channel, address, connection, store_,
                                                   service_.settings().maxAgeSeconds, streamBudget_);
    {
        std::lock_guard lock(subscribersMutex_);
        if (options_.streamsPerAddress > 0 && streamsByAddress_[address] >= options_.streamsPerAddress) {
            if (streamsByAddress_[address] == 0) streamsByAddress_.erase(address);
            return answer(connection, Response{429, "{\"error\":\"too many event streams from this address\"}\n",
                                               "application/json", {{"Retry-After", "30"}}, std::nullopt});
        }
        if (subscribers_.size() >= options_.maxSubscribers ||
            subscribers_.count(channel) >= options_.subscribersPerChannel ||
            streamBudget_.used() >= streamBudget_.limit()) {
            if (streamsByAddress_[address] == 0) streamsByAddress_.erase(address);
            Response busy{503, "{\"error\":\"too many event streams; try again later\"}\n", "application/json",
                          {{"Retry-After", "30"}}, std::nullopt};
            return answer(connection, busy);
        }
        subscribers_.emplace(channel, subscriber);
        ++streamsByAddress_[address];
    }
    {
        std::lock_guard lock(trackedMutex_);
        auto it = tracked_.find(connection);
        if (it != tracked_.end()) {
            it->second.streaming = true;
            it->second.stream = subscriber.get();
        }
    }
    subscriber->open(std::move(stored));
    auto* handle = new StreamHandle{this, subscriber};
    auto* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, streamBlockSize, &Callbacks::stream, handle,
                                                &Callbacks::streamEnded);
    if (!r) {
        Callbacks::streamEnded(handle);
        return false;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    bool ok = MHD_queue_response(connection, MHD_HTTP_OK, r) == MHD_YES;
    MHD_destroy_response(r);
    return ok;
}

void HttpServer::publish(const std::string& channel, const StoredEnvelope& stored) {
    std::lock_guard lock(subscribersMutex_);
    auto [first, last] = subscribers_.equal_range(channel);
    if (first == last) return;
    // One copy of the event for all of the channel's streams.
    auto event = std::make_shared<const std::string>(sseEvent(stored.envelope, stored.sequence));
    for (auto it = first; it != last; ++it) it->second->offer(stored, event);
}

void HttpServer::refetchAll() {
    std::lock_guard lock(subscribersMutex_);
    for (auto& [channel, subscriber] : subscribers_) subscriber->refetch();
}

void HttpServer::removeSubscriber(Subscriber* subscriber) {
    std::lock_guard lock(subscribersMutex_);
    auto [first, last] = subscribers_.equal_range(subscriber->channel);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == subscriber) {
            subscribers_.erase(it);
            if (auto count = streamsByAddress_.find(subscriber->address);
                count != streamsByAddress_.end() && --count->second == 0)
                streamsByAddress_.erase(count);
            return;
        }
    }
}

void HttpServer::closeSubscribers() {
    std::lock_guard lock(subscribersMutex_);
    for (auto& [channel, subscriber] : subscribers_) subscriber->close();
}

}  // namespace vigilorb::relay
