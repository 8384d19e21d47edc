#include "relay/web_push.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "model/json.hpp"
#include "security/codec.hpp"
#include "security/crypto.hpp"
#include "security/openssl_handles.hpp"

namespace vigilorb::relay::webpush {

namespace crypto = security::crypto;

namespace {

using namespace security::openssl;
using Url = Handle<CURLU, curl_url_cleanup>;

constexpr const char* curveName = "prime256v1";
// A P-256 private scalar, and each coordinate of a signature.
constexpr std::size_t scalarSize = 32;
// What the content encryption derives: the input keying material, then AES-128-GCM's key and nonce.
constexpr std::size_t ikmSize = 32, cekSize = 16, nonceSize = 12;
// Longer texts are refused before libcurl parses them.
constexpr std::size_t urlLengthLimit = 8192;

[[noreturn]] void libraryFailure(const char* what) { throw std::runtime_error(std::string("libcrypto: ") + what); }

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// An EC key from parameters: a public point, and the private scalar when given.
PKey fromData(const Bytes& point, const BIGNUM* scalar) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld) libraryFailure("out of memory");
    char group[] = "prime256v1";
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (scalar && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1))
        libraryFailure("cannot build key parameters");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) libraryFailure("EC keys unavailable");
    // Decoding the point checks that it lies on the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PKey(key);
}

PKey peerKey(const Bytes& point) {
    if (point.size() != pointSize || point[0] != 0x04) return nullptr;
    auto key = fromData(point, nullptr);
    if (!key) return nullptr;
    PKeyCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

Bytes encodedPublicKey(EVP_PKEY* key) {
    Bytes out(pointSize);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length) !=
            1 ||
        length != pointSize)
        libraryFailure("cannot encode a public key");
    return out;
}

Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    PKeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        libraryFailure("ECDH failed");
    Bytes secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) libraryFailure("ECDH failed");
    secret.resize(length);
    return secret;
}

Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
    auto out = crypto::hkdfSha256(ikm, salt, info, length);
    if (!out) libraryFailure("HKDF failed");  // lengths here are constants within the bounds
    return *out;
}

Bytes label(std::string_view text) {
    Bytes out = crypto::bytesOf(text);
    out.push_back(0);
    return out;
}

Bytes aes128gcm(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + tagSize);
    int n = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int{tagSize}, out.data() + plaintext.size()) != 1)
        libraryFailure("AES-128-GCM failed");
    return out;
}

std::string base64urlOf(std::string_view text) { return base64url(crypto::bytesOf(text)); }

// The parts of a URL libcurl's parser found; nothing when it refuses the text.
struct UrlParts {
    std::string scheme, host, port, fragment;
    bool hasUser = false;
};

std::optional<UrlParts> parseUrl(std::string_view text) {
    if (text.empty() || text.size() > urlLengthLimit) return std::nullopt;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    // libcurl reads "https:///host" as "https://host"; a URL is not that lenient.
    auto authority = text.find("://");
    if (authority == std::string_view::npos || text.substr(authority + 3).starts_with('/')) return std::nullopt;
    Url url(curl_url());
    if (!url) throw std::bad_alloc();
    std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string s(value);
        curl_free(value);
        return s;
    };
    UrlParts p;
    p.scheme = part(CURLUPART_SCHEME).value_or("");
    p.host = part(CURLUPART_HOST).value_or("");
    p.port = part(CURLUPART_PORT).value_or("");
    p.fragment = part(CURLUPART_FRAGMENT).value_or("");
    p.hasUser = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
    if (p.scheme.empty() || p.host.empty()) return std::nullopt;
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return std::tolower(c); });
    return p;
}

bool inRange(std::uint32_t address, std::uint32_t network, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == network;
}

bool isPublicIPv4(std::uint32_t a) {
    struct Range {
        std::uint32_t network;
        int bits;
    };
    static constexpr Range refused[] = {
        {0x00000000, 8},   // "this network"
        {0x0a000000, 8},   // private
        {0x64400000, 10},  // shared (carrier-grade NAT)
        {0x7f000000, 8},   // loopback
        {0xa9fe0000, 16},  // link-local
        {0xac100000, 12},  // private
        {0xc0000000, 24},  // IETF protocol assignments
        {0xc0000200, 24},  // documentation
        {0xc0a80000, 16},  // private
        {0xc6120000, 15},  // benchmarking
        {0xc6336400, 24},  // documentation
        {0xcb007100, 24},  // documentation
        {0xe0000000, 4},   // multicast
        {0xf0000000, 4},   // reserved, broadcast
    };
    for (auto r : refused)
        if (inRange(a, r.network, r.bits)) return false;
    return true;
}

}  // namespace

std::string base64url(const Bytes& bytes) {
    std::string text = crypto::base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (auto& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::optional<Bytes> fromBase64url(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    for (auto& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') return std::nullopt;
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    return crypto::base64Decode(standard);
}

KeyPair::KeyPair(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)), publicKey_(encodedPublicKey(key_.get())) {}

KeyPair KeyPair::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) libraryFailure("cannot generate a P-256 key");
    return KeyPair(share(key));
}

std::optional<KeyPair> KeyPair::fromPrivateScalar(const Bytes& scalar) {
    if (scalar.size() != scalarSize) return std::nullopt;
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Bn d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !d) libraryFailure("out of memory");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
    Point q(EC_POINT_new(group.get()));
    Bytes point(pointSize);
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr) !=
            pointSize)
        libraryFailure("cannot compute a public key");
    auto key = fromData(point, d.get());
    if (!key) libraryFailure("cannot assemble a key pair");
    return KeyPair(share(key.release()));
}

std::optional<KeyPair> KeyPair::fromPEM(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) libraryFailure("out of memory");
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return std::nullopt;
    char group[64] = "";
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 || std::strcmp(group, curveName) != 0)
        return std::nullopt;
    return KeyPair(share(key.release()));
}

std::string KeyPair::pem() const {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        libraryFailure("cannot write a private key");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

bool isPublicKey(const Bytes& point) { return peerKey(point) != nullptr; }

std::expected<Bytes, EncryptError> encrypt(const Bytes& plaintext, const Bytes& receiverPublicKey,
                                           const Bytes& authSecret, const KeyPair& sender, const Bytes& salt) {
    if (authSecret.size() != authSecretSize) return std::unexpected(EncryptError::invalidAuthSecret);
    if (salt.size() != saltSize) return std::unexpected(EncryptError::invalidSalt);
    if (plaintext.size() > maxPlaintext) return std::unexpected(EncryptError::tooLarge);
    auto receiver = peerKey(receiverPublicKey);
    if (!receiver) return std::unexpected(EncryptError::invalidPublicKey);

    Bytes secret = ecdh(sender.get(), receiver.get());
    Bytes keyInfo = label("WebPush: info");
    keyInfo.insert(keyInfo.end(), receiverPublicKey.begin(), receiverPublicKey.end());
    keyInfo.insert(keyInfo.end(), sender.publicKey().begin(), sender.publicKey().end());
    Bytes ikm = hkdf(secret, authSecret, keyInfo, ikmSize);
    Bytes cek = hkdf(ikm, salt, label("Content-Encoding: aes128gcm"), cekSize);
    Bytes nonce = hkdf(ikm, salt, label("Content-Encoding: nonce"), nonceSize);

    // One record, the last: the message, then the delimiter 0x02 and no padding.
    Bytes record = plaintext;
    record.push_back(0x02);
    Bytes body = salt;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(recordSize >> shift));
    body.push_back(static_cast<std::uint8_t>(pointSize));
    body.insert(body.end(), sender.publicKey().begin(), sender.publicKey().end());
    Bytes sealed = aes128gcm(cek, nonce, record);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
}

std::expected<Bytes, EncryptError> encrypt(const Bytes& plaintext, const Bytes& receiverPublicKey,
                                           const Bytes& authSecret) {
    return encrypt(plaintext, receiverPublicKey, authSecret, KeyPair::generate(), crypto::randomBytes(saltSize));
}

std::optional<std::string> origin(std::string_view url) {
    auto parts = parseUrl(url);
    if (!parts) return std::nullopt;
    std::string out = parts->scheme + "://" + parts->host;
    bool defaultPort = (parts->scheme == "https" && parts->port == "443") || (parts->scheme == "http" && parts->port == "80");
    if (!parts->port.empty() && !defaultPort) out += ":" + parts->port;
    return out;
}

bool isContact(std::string_view contact) {
    for (unsigned char c : contact)
        if (c <= 0x20 || c >= 0x7f) return false;
    if (contact.starts_with("mailto:")) {
        auto at = contact.find('@', 7);
        return at != std::string_view::npos && at > 7 && at + 1 < contact.size();
    }
    if (contact.starts_with("https:")) {
        auto parts = parseUrl(contact);
        return parts && parts->scheme == "https" && !parts->hasUser;
    }
    return false;
}

std::string vapidToken(const KeyPair& key, std::string_view audience, std::int64_t expires, std::string_view subject) {
    security::codec::OrderedJson claims = security::codec::OrderedJson::object();
    claims["aud"] = std::string(audience);
    claims["exp"] = expires;
    claims["sub"] = std::string(subject);
    // Audience and subject come from checked ASCII, so the claims always encode.
    std::string input = base64urlOf(R"({"typ":"JWT","alg":"ES256"})") + "." +
                        base64urlOf(security::codec::dumpCompact(claims).value());

    MdCtx md(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        libraryFailure("ECDSA unavailable");
    Bytes der(length);
    if (EVP_DigestSign(md.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        libraryFailure("ECDSA signing failed");
    // JWS wants r || s, each 32 bytes, where libcrypto writes DER.
    const unsigned char* p = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
    if (!sig) libraryFailure("unreadable ECDSA signature");
    constexpr int half = int{scalarSize};
    Bytes raw(2 * scalarSize);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, half) != half)
        libraryFailure("ECDSA signature out of range");
    return input + "." + base64url(raw);
}

std::string vapidAuthorization(const KeyPair& key, std::string_view audience, std::int64_t expires,
                               std::string_view subject) {
    return "vapid t=" + vapidToken(key, audience, expires, subject) + ", k=" + base64url(key.publicKey());
}

std::string_view describe(SubscriptionError e) {
    switch (e) {
        case SubscriptionError::tooLarge: return "the subscription is larger than 4 KiB";
        case SubscriptionError::notJSON: return "the subscription must be one JSON object";
        case SubscriptionError::wrongShape: return "the subscription needs an endpoint and keys.p256dh and keys.auth texts";
        case SubscriptionError::badEndpoint: return "the endpoint must be an https URL of at most 1024 characters";
        case SubscriptionError::badP256dh: return "keys.p256dh must be base64url of an uncompressed P-256 point";
        case SubscriptionError::badAuth: return "keys.auth must be base64url of 16 bytes";
        case SubscriptionError::badExpiration: return "expirationTime must be null or a non-negative number";
    }
    return "malformed subscription";
}

std::expected<Subscription, SubscriptionError> parseSubscription(std::string_view body) {
    if (body.size() > subscriptionBodyLimit) return std::unexpected(SubscriptionError::tooLarge);
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(SubscriptionError::notJSON);
    auto endpoint = j.find("endpoint");
    auto keys = j.find("keys");
    if (endpoint == j.end() || !endpoint->is_string() || keys == j.end() || !keys->is_object())
        return std::unexpected(SubscriptionError::wrongShape);
    auto p256dh = keys->find("p256dh");
    auto auth = keys->find("auth");
    if (p256dh == keys->end() || !p256dh->is_string() || auth == keys->end() || !auth->is_string())
        return std::unexpected(SubscriptionError::wrongShape);

    Subscription s;
    s.endpoint = endpoint->get<std::string>();
    auto parts = s.endpoint.size() <= maxEndpointLength ? parseUrl(s.endpoint) : std::nullopt;
    if (!parts || parts->scheme != "https" || parts->hasUser || !parts->fragment.empty())
        return std::unexpected(SubscriptionError::badEndpoint);
    auto point = fromBase64url(p256dh->get<std::string>());
    if (!point || !isPublicKey(*point)) return std::unexpected(SubscriptionError::badP256dh);
    s.p256dh = std::move(*point);
    auto secret = fromBase64url(auth->get<std::string>());
    if (!secret || secret->size() != authSecretSize) return std::unexpected(SubscriptionError::badAuth);
    s.auth = std::move(*secret);
    if (auto expiration = j.find("expirationTime"); expiration != j.end() && !expiration->is_null()) {
        if (!expiration->is_number() || expiration->get<double>() < 0)
            return std::unexpected(SubscriptionError::badExpiration);
        s.expirationTime = expiration->get<double>();
    }
    return s;
}

std::string encode(const Subscription& s) {
    security::codec::OrderedJson j = security::codec::OrderedJson::object();
    j["endpoint"] = s.endpoint;
    j["expirationTime"] = s.expirationTime ? security::codec::OrderedJson(*s.expirationTime) : nullptr;
    j["keys"] = {{"p256dh", base64url(s.p256dh)}, {"auth", base64url(s.auth)}};
    return security::codec::dumpCompact(j).value();  // the endpoint is checked ASCII
}

bool isSubscriptionID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

std::string message(std::string_view sourceID, std::uint64_t sequence, std::optional<std::string_view> envelope) {
    // The source ID was checked on upload, so it encodes.
    std::string out = "{\"sourceID\":" + security::codec::dumpCompact(Json(std::string(sourceID))).value() +
                      ",\"sequence\":" + std::to_string(sequence);
    if (envelope) {
        out += ",\"envelope\":";
        out += *envelope;
    }
    out += "}";
    return out;
}

bool isPublicAddress(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET)
        return isPublicIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family != AF_INET6) return false;
    const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    const std::uint8_t* b = a.s6_addr;
    auto v4At = [&](int offset) {
        return static_cast<std::uint32_t>(b[offset]) << 24 | static_cast<std::uint32_t>(b[offset + 1]) << 16 |
               static_cast<std::uint32_t>(b[offset + 2]) << 8 | b[offset + 3];
    };
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) return isPublicIPv4(v4At(12));
    // NAT64 (64:ff9b::/96) reaches the IPv4 address in its last four bytes.
    static constexpr std::uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, nat64, sizeof nat64) == 0) return isPublicIPv4(v4At(12));
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
        IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_SITELOCAL(&a))
        return false;
    if ((b[0] & 0xfe) == 0xfc) return false;                                      // unique local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    return true;
}

}  // namespace vigilorb::relay::webpush
