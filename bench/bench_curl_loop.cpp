// The floor for a sequential GET: one plain libcurl easy handle reused for N requests
// to one URL (the connection is kept alive), no threads, no event loop.
//
//     bench_curl_loop URL [N=5000] [WARMUP=200]
//
// Prints the microseconds per request of the timed loop ("us_per_request 57.3") and
// exits non-zero when any request fails or answers with a status outside 200-299.
// bench/bench_http.py runs it beside our client against the same server.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

bool get_once(CURL* easy, std::string& body) {
    body.clear();
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "request failed: %s\n", curl_easy_strerror(rc));
        return false;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        std::fprintf(stderr, "unexpected status %ld\n", status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [N] [WARMUP]\n", argv[0]);
        return 2;
    }
    const char* url = argv[1];
    const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5000;
    const long warmup = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 200;
    if (n <= 0 || warmup < 0) {
        std::fprintf(stderr, "N must be positive and WARMUP not negative\n");
        return 2;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    if (!easy) return 1;
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never the environment's proxy
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

    for (long i = 0; i < warmup; ++i)
        if (!get_once(easy, body)) return 1;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
        if (!get_once(easy, body)) return 1;
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;

    std::printf("us_per_request %.2f\n", elapsed.count() / static_cast<double>(n));
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    return 0;
}
