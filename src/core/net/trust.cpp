// The trusted certificate authorities that the environment names, read into memory.
//
// The TLS libraries are never handed a name to open: OpenSSL opens a certificate file
// with a plain blocking open, so a named pipe there (or a silent pipe such as
// /dev/stdin) would hold the connection for good, past every time-out and deaf to
// Ctrl-C. Everything is read here instead, through the one reader of whole files, and
// parsed once; each TLS context then takes the parsed certificates into its store.
#include "core/net/http_transport.hpp"

#include "core/base/env.hpp"
#include "core/base/files.hpp"
#include "core/base/interrupt.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::http {

struct TrustedCertificates::Items {
    STACK_OF(X509_INFO)* infos = sk_X509_INFO_new_null();
    ~Items() { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

namespace {

// The name under which OpenSSL's hashed directories keep a certificate: eight
// lower-case hex digits of the subject's hash, ".", and a number without leading zeros
// ("%08lx.%d"). Revocation lists ("H.r0") and every other name are never read.
bool is_certificate_name(std::string_view n) {
    if (n.size() < 10 || n[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
    const std::string_view k = n.substr(9);
    if (k.size() > 1 && k[0] == '0') return false;
    return std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string prefix(std::string_view variable) { return fmt::format("trusted certificates ({})", variable); }

// The reader's error as a text that names the path once.
std::string failure_text(std::string_view variable, const std::string& path, const files::IoError& e) {
    const std::string quoted = files::quoted_path(path);
    if (e.message.starts_with(quoted)) return fmt::format("{}: {}", prefix(variable), e.message);
    return fmt::format("{}: {}: {}", prefix(variable), quoted, e.message);
}

// OpenSSL's reason for the last failure on this thread (its queue emptied).
std::string openssl_reason() {
    char text[256] = {};
    ::ERR_error_string_n(::ERR_peek_last_error(), text, sizeof text);
    ::ERR_clear_error();
    return text;
}

// The certificates and revocation lists of one PEM text, as OpenSSL reads a bundle
// file, moved to the end of `into`: how many, or nothing when the text is no PEM (or
// memory ran out).
std::optional<int> parse_pem(const std::string& pem, STACK_OF(X509_INFO)* into) {
    if (pem.size() > INT_MAX) return std::nullopt;
    BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    STACK_OF(X509_INFO)* read = ::PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    ::BIO_free(bio);
    if (!read) return std::nullopt;
    int count = 0;
    bool ok = true;
    while (sk_X509_INFO_num(read) > 0) {
        X509_INFO* info = sk_X509_INFO_shift(read);
        if (!info->x509 && !info->crl) {  // a key or the like: not for a store
            X509_INFO_free(info);
            continue;
        }
        if (!ok || sk_X509_INFO_push(into, info) <= 0) {
            ok = false;
            X509_INFO_free(info);
            continue;
        }
        count += (info->x509 ? 1 : 0) + (info->crl ? 1 : 0);
    }
    sk_X509_INFO_free(read);
    if (!ok) return std::nullopt;
    return count;
}

// What a set of certificates was read from: each file and directory looked at, as it
// was then (a path that was not there counts too), so that a later load can tell
// whether reading again would give the same (see `load`). A directory's own times
// cover the names in it; a file's, its content.
struct Source {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static Source of(std::string path) {
        Source s;
        s.path = std::move(path);
        struct stat st {};
        if (::stat(s.path.c_str(), &st) == 0) {
            s.present = true;
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.size = st.st_size;
            s.mtime = st.st_mtim;
            s.ctime = st.st_ctim;
        }
        return s;
    }

    // True when it was last modified well before `now`: a change made later gives it
    // another modification time, even where the file system's clock is coarse.
    bool settled(const timespec& now) const {
        constexpr time_t margin = 2;  // seconds
        return !present || mtime.tv_sec + margin < now.tv_sec;
    }

    bool unchanged() const {
        const Source now = of(path);
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return now.present == present && now.dev == dev && now.ino == ino && now.size == size &&
               same(now.mtime, mtime) && same(now.ctime, ctime);
    }
};

class Reading {
public:
    explicit Reading(TrustedCertificates::Items& items) : items_(items) {}

    std::vector<Source> sources;

    // SSL_CERT_FILE: read whole; no certificate in it is an error.
    std::expected<void, std::string> file(const std::string& path) {
        sources.push_back(Source::of(path));
        auto content = files::read_whole_file(path, max_trust_bytes - total_);
        if (!content) {
            if (content.error().code == std::errc::file_too_large) return std::unexpected(too_much("SSL_CERT_FILE"));
            return std::unexpected(failure_text("SSL_CERT_FILE", path, content.error()));
        }
        total_ += content->size();
        const auto count = parse_pem(*content, items_.infos);
        if (!count)
            return std::unexpected(
                fmt::format("{}: {} holds no readable certificate: {}", prefix("SSL_CERT_FILE"),
                            files::quoted_path(path), openssl_reason()));
        if (*count == 0)
            return std::unexpected(
                fmt::format("{}: {} holds no certificate", prefix("SSL_CERT_FILE"), files::quoted_path(path)));
        return {};
    }

    // One directory of SSL_CERT_DIR, as OpenSSL looks certificates up in it: for each
    // subject hash, "H.0", "H.1", ... up to the first that is missing (or no PEM). An
    // entry under such a name that is no regular file (after its links) is refused; a
    // directory that does not exist holds none.
    std::expected<void, std::string> directory(const std::string& dir) {
        std::set<std::string> names;
        sources.push_back(Source::of(dir));
        {
            // (opendir opens without blocking and refuses what is not a directory.)
            DIR* d = ::opendir(dir.c_str());
            if (!d) {
                const int err = errno;
                if (err == ENOENT) return {};
                if (err == ENOTDIR)
                    return std::unexpected(
                        fmt::format("{}: {} is not a directory", prefix("SSL_CERT_DIR"), files::quoted_path(dir)));
                return std::unexpected(failure_text("SSL_CERT_DIR", dir, files::IoError::from_errno(err)));
            }
            std::uint32_t until_look = 256;
            while (dirent* e = ::readdir(d)) {
                if (--until_look == 0) {
                    until_look = 256;
                    if (rt::interrupted()) {
                        ::closedir(d);
                        return std::unexpected(std::string(rt::interrupted_text));
                    }
                }
                if (is_certificate_name(e->d_name)) names.emplace(e->d_name);
            }
            ::closedir(d);
        }
        const std::string base = dir.ends_with('/') ? dir : dir + "/";
        for (const auto& name : names) {
            if (!name.ends_with(".0")) continue;  // each hash once, from its first name
            const std::string hash = name.substr(0, 8);
            for (unsigned k = 0; names.contains(fmt::format("{}.{}", hash, k)); ++k) {
                // A file's parse is the long part: looked at before each.
                if (rt::interrupted()) return std::unexpected(std::string(rt::interrupted_text));
                const std::string path = fmt::format("{}{}.{}", base, hash, k);
                sources.push_back(Source::of(path));
                auto content = files::read_whole_file(path, max_trust_bytes - total_);
                if (!content) {
                    const auto& code = content.error().code;
                    if (code == std::errc::file_too_large) return std::unexpected(too_much("SSL_CERT_DIR"));
                    // Gone, a link to nothing, or unreadable: the lookup of this hash
                    // ends there, as OpenSSL's does.
                    if (code == std::errc::no_such_file_or_directory || code == std::errc::permission_denied ||
                        code == std::errc::not_a_directory)
                        break;
                    return std::unexpected(failure_text("SSL_CERT_DIR", path, content.error()));
                }
                total_ += content->size();
                const auto count = parse_pem(*content, items_.infos);
                if (!count || *count == 0) {
                    ::ERR_clear_error();
                    break;
                }
            }
        }
        return {};
    }

private:
    static std::string too_much(std::string_view variable) {
        return fmt::format("{}: more than {} bytes in all", prefix(variable), max_trust_bytes);
    }

    TrustedCertificates::Items& items_;
    std::size_t total_ = 0;
};

}  // namespace

TrustConfig TrustConfig::from_env() {
    std::lock_guard guard(env::lock());
    TrustConfig t;
    t.ca_file = env::get_non_blank("SSL_CERT_FILE");
    t.ca_dir = env::get_non_blank("SSL_CERT_DIR");
    return t;
}

TrustedCertificates::TrustedCertificates(std::unique_ptr<Items> items) : items_(std::move(items)) {}
TrustedCertificates::~TrustedCertificates() = default;

std::size_t TrustedCertificates::size() const { return static_cast<std::size_t>(sk_X509_INFO_num(items_->infos)); }

namespace {

// The last certificates read in this process, with what they were read from: a
// transport made later (each client makes its own) takes them again while the
// variables are the same and none of their files and directories has changed, instead
// of reading and parsing every file again (OpenSSL takes tens of milliseconds for a
// bundle of a hundred certificates).
struct Cached {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    std::vector<Source> sources;
    std::shared_ptr<const TrustedCertificates> certificates;
};

// Held only to swap the pointer; taken across a fork (so that the child never finds it
// held by a thread it does not have, nor the pointer half written).
std::mutex& cache_mutex() {
    static auto* mu = new std::mutex;  // never destroyed: used until the process ends
    return *mu;
}

void take_cache_for_fork() { cache_mutex().lock(); }
void let_cache_go_after_fork() { cache_mutex().unlock(); }

[[maybe_unused]] const int cache_fork_registered =
    ::pthread_atfork(&take_cache_for_fork, &let_cache_go_after_fork, &let_cache_go_after_fork);

std::shared_ptr<const Cached>& cache_slot() {
    static auto* slot = new std::shared_ptr<const Cached>;
    return *slot;
}

}  // namespace

std::expected<std::shared_ptr<const TrustedCertificates>, std::string> TrustedCertificates::load(
    const TrustConfig& config) {
    using R = std::expected<std::shared_ptr<const TrustedCertificates>, std::string>;
    return rt::long_step([&]() -> R {
        std::shared_ptr<const Cached> cached;
        {
            std::lock_guard g(cache_mutex());
            cached = cache_slot();
        }
        if (cached && cached->ca_file == config.ca_file && cached->ca_dir == config.ca_dir &&
            std::all_of(cached->sources.begin(), cached->sources.end(), [](const Source& s) { return s.unchanged(); }))
            return cached->certificates;

        timespec started{};
        ::clock_gettime(CLOCK_REALTIME, &started);
        auto items = std::make_unique<Items>();
        if (!items->infos) return std::unexpected(prefix("SSL_CERT_FILE") + ": out of memory");
        Reading reading(*items);
        if (config.ca_file)
            if (auto r = reading.file(*config.ca_file); !r) return std::unexpected(std::move(r.error()));
        if (config.ca_dir) {
            // A list of directories, as OpenSSL reads it: separated by ":", empty
            // pieces skipped.
            std::string_view rest = *config.ca_dir;
            while (!rest.empty()) {
                const auto colon = rest.find(':');
                const std::string dir(rest.substr(0, colon));
                rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
                if (dir.empty()) continue;
                if (auto r = reading.directory(dir); !r) return std::unexpected(std::move(r.error()));
            }
        }
        auto certificates = std::shared_ptr<const TrustedCertificates>(new TrustedCertificates(std::move(items)));
        // Kept for later loads only when nothing read had changed just before: a change
        // within the same tick of the file system's clock would go unseen.
        if (!std::all_of(reading.sources.begin(), reading.sources.end(),
                         [&](const Source& s) { return s.settled(started); }))
            return certificates;
        auto entry = std::make_shared<Cached>();
        entry->ca_file = config.ca_file;
        entry->ca_dir = config.ca_dir;
        entry->sources = std::move(reading.sources);
        entry->certificates = certificates;
        std::shared_ptr<const Cached> earlier;  // freed after the lock
        {
            std::lock_guard g(cache_mutex());
            earlier = std::exchange(cache_slot(), std::move(entry));
        }
        return certificates;
    });
}

bool TrustedCertificates::add_to(ssl_ctx_st* context) const {
    X509_STORE* store = ::SSL_CTX_get_cert_store(context);
    if (!store) return false;
    bool ok = true;
    for (int i = 0, n = sk_X509_INFO_num(items_->infos); ok && i < n; ++i) {
        const X509_INFO* info = sk_X509_INFO_value(items_->infos, i);
        // (A certificate the store holds already is no failure.)
        if (info->x509) ok = ::X509_STORE_add_cert(store, info->x509) == 1;
        if (ok && info->crl) ok = ::X509_STORE_add_crl(store, info->crl) == 1;
    }
    ::ERR_clear_error();
    return ok;
}

}  // namespace orvex::http
