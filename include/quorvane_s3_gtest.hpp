// GoogleTest support for quorvane-s3: one server per test binary, a fresh bucket per test.
// Link with the CMake target quorvane_s3::gtest (the library and GoogleTest).
//
//     using S3 = quorvane_s3::bucket_test;
//     TEST_F(S3, Upload) {
//         // a client for endpoint(), access_key(), secret_key(), region(), path style; bucket() is empty
//     }
//
// The server starts with the first test that uses the fixture (authentication off) and stops
// when the process exits. A suite that wants its options (keys for signed requests, a root of
// its own), and the server up before the first test and stopped after the last, registers
//     ::testing::AddGlobalTestEnvironment(new quorvane_s3::test_environment(opts));
// A fixture that overrides SetUp or TearDown calls bucket_test's own first (SetUp) or last (TearDown).
#ifndef QUORVANE_S3_GTEST_HPP
#define QUORVANE_S3_GTEST_HPP

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "quorvane_s3.hpp"

namespace quorvane_s3 {

namespace detail {

// Without authentication the server ignores signatures, but most clients sign anyway: they
// get placeholder keys.
inline constexpr const char* unused_access_key = "unused";
inline constexpr const char* unused_secret_key = "unused";
// Bucket names are 3 to 63 characters of a-z, 0-9 and "-".
inline constexpr size_t bucket_name_max = 63;

// The process's test server, shared by every fixture; guarded by test_server_mutex.
inline std::mutex test_server_mutex;
inline std::unique_ptr<server>& test_server_slot() {
    static std::unique_ptr<server> slot;
    return slot;
}
inline void stop_test_server() {
    std::lock_guard<std::mutex> g(test_server_mutex);
    test_server_slot().reset();
}

// The process's test server, started with o when none runs (throws quorvane_s3::error).
inline server& test_server(const options& o) {
    std::lock_guard<std::mutex> g(test_server_mutex);
    std::unique_ptr<server>& slot = test_server_slot();
    if (!slot) {
        slot = std::make_unique<server>(o);
        // Stopped at exit before the library's own state goes, so that no request is cut off
        // halfway through writing its files; registering after the start keeps that order.
        static const bool registered = std::atexit(stop_test_server) == 0;
        (void)registered;
    }
    return *slot;
}

// A bucket name unique in this process that says which test it belongs to.
inline std::string bucket_name(const std::string& test_name) {
    static std::atomic<unsigned> serial{0};
    std::string name = "t" + std::to_string(++serial) + "-";
    bool dash = true;
    for (char c : test_name) {
        char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
        if (keep) name += l;
        else if (!dash) name += '-';
        dash = !keep;
    }
    if (name.size() > bucket_name_max) name.resize(bucket_name_max);
    while (name.back() == '-') name.pop_back();
    return name;
}

}  // namespace detail

// Starts the process's test server before the first test, with the options given, and stops it
// (a temporary root removed) after the last.
class test_environment : public ::testing::Environment {
public:
    explicit test_environment(options o = {}) : opts_(std::move(o)) {}
    void SetUp() override {
        detail::stop_test_server();
        try {
            (void)detail::test_server(opts_);
        } catch (const std::exception& e) {
            FAIL() << "quorvane_s3 server did not start: " << e.what();
        }
    }
    void TearDown() override { detail::stop_test_server(); }

private:
    options opts_;
};

// A fresh, empty bucket on the process's test server for each test, named after the test and
// removed with everything in it afterwards; what a client needs to reach it.
class bucket_test : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        try {
            server_ = &detail::test_server(options{});
            bucket_ = detail::bucket_name(std::string(info->test_suite_name()) + "-" + info->name());
            detail::create_bucket(server_->root(), bucket_);
        } catch (const std::exception& e) {
            server_ = nullptr;
            FAIL() << "quorvane_s3: " << e.what();
        }
    }
    void TearDown() override {
        if (!server_) return;
        try {
            detail::remove_bucket(server_->root(), bucket_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "quorvane_s3: " << e.what();
        }
    }

    // The server; valid during the test.
    server& s3() const { return *server_; }
    // This test's bucket.
    const std::string& bucket() const { return bucket_; }
    std::string endpoint() const { return server_->endpoint(); }
    // The keys to sign with: the server's, or placeholders (accepted unchecked) when authentication is off.
    std::string access_key() const { return server_->auth() ? server_->access_key() : detail::unused_access_key; }
    std::string secret_key() const { return server_->auth() ? server_->secret_key() : detail::unused_secret_key; }
    const char* region() const { return quorvane_s3::region; }

private:
    server* server_ = nullptr;
    std::string bucket_;
};

}  // namespace quorvane_s3

#endif
