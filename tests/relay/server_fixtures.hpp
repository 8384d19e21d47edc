#pragma once
// What the tests of the real vigilorb-relay process share: who uploads, from which address, and
// the requests they send.
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "http_client.hpp"
#include "relay_fixtures.hpp"
#include "temp_dir.hpp"

namespace vigilorb::test {

inline const std::string ada = "mac-0f1e2d3c-4b5a-4697-8877-665544332211";
// Honest clients come from another loopback address than the hostile ones, as they would
// from another host: per-address limits must not catch them.
inline const std::string honest = "127.0.0.2";

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Headers auth(const RelayParty& p) {
    return {{"Authorization", "Bearer " + p.credentials.accessToken}, {"Content-Type", "application/json"}};
}
inline std::string sourcePath(const RelayParty& p) {
    return "/v1/channels/" + p.credentials.channelID + "/sources/" + p.companionID;
}
inline std::string eventsPath(const RelayParty& p) { return "/v1/channels/" + p.credentials.channelID + "/events"; }

inline HttpReply put(int port, const RelayParty& p, const std::string& body, const std::string& from = honest) {
    return http(port, "PUT", sourcePath(p), auth(p), body, from);
}
inline HttpReply get(int port, const RelayParty& p, const std::string& from = honest) {
    return http(port, "GET", sourcePath(p), auth(p), {}, from);
}

// The Redis the wrapper (with_redis.sh) started; empty without one.
inline std::string redisURL() {
    const char* url = std::getenv("VIGILORB_REDIS_URL");
    return url ? url : "";
}

// Under AddressSanitizer freed memory sits in a quarantine (256 MiB by default) and would read
// as growth; a small one keeps the memory figures meaningful.
inline std::map<std::string, std::string> smallQuarantineEnvironment() {
    auto env = baseEnvironment();
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") +
                          "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    return env;
}

// curl as a person runs it, the body it receives written to dir/out; its output is the status.
inline Finished curl(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-o", (dir / "out").string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, baseEnvironment());
}

// A CA and a certificate for 127.0.0.1 signed by it, made with openssl at test time
// (ca.pem, server.pem, server.key in dir).
inline bool makeTestCertificates(const TempDir& dir) {
    auto script = "set -e; cd '" + dir.path().string() + "';"
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
                  " -days 2 -subj '/CN=Relay Test CA' 2>/dev/null;"
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
                  " -subj '/CN=127.0.0.1' 2>/dev/null;"
                  "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext;"
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
                  " -extfile san.ext 2>/dev/null";
    return run({"/bin/sh", "-c", script}, baseEnvironment()).status == 0;
}

}  // namespace vigilorb::test
