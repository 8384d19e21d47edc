#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/bytes.hpp"

struct evp_pkey_st;
struct sockaddr;

// Web Push as an application server speaks it, without any I/O: message encryption
// (aes128gcm, one record), sender identification (VAPID, an ES256 JWT), the relay's P-256 key,
// what a browser's subscription must look like, and the message the relay sends.
namespace vigilorb::relay::webpush {

inline constexpr std::size_t pointSize = 65;  // uncompressed P-256 point: 0x04 || x || y
inline constexpr std::size_t authSecretSize = 16;
inline constexpr std::size_t saltSize = 16;
inline constexpr std::size_t tagSize = 16;  // AES-128-GCM's
inline constexpr std::size_t recordSize = 4096;  // the rs the relay writes, and the whole body's bound
// salt (16) + rs (4) + idlen (1) + the sender's public key (65)
inline constexpr std::size_t headerSize = saltSize + 4 + 1 + pointSize;
// What one record of recordSize leaves for the message: the padding delimiter and the tag go too.
inline constexpr std::size_t maxPlaintext = recordSize - headerSize - 1 - tagSize;
inline constexpr std::size_t maxEndpointLength = 1024;
inline constexpr std::size_t subscriptionsPerChannel = 16;
inline constexpr std::size_t subscriptionBodyLimit = 4096;

// Unpadded base64url (RFC 4648 section 5), the encoding of every Web Push key.
std::string base64url(const Bytes& bytes);
// Accepts the unpadded form and, since some encoders add it, trailing '=' padding.
std::optional<Bytes> fromBase64url(std::string_view text);

// A P-256 key pair held by libcrypto.
class KeyPair {
public:
    static KeyPair generate();
    // The 32-byte private scalar (test vectors give keys this way); nothing when not in range.
    static std::optional<KeyPair> fromPrivateScalar(const Bytes& scalar);
    // PKCS#8 PEM as pem() writes it; nothing for anything else, or a key on another curve.
    static std::optional<KeyPair> fromPEM(std::string_view pem);

    std::string pem() const;
    const Bytes& publicKey() const { return publicKey_; }  // uncompressed, pointSize bytes
    evp_pkey_st* get() const { return key_.get(); }

private:
    explicit KeyPair(std::shared_ptr<evp_pkey_st> key);
    std::shared_ptr<evp_pkey_st> key_;
    Bytes publicKey_;
};

// True for an uncompressed P-256 point that lies on the curve.
bool isPublicKey(const Bytes& point);

enum class EncryptError {
    invalidPublicKey,   // the subscription's p256dh is not a point on P-256
    invalidAuthSecret,  // not 16 bytes
    invalidSalt,        // not 16 bytes
    tooLarge,           // more than maxPlaintext bytes
};

// RFC 8291 with the given sender key and salt (fixed only by tests; every message needs new ones).
[[nodiscard]] std::expected<Bytes, EncryptError> encrypt(const Bytes& plaintext, const Bytes& receiverPublicKey,
                                                         const Bytes& authSecret, const KeyPair& sender,
                                                         const Bytes& salt);
// With a fresh sender key and salt.
[[nodiscard]] std::expected<Bytes, EncryptError> encrypt(const Bytes& plaintext, const Bytes& receiverPublicKey,
                                                         const Bytes& authSecret);

// "scheme://host[:port]" in lower case, the default port left out: the audience of a VAPID
// token. Nothing for a text that is not an absolute URL with a host.
std::optional<std::string> origin(std::string_view url);

// A VAPID contact: a "mailto:" or "https:" URI of printable ASCII without spaces.
bool isContact(std::string_view contact);

// The compact JWS (ES256) with claims aud, exp (Unix seconds) and sub.
std::string vapidToken(const KeyPair& key, std::string_view audience, std::int64_t expires, std::string_view subject);
// The Authorization header value: "vapid t=<token>, k=<base64url public key>".
std::string vapidAuthorization(const KeyPair& key, std::string_view audience, std::int64_t expires,
                               std::string_view subject);

// A browser's PushSubscription.toJSON().
struct Subscription {
    std::string endpoint;
    Bytes p256dh;
    Bytes auth;
    std::optional<double> expirationTime;  // milliseconds since 1970, as browsers give it

    bool operator==(const Subscription&) const = default;
};

enum class SubscriptionError {
    tooLarge,       // a body over subscriptionBodyLimit
    notJSON,        // not one JSON object
    wrongShape,     // endpoint or keys missing, or of the wrong type
    badEndpoint,    // not an https URL with a host of at most maxEndpointLength characters
    badP256dh,      // not base64url of an uncompressed point on P-256
    badAuth,        // not base64url of 16 bytes
    badExpiration,  // neither null nor a non-negative number
};

std::string_view describe(SubscriptionError e);
std::expected<Subscription, SubscriptionError> parseSubscription(std::string_view body);
// Compact JSON in the shape parseSubscription reads: what the stores keep.
std::string encode(const Subscription& subscription);

// 1 to 64 of letters, digits, '-' and '_'.
bool isSubscriptionID(std::string_view id);

// The message: {"sourceID":…,"sequence":…,"envelope":<the envelope JSON exactly as uploaded>},
// or without "envelope" when it is not given.
std::string message(std::string_view sourceID, std::uint64_t sequence,
                    std::optional<std::string_view> envelope = std::nullopt);

// False for loopback, link-local, private, shared, multicast, reserved and unspecified
// addresses (IPv4, and IPv6 including v4-mapped ones): places a push endpoint must not lead to.
bool isPublicAddress(const sockaddr* address);

}  // namespace vigilorb::relay::webpush
