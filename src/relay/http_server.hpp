#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/error.hpp"

#include "relay/static_files.hpp"
#include "relay/service.hpp"
#include "relay/stream_queue.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace vigilorb::relay {

struct ServerOptions {
    std::string host = "127.0.0.1";  // numeric IPv4 or IPv6 address
    std::uint16_t port = 8443;       // 0: any free port (see HttpServer::port)
    std::optional<std::string> tlsCertificatePEM;
    std::optional<std::string> tlsKeyPEM;
    unsigned threads = 4;                 // event threads; none is ever held by a slow client
    unsigned maxConnections = 2048;       // in all, SSE streams included
    unsigned connectionsPerAddress = 64;  // 0: no limit (behind a reverse proxy)
    unsigned maxSubscribers = 1024;       // SSE streams in all
    unsigned subscribersPerChannel = 16;
    unsigned streamsPerAddress = 16;              // SSE streams from one client address; 0: no limit
    std::size_t streamMemory = 64 * 1024 * 1024;  // bytes all SSE streams may hold queued together
    std::size_t headerMemory = 32 * 1024;         // request line and headers; above: 431
    unsigned idleTimeoutSeconds = 10;             // no byte in either direction for this long
    std::chrono::seconds requestDeadline{30};     // a request, body included, from the previous answer (or the
                                                  // connection's opening) to its own
    std::chrono::seconds keepAliveInterval{15};   // comment lines on idle SSE streams
    std::chrono::seconds sweepInterval{60};       // expiry of old envelopes
    bool trustProxy = false;  // take X-Real-IP from a loopback peer as the client address
    std::shared_ptr<const StaticFiles> page;  // the phone page at the root; none: the API only
};

class Subscriber;

enum class ServerStartError {
    notNumericAddress,  // the host is not a numeric IPv4 or IPv6 address
    noTLS,              // TLS is asked for and this libmicrohttpd has none
    cannotListen,       // the address is taken or not this host's, or the certificate or key is not usable
};
// The detail is what the relay prints.
using ServerStartFailure = Error<ServerStartError>;

// The HTTP side of the relay on GNU libmicrohttpd: an event-driven server whose threads never
// wait for a client (slow and idle clients cost a connection slot and a little memory, both
// bounded), optional TLS (GnuTLS), and Server-Sent Events by suspending a connection until its
// channel has something new.
class HttpServer {
public:
    HttpServer(RelayService& service, Store& store, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and starts the housekeeping thread.
    [[nodiscard]] std::expected<void, ServerStartFailure> start();
    void stop();
    std::uint16_t port() const;
    std::size_t subscriberCount() const;

    // Hands an envelope to the channel's subscribers (the store's listener).
    void publish(const std::string& channel, const StoredEnvelope& stored);
    // Every stream looks at the store again (the store's gap listener).
    void refetchAll();

private:
    struct Tracked {
        std::chrono::steady_clock::time_point started;  // opened, or the previous request answered
        bool active = true;                              // false once cut off
        bool streaming = false;
        const Subscriber* stream = nullptr;  // set while streaming (identity only)
    };

    friend struct Callbacks;  // the libmicrohttpd callbacks

    bool answer(MHD_Connection* connection, const Response& response);
    bool subscribe(MHD_Connection* connection, const Response& response);
    std::string clientAddress(MHD_Connection* connection);
    // The housekeeping thread (http_housekeeping.cpp).
    void housekeeping();
    std::vector<const Subscriber*> cutOffLateRequests(std::chrono::steady_clock::time_point now);
    void closeStreams(const std::vector<const Subscriber*>& streams);
    void removeSubscriber(Subscriber* subscriber);
    void closeSubscribers();

    RelayService& service_;
    Store& store_;
    ServerOptions options_;
    std::string certificate_, key_;
    MHD_Daemon* daemon_ = nullptr;

    StreamBudget streamBudget_;
    mutable std::mutex subscribersMutex_;
    std::multimap<std::string, std::shared_ptr<Subscriber>> subscribers_;
    std::map<std::string, unsigned> streamsByAddress_;

    std::mutex trackedMutex_;
    std::map<MHD_Connection*, Tracked> tracked_;

    std::mutex housekeepingMutex_;
    std::condition_variable housekeepingWake_;
    bool stopping_ = false;
    std::thread housekeeper_;
};

}  // namespace vigilorb::relay
