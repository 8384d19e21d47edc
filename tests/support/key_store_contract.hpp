#pragma once
// What every secret item backend must do for the pairing key store, as one table of cases. Each
// test binary that includes this runs the whole table against its own backends:
// tests/security (in memory, files) and tests/platform/platform_qt_test.cpp (a real Secret
// Service). Every case files its items under a service of its own, so cases cannot see each
// other's items in a keyring that outlives them.
//
//     INSTANTIATE_TEST_SUITE_P(Name, KeyStoreContract,
//         ::testing::Combine(::testing::Values(backend…), ::testing::ValuesIn(keyStoreContractCases())),
//         keyStoreContractName);
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "security/key_store.hpp"
#include "temp_dir.hpp"

namespace vigilorb::test {

inline security::LocalPairingKey contractKey(std::uint8_t fill) {
    return *security::LocalPairingKey::fromBytes(Bytes(32, fill));
}

// A backend under test, made fresh for each case; `folder` is an empty temporary folder it may use.
struct KeyStoreBackendMaker {
    std::string name;
    std::function<std::unique_ptr<security::SecretItemBackend>(const std::filesystem::path& folder)> make;
};

struct KeyStoreContractCase {
    std::string name;
    // The store files its items under `service`; `backend` is the one it stores through.
    std::function<void(security::SecretItemBackend& backend, const std::string& service)> run;
};

// Named, not dumped as bytes, in test listings.
inline void PrintTo(const KeyStoreBackendMaker& maker, std::ostream* out) { *out << maker.name; }
inline void PrintTo(const KeyStoreContractCase& contractCase, std::ostream* out) { *out << contractCase.name; }

inline std::vector<KeyStoreContractCase> keyStoreContractCases() {
    using security::KeychainPairingKeyStore;
    using security::KeyStoreStatus;
    using security::PairingKeyStoreError;
    return {
        {"missingItem",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             EXPECT_EQ(store.load("mac-a"), std::nullopt);
             auto raw = backend.copyMatching(store.baseQuery("mac-a"));
             ASSERT_FALSE(raw);
             EXPECT_EQ(raw.error(), KeyStoreStatus::itemNotFound);
             // Updating a missing item either stores it (the Secret Service writes in one call)
             // or says it is not there, which makes the store add it; nothing else.
             auto updated = backend.update(store.baseQuery("mac-b"), contractKey(1).bytes());
             if (!updated) {
                 EXPECT_EQ(updated.error(), KeyStoreStatus::itemNotFound);
             }
         }},
        {"saveThenLoad",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             ASSERT_TRUE(store.save(contractKey(1), "mac-a"));
             EXPECT_EQ(store.load("mac-a"), contractKey(1));
         }},
        {"saveReplaces",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             ASSERT_TRUE(store.save(contractKey(1), "mac-a"));
             ASSERT_TRUE(store.save(contractKey(2), "mac-a"));
             EXPECT_EQ(store.load("mac-a"), contractKey(2));
         }},
        {"addReplaces",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             ASSERT_TRUE(backend.add(store.baseQuery("mac-a"), contractKey(1).bytes()));
             ASSERT_TRUE(backend.add(store.baseQuery("mac-a"), contractKey(2).bytes()));
             EXPECT_EQ(store.load("mac-a"), contractKey(2));
         }},
        {"accountsAreSeparate",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             ASSERT_TRUE(store.save(contractKey(1), "mac-a"));
             EXPECT_EQ(store.load("mac-b"), std::nullopt);
             ASSERT_TRUE(store.save(contractKey(2), "mac-b"));
             EXPECT_EQ(store.load("mac-a"), contractKey(1));
             EXPECT_EQ(store.load("mac-b"), contractKey(2));
         }},
        {"servicesAreSeparate",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             KeychainPairingKeyStore other(backend, service + ".other");
             ASSERT_TRUE(store.save(contractKey(1), "mac-a"));
             EXPECT_EQ(other.load("mac-a"), std::nullopt);
         }},
        {"accountTextIsOnlyALabel",
         [](security::SecretItemBackend& backend, const std::string& service) {
             // Path-like and non-ASCII account texts are names, never places or patterns.
             KeychainPairingKeyStore store(backend, service);
             ASSERT_TRUE(store.save(contractKey(1), "mac-a"));
             std::uint8_t fill = 2;
             for (const char* account : {"../mac-a/..", "mac-a/", "mac-*", "Ada's b\u00F6x \u2014 1"}) {
                 ASSERT_TRUE(store.save(contractKey(fill), account)) << account;
                 EXPECT_EQ(store.load(account), contractKey(fill)) << account;
                 ++fill;
             }
             EXPECT_EQ(store.load("mac-a"), contractKey(1));
         }},
        {"storedItemOfWrongLengthIsInvalid",
         [](security::SecretItemBackend& backend, const std::string& service) {
             KeychainPairingKeyStore store(backend, service);
             for (std::size_t size : {0u, 31u, 33u}) {
                 ASSERT_TRUE(backend.add(store.baseQuery("mac-a"), Bytes(size, 9))) << size;
                 auto loaded = store.load("mac-a");
                 ASSERT_FALSE(loaded) << size;
                 EXPECT_EQ(loaded.error().code, PairingKeyStoreError::invalidStoredKey) << size;
                 EXPECT_EQ(loaded.error().status, std::nullopt) << size;
             }
         }},
    };
}

using KeyStoreContractParam = std::tuple<KeyStoreBackendMaker, KeyStoreContractCase>;

class KeyStoreContract : public ::testing::TestWithParam<KeyStoreContractParam> {
protected:
    TempDir dir_;
};

TEST_P(KeyStoreContract, Holds) {
    const auto& [maker, contractCase] = GetParam();
    auto backend = maker.make(dir_ / "keys");
    contractCase.run(*backend, "com.tarnbrook.vigilorb.contract." + contractCase.name);
}

// "<backend>_<case>", letters and digits only.
inline std::string keyStoreContractName(const ::testing::TestParamInfo<KeyStoreContractParam>& info) {
    std::string name = std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    std::erase_if(name, [](unsigned char c) { return !std::isalnum(c) && c != '_'; });
    return name;
}

}  // namespace vigilorb::test
