#include "relay/redis_store.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>

namespace vigilorb::relay {

namespace {

// The upload rule, atomic in Redis. Sequences are compared as decimal text (Lua numbers are
// doubles and would round above 2^53). KEYS[4], the channel's push subscriptions (kept by
// RedisPushStore), gets the lifetime of the rest: most uploads push nothing, and nothing else
// would renew it.
constexpr const char* putScript = R"lua(
local bound = redis.call('GET', KEYS[1])
if bound and bound ~= ARGV[1] then return 'wrongToken' end
local function above(a, b)
  if #a ~= #b then return #a > #b end
  return a > b
end
local expiredBefore = tonumber(ARGV[7])
local current = redis.call('HGET', KEYS[2], ARGV[2])
local known = false
if current then
  local seq, updated = string.match(current, '^(%d+) %S+ (%S+)$')
  if seq and tonumber(updated) >= expiredBefore then
    known = true
    if not above(ARGV[3], seq) then return 'staleSequence' end
  end
end
if not known then
  local live = 0
  local all = redis.call('HGETALL', KEYS[2])
  for i = 1, #all, 2 do
    if all[i] ~= ARGV[2] then
      local updated = tonumber(string.match(all[i + 1], ' (%S+)$'))
      if updated and updated >= expiredBefore then
        live = live + 1
      else
        redis.call('HDEL', KEYS[2], all[i])
        redis.call('HDEL', KEYS[3], all[i])
      end
    end
  end
  if live >= tonumber(ARGV[8]) then return 'tooManySources' end
end
if not bound then redis.call('SET', KEYS[1], ARGV[1]) end
redis.call('HSET', KEYS[2], ARGV[2], ARGV[3] .. ' ' .. ARGV[4] .. ' ' .. ARGV[5])
redis.call('HSET', KEYS[3], ARGV[2], ARGV[6])
local ttl = tonumber(ARGV[9])
for i = 1, 4 do redis.call('EXPIRE', KEYS[i], ttl) end
redis.call('PUBLISH', ARGV[11], ARGV[10] .. '\n' .. ARGV[2] .. '\n' .. ARGV[3] .. '\n' .. ARGV[6])
return 'stored'
)lua";

// Connecting, and each command after: past it the connection counts as broken.
constexpr timeval ioTimeout{5, 0};
// Redis forgets a channel this long after it would have expired here anyway.
constexpr long long keyLifetimeMarginSeconds = 24 * 3600;
// How long the constructor waits for the subscriber connection before serving regardless, and
// how often it looks.
constexpr std::chrono::milliseconds subscribeWait{10'000}, subscribeCheck{5};
// How soon the subscriber thread notices stopping, and how long it waits before connecting again
// (in steps, so that stopping is noticed meanwhile).
constexpr int stopCheckMilliseconds = 500;
constexpr std::chrono::milliseconds reconnectPause{1000}, reconnectStep{100};

struct ReplyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

std::string text(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : std::string(); }

std::string decimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

struct Meta {
    std::uint64_t sequence = 0;
    double generatedAt = 0;
    double updatedAt = 0;
};

std::optional<Meta> parseMeta(std::string_view text) {
    Meta m;
    auto first = text.find(' '), second = text.rfind(' ');
    if (first == std::string_view::npos || second == first) return std::nullopt;
    auto a = text.substr(0, first), b = text.substr(first + 1, second - first - 1), c = text.substr(second + 1);
    if (std::from_chars(a.data(), a.data() + a.size(), m.sequence).ec != std::errc() ||
        std::from_chars(b.data(), b.data() + b.size(), m.generatedAt).ec != std::errc() ||
        std::from_chars(c.data(), c.data() + c.size(), m.updatedAt).ec != std::errc())
        return std::nullopt;
    return m;
}

// A command failed because the connection is gone: Redis closed or reset it (as every idle pooled
// connection finds after a restart), so a new connection may well succeed.
class ConnectionClosed : public StoreUnavailable {
public:
    using StoreUnavailable::StoreUnavailable;
};

}  // namespace

class RedisStore::Connection {
public:
    explicit Connection(redisContext* c) : c_(c) {}
    ~Connection() { redisFree(c_); }
    redisContext* context() const { return c_; }
    bool broken() const { return c_->err != 0; }

    Reply command(std::initializer_list<std::string_view> args) { return command(std::vector(args)); }
    Reply command(const std::vector<std::string_view>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (auto a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        Reply r(static_cast<redisReply*>(
            redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        if (!r) failed(errno);
        if (r->type == REDIS_REPLY_ERROR && !text(r.get()).starts_with("NOSCRIPT")) {
            // Past its maxmemory Redis refuses writes with OOM.
            if (text(r.get()).starts_with("OOM")) throw StoreFull("redis: " + text(r.get()));
            throw StoreUnavailable("redis: " + text(r.get()));
        }
        return r;
    }
    // Sends several commands in one round trip.
    std::vector<Reply> pipeline(const std::vector<std::vector<std::string_view>>& commands) {
        for (const auto& args : commands) {
            std::vector<const char*> argv;
            std::vector<std::size_t> lengths;
            for (auto a : args) {
                argv.push_back(a.data());
                lengths.push_back(a.size());
            }
            redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lengths.data());
        }
        std::vector<Reply> replies;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            void* raw = nullptr;
            if (redisGetReply(c_, &raw) != REDIS_OK) failed(errno);
            Reply r(static_cast<redisReply*>(raw));
            if (r->type == REDIS_REPLY_ERROR) throw StoreUnavailable("redis: " + text(r.get()));
            replies.push_back(std::move(r));
        }
        return replies;
    }

    std::string scriptSHA;

private:
    // After a round trip failed, with the errno it left. A timeout is not a closed connection:
    // Redis is there but not answering, and trying again would only double the client's wait.
    [[noreturn]] void failed(int error) const {
        std::string message = std::string("redis: ") + c_->errstr;
        bool timedOut = error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
        if (c_->err == REDIS_ERR_EOF || (c_->err == REDIS_ERR_IO && !timedOut)) throw ConnectionClosed(message);
        throw StoreUnavailable(message);
    }

    redisContext* c_;
};

// A pooled connection, handed back on scope exit unless it broke.
class RedisStore::Lease {
public:
    explicit Lease(RedisStore& store) : store_(store) {
        std::unique_lock lock(store.poolMutex_);
        store.poolAvailable_.wait(lock, [&] { return !store.idle_.empty(); });
        connection_ = std::move(store.idle_.back());
        store.idle_.pop_back();
        lock.unlock();
        if (!connection_ || connection_->broken()) {
            try {
                renew();
            } catch (...) {
                giveBack(nullptr);
                throw;
            }
        }
    }
    ~Lease() { giveBack(connection_ && !connection_->broken() ? std::move(connection_) : nullptr); }
    Connection& operator*() { return *connection_; }

    // Replaces the held connection with a new one; throws StoreUnavailable when Redis cannot be
    // reached (the slot then goes back empty).
    void renew() {
        connection_.reset();
        connection_ = store_.connect();
        fresh_ = true;
    }
    // Whether the connection was made for this lease rather than taken from the pool.
    bool fresh() const { return fresh_; }

private:
    void giveBack(std::unique_ptr<Connection> c) {
        {
            std::lock_guard lock(store_.poolMutex_);
            store_.idle_.push_back(std::move(c));
        }
        store_.poolAvailable_.notify_one();
    }
    RedisStore& store_;
    std::unique_ptr<Connection> connection_;
    bool fresh_ = false;
};

// A pooled connection may have been closed by Redis while it sat idle (every one of them is after
// a restart): then `work` runs once more on a new connection. A new connection that fails, or a
// failure of any other kind, is the answer: a Redis that is down costs one failed connect.
template <class Work>
auto RedisStore::withConnection(Work work) {
    Lease lease(*this);
    try {
        return work(*lease);
    } catch (const ConnectionClosed&) {
        if (lease.fresh()) throw;
        lease.renew();
    }
    return work(*lease);
}

namespace {
// The URL itself is never repeated: it may carry the password.
RedisAddress parseOrThrow(const std::string& url) {
    auto address = parseRedisURL(url);
    if (!address) throw StoreUnavailable(redisAddressRefusal());
    return *address;
}
}  // namespace

RedisStore::RedisStore(const std::string& url, std::string keyPrefix, std::size_t connections)
    : RedisStore(parseOrThrow(url), std::move(keyPrefix), connections) {}

RedisStore::RedisStore(RedisAddress address, std::string keyPrefix, std::size_t connections)
    : address_(std::move(address)), prefix_(std::move(keyPrefix)), eventsChannel_(prefix_ + "events") {
    idle_.push_back(connect());  // fails now rather than on the first request
    for (std::size_t i = 1; i < connections; ++i) idle_.push_back(nullptr);
    subscriberThread_ = std::thread([this] { listen(); });
    // Serve only once envelopes stored through other processes will be heard.
    auto deadline = std::chrono::steady_clock::now() + subscribeWait;
    while (!subscribed_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(subscribeCheck);
}

RedisStore::~RedisStore() {
    stopping_ = true;
    if (subscriberThread_.joinable()) subscriberThread_.join();
}

std::unique_ptr<RedisStore::Connection> RedisStore::connect() const {
    redisContext* c = address_.socketPath.empty()
                          ? redisConnectWithTimeout(address_.host.c_str(), address_.port, ioTimeout)
                          : redisConnectUnixWithTimeout(address_.socketPath.c_str(), ioTimeout);
    if (!c) throw StoreUnavailable("redis: out of memory");
    auto connection = std::make_unique<Connection>(c);
    if (c->err) throw StoreUnavailable("redis at " + redisEndpoint(address_) + ": " + c->errstr);
    redisSetTimeout(c, ioTimeout);
    // Keep-alive probes are a TCP matter; on a Unix socket the call fails and would leave the
    // connection marked broken.
    if (address_.socketPath.empty()) redisEnableKeepAlive(c);
    if (!address_.password.empty()) {
        if (address_.username.empty())
            connection->command({"AUTH", address_.password});
        else
            connection->command({"AUTH", address_.username, address_.password});
    }
    if (address_.database != 0) connection->command({"SELECT", std::to_string(address_.database)});
    connection->scriptSHA = text(connection->command({"SCRIPT", "LOAD", putScript}).get());
    return connection;
}

std::optional<Bytes> RedisStore::binding(std::string_view channel) {
    std::string key = prefix_ + "bind:" + std::string(channel);
    auto r = withConnection([&](Connection& c) { return c.command({"GET", key}); });
    if (r->type != REDIS_REPLY_STRING) return std::nullopt;
    auto bytes = text(r.get());
    return Bytes(bytes.begin(), bytes.end());
}

PutOutcome RedisStore::put(const PutRequest& r) {
    std::string channel(r.channel);
    std::string bind = prefix_ + "bind:" + channel, meta = prefix_ + "meta:" + channel,
                envelopes = prefix_ + "env:" + channel, subscriptions = pushSubscriptionsKey(channel);
    std::string digest(r.tokenDigest.begin(), r.tokenDigest.end());
    std::string sequence = std::to_string(r.sequence);
    std::string generated = decimal(r.generatedAt.sinceReference), updated = decimal(r.now.unix());
    std::string expiredBefore = decimal(r.expiredBefore.unix()), maxSources = std::to_string(r.maxSources);
    std::string ttl =
        std::to_string(static_cast<long long>(std::ceil(r.now - r.expiredBefore)) + keyLifetimeMarginSeconds);
    auto reply = withConnection([&](Connection& c) {
        std::vector<std::string_view> args = {"EVALSHA", c.scriptSHA, "4", bind, meta, envelopes, subscriptions, digest,
                                              r.source, sequence, generated, updated, r.envelope, expiredBefore,
                                              maxSources, ttl, channel, eventsChannel_};
        auto answer = c.command(args);
        if (answer->type == REDIS_REPLY_ERROR) {  // NOSCRIPT: the server lost its script cache
            c.scriptSHA = text(c.command({"SCRIPT", "LOAD", putScript}).get());
            args[1] = c.scriptSHA;
            answer = c.command(args);
        }
        return answer;
    });
    auto outcome = text(reply.get());
    if (outcome == "stored") return PutOutcome::stored;
    if (outcome == "wrongToken") return PutOutcome::wrongToken;
    if (outcome == "staleSequence") return PutOutcome::staleSequence;
    if (outcome == "tooManySources") return PutOutcome::tooManySources;
    throw StoreUnavailable("redis: unexpected script answer " + outcome);
}

std::optional<std::string> RedisStore::envelope(std::string_view channel, std::string_view source,
                                                Date expiredBefore) {
    std::string ch(channel);
    std::string meta = prefix_ + "meta:" + ch, envelopes = prefix_ + "env:" + ch;
    auto replies = withConnection([&](Connection& c) {
        return c.pipeline({{"HGET", meta, source}, {"HGET", envelopes, source}});
    });
    if (replies[0]->type != REDIS_REPLY_STRING || replies[1]->type != REDIS_REPLY_STRING) return std::nullopt;
    auto m = parseMeta(text(replies[0].get()));
    if (!m || m->updatedAt < expiredBefore.unix()) return std::nullopt;
    return text(replies[1].get());
}

std::vector<SourceSummary> RedisStore::sources(std::string_view channel, Date expiredBefore) {
    std::string key = prefix_ + "meta:" + std::string(channel);
    auto r = withConnection([&](Connection& c) { return c.command({"HGETALL", key}); });
    std::map<std::string, SourceSummary> ordered;
    for (std::size_t i = 0; r->type == REDIS_REPLY_ARRAY && i + 1 < r->elements; i += 2) {
        auto m = parseMeta(text(r->element[i + 1]));
        if (!m || m->updatedAt < expiredBefore.unix()) continue;
        auto source = text(r->element[i]);
        ordered[source] = SourceSummary{source, m->sequence, Date::fromReference(m->generatedAt)};
    }
    std::vector<SourceSummary> out;
    for (auto& [source, summary] : ordered) out.push_back(std::move(summary));
    return out;
}

std::vector<StoredEnvelope> RedisStore::envelopes(std::string_view channel, Date expiredBefore) {
    std::string ch(channel);
    std::string meta = prefix_ + "meta:" + ch, envelopes = prefix_ + "env:" + ch;
    auto replies =
        withConnection([&](Connection& c) { return c.pipeline({{"HGETALL", meta}, {"HGETALL", envelopes}}); });
    std::map<std::string, std::uint64_t> live;
    for (std::size_t i = 0; replies[0]->type == REDIS_REPLY_ARRAY && i + 1 < replies[0]->elements; i += 2) {
        auto m = parseMeta(text(replies[0]->element[i + 1]));
        if (m && m->updatedAt >= expiredBefore.unix()) live[text(replies[0]->element[i])] = m->sequence;
    }
    std::map<std::string, StoredEnvelope> ordered;
    for (std::size_t i = 0; replies[1]->type == REDIS_REPLY_ARRAY && i + 1 < replies[1]->elements; i += 2) {
        auto it = live.find(text(replies[1]->element[i]));
        if (it != live.end())
            ordered[it->first] = StoredEnvelope{it->first, text(replies[1]->element[i + 1]), it->second};
    }
    std::vector<StoredEnvelope> out;
    for (auto& [source, entry] : ordered) out.push_back(std::move(entry));
    return out;
}

void RedisStore::sweep(Date) {}

std::vector<std::string> RedisStore::evaluate(std::string_view script, const std::vector<std::string>& keys,
                                              const std::vector<std::string>& arguments) {
    std::string count = std::to_string(keys.size());
    std::vector<std::string_view> args = {"EVAL", script, count};
    args.insert(args.end(), keys.begin(), keys.end());
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto reply = withConnection([&](Connection& c) { return c.command(args); });
    auto flat = [](const redisReply* r) {
        return r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer) : text(r);
    };
    std::vector<std::string> out;
    if (reply->type == REDIS_REPLY_ARRAY)
        for (std::size_t i = 0; i < reply->elements; ++i) out.push_back(flat(reply->element[i]));
    else if (reply->type != REDIS_REPLY_NIL)
        out.push_back(flat(reply.get()));
    return out;
}

void RedisStore::setListener(EnvelopeListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void RedisStore::setGapListener(GapListener listener) {
    std::lock_guard lock(listenerMutex_);
    gapListener_ = std::move(listener);
}

// The subscriber connection: reconnects after a failure, and polls so that it notices
// stopping soon.
void RedisStore::listen() {
    bool lost = false;
    while (!stopping_) {
        std::unique_ptr<Connection> c;
        try {
            c = connect();
            redisAppendCommand(c->context(), "SUBSCRIBE %b", eventsChannel_.data(), eventsChannel_.size());
            int done = 0;
            while (!done)
                if (redisBufferWrite(c->context(), &done) != REDIS_OK) throw StoreUnavailable("redis: write failed");
        } catch (const StoreUnavailable&) {
            subscribed_ = false;
            lost = true;
            for (std::chrono::milliseconds waited{0}; waited < reconnectPause && !stopping_; waited += reconnectStep)
                std::this_thread::sleep_for(reconnectStep);
            continue;
        }
        while (!stopping_) {
            pollfd p{c->context()->fd, POLLIN, 0};
            int n = ::poll(&p, 1, stopCheckMilliseconds);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) continue;
            if (redisBufferRead(c->context()) != REDIS_OK) break;
            void* raw = nullptr;
            bool failed = false;
            while (true) {
                if (redisGetReplyFromReader(c->context(), &raw) != REDIS_OK) {
                    failed = true;
                    break;
                }
                if (!raw) break;
                Reply r(static_cast<redisReply*>(raw));
                if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) continue;
                auto kind = text(r->element[0]);
                if (kind == "subscribe") {
                    subscribed_ = true;
                    // What was published while the connection was down never arrived here.
                    if (lost) {
                        std::lock_guard lock(listenerMutex_);
                        if (gapListener_) gapListener_();
                    }
                    lost = false;
                    continue;
                }
                if (kind != "message") continue;
                // channel \n source \n sequence \n envelope
                auto message = text(r->element[2]);
                std::size_t breaks[3];
                std::size_t from = 0;
                bool whole = true;
                for (auto& b : breaks) {
                    b = message.find('\n', from);
                    if (b == std::string::npos) whole = false;
                    if (!whole) break;
                    from = b + 1;
                }
                if (!whole) continue;
                StoredEnvelope stored{message.substr(breaks[0] + 1, breaks[1] - breaks[0] - 1),
                                      message.substr(breaks[2] + 1), 0};
                std::from_chars(message.data() + breaks[1] + 1, message.data() + breaks[2], stored.sequence);
                std::lock_guard lock(listenerMutex_);
                if (listener_) listener_(message.substr(0, breaks[0]), stored);
            }
            if (failed) break;
        }
        subscribed_ = false;
        lost = true;
    }
}

}  // namespace vigilorb::relay
