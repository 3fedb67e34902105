// The remote engine: a libSQL server spoken to over Hrana version 3 on HTTP.
//
// Each run is one pipeline request (POST {url}/v3/pipeline) on a fresh stream, closed
// by the same request, so no stream outlives a run. Statements that must happen
// together go as one batch: BEGIN, each statement only if the one before it succeeded,
// COMMIT only if the last one did, and ROLLBACK unless the COMMIT succeeded.
//
// The access token goes only into the "Authorization: Bearer" header. Error texts name
// the server by its URL without user information, query or fragment, and never carry
// the token. The Hrana
// JSON (bodies, answers) is in hrana_protocol.cpp.
#include "core/net/http_transport.hpp"
#include "core/tracing/sql_backend.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <new>

namespace orvex::tracing::sql {
namespace {

class HranaBackend final : public Backend {
public:
    HranaBackend(std::string url, std::string token)
        : display_url_(std::move(url)), endpoint_(hrana_pipeline_url(display_url_)), token_(std::move(token)),
          transport_(settings()) {
        display_url_ = url::without_userinfo(display_url_.substr(0, display_url_.find_first_of("?#")));
    }

    boost::asio::awaitable<Outcome> run(std::vector<Statement> statements, bool atomic) override {
        if (closed_) co_return std::unexpected(std::string("the database connection is closed"));
        http::Request req;
        req.method = "POST";
        req.url = endpoint_;
        req.headers.emplace_back("Content-Type", "application/json");
        if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
        req.body = hrana_pipeline_body(statements, atomic);
        auto answer = co_await transport_.send(std::move(req));
        // An answer that could not be held fails the call as memory running out anywhere
        // in it does (MemoryError), not as the server's failure.
        if (!answer && answer.error().out_of_memory) throw std::bad_alloc();
        if (!answer) co_return std::unexpected(scrub(fmt::format("request to {} failed: {}", display_url_, answer.error().message)));
        if (answer->status != 200)
            co_return std::unexpected(scrub(fmt::format("the database server {} answered HTTP {}: {}", display_url_,
                                                        answer->status, hrana_excerpt(answer->body, token_))));
        auto out = hrana_read_answer(answer->body, statements.size(), atomic, token_);
        if (!out) co_return std::unexpected(scrub(std::move(out.error())));
        co_return out;
    }

    void close() override { closed_ = true; }

private:
    static http::TransportSettings settings() {
        http::TransportSettings s;
        s.request_timeout = std::chrono::seconds(60);
        s.connect_timeout = std::chrono::seconds(10);
        s.max_redirects = 0;  // a redirect is an answer (and would carry the token elsewhere)
        return s;
    }

    // The token never appears in a text that leaves the store.
    std::string scrub(std::string text) const {
        if (token_.size() < 4) return text;
        for (std::size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at + 7))
            text.replace(at, token_.size(), "[token]");
        return text;
    }

    std::string display_url_;
    std::string endpoint_;
    std::string token_;
    http::HttpTransport transport_;
    bool closed_ = false;  // changed and read under the store's connection lock
};

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> open_remote(const std::string& url, const std::string& auth_token) {
    if (!http::is_valid_header_value(auth_token))
        return std::unexpected(std::string("the auth token holds control characters"));
    return std::unique_ptr<Backend>(new HranaBackend(url, auth_token));
}

}  // namespace orvex::tracing::sql
