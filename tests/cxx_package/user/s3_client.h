// A small S3 client over libcurl: requests signed with CURLOPT_AWS_SIGV4 (or unsigned without keys).
#pragma once
#include <curl/curl.h>
#include <openssl/evp.h>

#include <string>

struct s3_response {
    long status = 0;  // 0 when no answer came
    std::string body;
};

class s3_client {
public:
    // Signs for access_key/secret_key in region (service s3); both empty sends unsigned requests.
    s3_client(std::string endpoint, std::string access_key, std::string secret_key, std::string region)
        : endpoint_(std::move(endpoint)), userpwd_(access_key + ":" + secret_key),
          sigv4_("aws:amz:" + region + ":s3"), sign_(!access_key.empty()) {}

    // method on path ("/bucket/key?query"), with body for PUT.
    s3_response request(const std::string& method, const std::string& path, const std::string& body = {}) const {
        s3_response r;
        CURL* c = curl_easy_init();
        if (!c) return r;
        std::string url = endpoint_ + path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &s3_client::collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
        curl_slist* headers = nullptr;
        // S3 wants the payload's hash in a header of its own; libcurl signs with that header's
        // value as the payload hash when it is there.
        if (sign_) headers = curl_slist_append(headers, ("x-amz-content-sha256: " + sha256_hex(body)).c_str());
        if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (method == "PUT") {
            // A body given as POST fields is what the signature's payload hash covers; its
            // type replaces the form type that libcurl gives POST fields.
            headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
        } else if (method != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        if (sign_) {
            curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4_.c_str());
            curl_easy_setopt(c, CURLOPT_USERPWD, userpwd_.c_str());
        }
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
        return r;
    }

private:
    static std::string sha256_hex(const std::string& data) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < n; i++) {
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 15];
        }
        return hex;
    }
    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    std::string endpoint_;
    std::string userpwd_;
    std::string sigv4_;
    bool sign_;
};
