// The trusted certificates that the environment names, as the transport and the relay
// read them (http::TrustedCertificates): real files, links, FIFOs and directories.
#include "core/net/http_transport.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using orvex::http::TrustConfig;
using orvex::http::TrustedCertificates;
using orvex::testing::TempDir;

namespace {

// Two self-signed certificates (test data, public).
constexpr std::string_view cert_a = R"(-----BEGIN CERTIFICATE-----
MIIBhDCCASmgAwIBAgIUPJFHRGpIwG7vuQlJGBXxHkfzU3kwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMdHJ1c3QgdGVzdCBhMB4XDTI2MTIxODAyMDQwM1oXDTI2MTIx
OTAyMDQwM1owFzEVMBMGA1UEAwwMdHJ1c3QgdGVzdCBhMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEcxQXZZhZ8FDpe3q6927D5ItJ/6+szf+65yWvqg7Fu8SvgRs6
YdW8QA1mhZOUCU7SJcWzr3s10G3oMIEu60jxeaNTMFEwHQYDVR0OBBYEFDOoNzFO
4e1QfTDE2FSAwZUW7OB3MB8GA1UdIwQYMBaAFDOoNzFO4e1QfTDE2FSAwZUW7OB3
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAJdqnAKevpU89KHm
mTuO9EpG05Mf7XBqCaUkzR+nES1LAiEA1XO8wCA5+2HQDnS7BU3mKdPDvbAmpqKj
AKoUVprwC+E=
-----END CERTIFICATE-----
)";
constexpr std::string_view cert_b = R"(-----BEGIN CERTIFICATE-----
MIIBhDCCASmgAwIBAgIUCBsGiJyoVWJ/MD86WxCJfnhvibcwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMdHJ1c3QgdGVzdCBiMB4XDTI2MTIxODAyMDQwM1oXDTI2MTIx
OTAyMDQwM1owFzEVMBMGA1UEAwwMdHJ1c3QgdGVzdCBiMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAETr49hbq0W+oQYP9d9ppXXl6oYDkHsl5ZgyxAblfTywzaEe7h
NF0ZBE9GYqTu6vs00dKf+8H17HKbQzhQ/JFEXaNTMFEwHQYDVR0OBBYEFCZvr7DL
FRsogFWTpFNNmokXNaiaMB8GA1UdIwQYMBaAFCZvr7DLFRsogFWTpFNNmokXNaia
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAKnexc3Fp7O3S6/l
Jky/mYb6avTYq6WzSmJ4U6gqhN+hAiEAmX/WCORmytOr5IyzLmZbq9yzryViXs2J
LsjcxlPGrfM=
-----END CERTIFICATE-----
)";

void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

void fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }

// The number of certificates loaded, or the error's text.
std::string load(std::optional<std::string> file, std::optional<std::string> dir) {
    auto r = TrustedCertificates::load(TrustConfig{std::move(file), std::move(dir)});
    if (!r) return "error: " + r.error();
    return std::to_string((*r)->size());
}

TEST(HttpTrust, TheBundleFileIsReadWholeWhenItIsARegularFile) {
    TempDir t;
    const fs::path p = t.path();
    write(p / "two.pem", std::string(cert_a) + std::string(cert_b));
    fs::create_symlink(p / "two.pem", p / "link.pem");
    write(p / "empty.pem", "");
    write(p / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    fifo(p / "fifo");
    fs::create_symlink(p / "fifo", p / "to-fifo");
    fs::create_directory(p / "dir");
    const std::string q = "\"" + p.string();
    struct Case {
        std::string file, want;
    };
    const std::vector<Case> cases = {
        {"two.pem", "2"},
        {"link.pem", "2"},
        {"empty.pem", "error: trusted certificates (SSL_CERT_FILE): " + q + "/empty.pem\" holds no certificate"},
        {"junk.pem", "error: trusted certificates (SSL_CERT_FILE): " + q + "/junk.pem\" holds no readable certificate: "},
        {"fifo", "error: trusted certificates (SSL_CERT_FILE): " + q + "/fifo\" is a named pipe (FIFO), not a regular file"},
        {"to-fifo",
         "error: trusted certificates (SSL_CERT_FILE): " + q + "/to-fifo\" is a named pipe (FIFO), not a regular file"},
        {"dir", "error: trusted certificates (SSL_CERT_FILE): " + q + "/dir\" is a directory, not a regular file"},
        {"missing", "error: trusted certificates (SSL_CERT_FILE): " + q + "/missing\": No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string got = load((p / c.file).string(), std::nullopt);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.file;
    }
    EXPECT_EQ(load(std::string("/dev/null"), std::nullopt),
              "error: trusted certificates (SSL_CERT_FILE): \"/dev/null\" is a character device, not a regular file");
}

TEST(HttpTrust, DirectoriesAreReadAsOpenSslLooksCertificatesUp) {
    TempDir t;
    const fs::path d = t.path() / "certs";
    fs::create_directory(d);
    // Hash 0000000a: .0 and .1 read, .3 after the gap never.
    write(d / "0000000a.0", cert_a);
    fs::create_symlink(d / "0000000a.0", d / "0000000a.1");
    fifo(d / "0000000a.3");
    // Names OpenSSL never asks for: no hash, a leading zero, upper case, a revocation
    // list, no ".0" first. A FIFO under any of them is never opened.
    fifo(d / "ca.pem");
    fifo(d / "0000000b.01");
    fifo(d / "0000000C.0");
    fifo(d / "0000000d.r0");
    fifo(d / "0000000e.1");
    // A file that is no PEM ends its hash's lookup, as OpenSSL's does; a link to nothing
    // too.
    write(d / "0000000f.0", "plain text\n");
    write(d / "0000000f.1", cert_b);
    fs::create_symlink(d / "nowhere", d / "00000010.0");
    EXPECT_EQ(load(std::nullopt, d.string()), "2");
    // A list of directories, empty pieces and missing ones skipped.
    const fs::path e = t.path() / "more";
    fs::create_directory(e);
    write(e / "abcdef01.0", cert_b);
    EXPECT_EQ(load(std::nullopt, ":" + d.string() + "::" + (t.path() / "missing").string() + ":" + e.string()), "3");
    // With the bundle file: both.
    write(t.path() / "a.pem", cert_a);
    EXPECT_EQ(load((t.path() / "a.pem").string(), e.string()), "2");

    // An entry OpenSSL would open that is no regular file is refused, naming it.
    const std::string q = "\"" + e.string();
    fifo(e / "abcdef02.0");
    EXPECT_EQ(load(std::nullopt, e.string()),
              "error: trusted certificates (SSL_CERT_DIR): " + q + "/abcdef02.0\" is a named pipe (FIFO), not a regular file");
    ASSERT_EQ(::unlink((e / "abcdef02.0").c_str()), 0);
    fs::create_directory(e / "abcdef02.0");
    EXPECT_EQ(load(std::nullopt, e.string()),
              "error: trusted certificates (SSL_CERT_DIR): " + q + "/abcdef02.0\" is a directory, not a regular file");
    fs::remove(e / "abcdef02.0");
    fs::create_symlink(t.path() / "a.pem", e / "abcdef02.0");
    EXPECT_EQ(load(std::nullopt, e.string()), "2");
    // What is named as a directory and is none.
    EXPECT_EQ(load(std::nullopt, (t.path() / "a.pem").string()),
              "error: trusted certificates (SSL_CERT_DIR): \"" + (t.path() / "a.pem").string() + "\" is not a directory");
}

// Files and directories last modified an hour ago, as a bundle usually is.
void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(HttpTrust, WhatWasReadIsTakenAgainUntilAFileOrDirectoryChanges) {
    TempDir t;
    const fs::path file = t.path() / "bundle.pem";
    const fs::path dir = t.path() / "certs";
    write(file, cert_a);
    fs::create_directory(dir);
    write(dir / "abcdef01.0", cert_b);
    for (const auto& p : {file, dir, dir / "abcdef01.0"}) age(p);
    const TrustConfig config{file.string(), dir.string()};
    auto load_it = [&] {
        auto r = TrustedCertificates::load(config);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : nullptr;
    };
    auto first = load_it();
    EXPECT_EQ(load_it(), first);
    // Other variables: read for themselves.
    EXPECT_NE(TrustedCertificates::load(TrustConfig{file.string(), std::nullopt})->get(), first.get());
    auto base = load_it();
    EXPECT_EQ(load_it(), base);

    // A file rewritten: read again, and not kept while its change is this recent (the
    // file system's clock may not tell a second change in the same tick).
    write(file, std::string(cert_a) + std::string(cert_b));
    auto rewritten = load_it();
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size(), 3u);
    EXPECT_NE(load_it(), rewritten);
    age(file);
    auto settled = load_it();
    EXPECT_EQ(load_it(), settled);
    // A name added to the directory.
    write(dir / "abcdef02.0", cert_a);
    age(dir / "abcdef02.0");
    auto added = load_it();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->size(), 4u);
    age(dir);
    auto kept = load_it();
    EXPECT_EQ(load_it(), kept);
    // An entry replaced by a FIFO (the directory's time set back as it was): the
    // entry's own identity tells.
    ASSERT_EQ(::unlink((dir / "abcdef02.0").c_str()), 0);
    fifo(dir / "abcdef02.0");
    age(dir);
    auto refused = TrustedCertificates::load(config);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is a named pipe (FIFO)"), std::string::npos) << refused.error();
}

}  // namespace
