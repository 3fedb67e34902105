// Name resolution for the tunnel checks: c-ares asked directly, one resolver per name
// server, driven by the shared runtime (its sockets watched by the reactor, its
// time-outs by a timer), never the system's own resolver library.
//
// c-ares reads a few environment variables when a channel is made and when it reads
// the hosts file (LOCALDOMAIN, RES_OPTIONS, CARES_HOSTS): every c-ares call is made
// under the environment lock.
#include "core/base/env.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/cloudflared.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>

namespace asio = boost::asio;

namespace orvex::tunnels::cloudflared {
namespace {

bool is_ip_literal(const std::string& s) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::optional<NameServer> parse_server(std::string_view entry) {
    NameServer ns;
    std::string_view host = entry;
    if (entry.starts_with("[")) {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = entry.substr(1, close - 1);
        std::string_view rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(":")) return std::nullopt;
            auto port = parse_port(rest.substr(1));
            if (!port) return std::nullopt;
            ns.port = *port;
        }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        auto colon = entry.find(':');
        host = entry.substr(0, colon);
        auto port = parse_port(entry.substr(colon + 1));
        if (!port) return std::nullopt;
        ns.port = *port;
    }
    ns.address = std::string(host);
    if (!is_ip_literal(ns.address)) return std::nullopt;
    return ns;
}

// "1.2.3.4:53" / "[::1]:53", as c-ares takes a server.
std::string server_text(const NameServer& ns) {
    if (ns.address.find(':') != std::string::npos) return fmt::format("[{}]:{}", ns.address, ns.port);
    return fmt::format("{}:{}", ns.address, ns.port);
}

void init_ares_library() {
    static const int rc = [] {
        std::lock_guard g(env::lock());
        return ::ares_library_init(ARES_LIB_INIT_ALL);
    }();
    (void)rc;
}

// What one resolver gave.
struct LookupOutcome {
    std::optional<std::string> address;  // the address chosen
    std::optional<std::string> error;    // the resolver's failure, when it failed
};

using Strand = asio::strand<asio::thread_pool::executor_type>;

// One lookup on one resolver (a c-ares channel of its own), run on a strand.
class AresLookup : public std::enable_shared_from_this<AresLookup> {
public:
    AresLookup(std::optional<NameServer> server, ResolverOptions options, std::string host)
        : strand_(asio::make_strand(rt::runtime().get_executor())),
          timer_(strand_),
          server_(std::move(server)),
          options_(options),
          host_(std::move(host)) {}

    std::move_only_function<void(LookupOutcome)> on_done;

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }

    void cancel() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->finished_ || !self->channel_) return;
            std::lock_guard g(env::lock());
            ::ares_cancel(self->channel_);
            self->after_ares();
        });
    }

private:
    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::uint64_t serial = 0;
        bool want_read = false, want_write = false;
        bool reading = false, writing = false;
    };

    static void sock_state(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<AresLookup*>(data)->on_sock_state(fd, readable != 0, writable != 0);
    }

    static void on_addrinfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
        static_cast<AresLookup*>(arg)->addrinfo_done(status, res);
    }

    void begin() {
        init_ares_library();
        ares_options opts{};
        int mask = 0;
        // A name server of the list is asked over UDP alone (a truncated answer is taken
        // as it is); the system's configuration is used as it says.
        opts.flags = server_ ? ARES_FLAG_IGNTC : 0;
        mask |= ARES_OPT_FLAGS;
        opts.timeout = static_cast<int>(options_.query_timeout.count());
        mask |= ARES_OPT_TIMEOUTMS;
        // One send per c-ares query: its own re-sends would double the time-out each
        // time; the re-sends are made here, each with the same time-out.
        opts.tries = 1;
        mask |= ARES_OPT_TRIES;
        char lookups[] = "fb";  // the hosts file, then the name servers
        opts.lookups = lookups;
        mask |= ARES_OPT_LOOKUPS;
        opts.domains = nullptr;  // no search domains: the name is asked as given
        opts.ndomains = 0;
        mask |= ARES_OPT_DOMAINS;
        opts.sock_state_cb = &AresLookup::sock_state;
        opts.sock_state_cb_data = this;
        mask |= ARES_OPT_SOCK_STATE_CB;
        int rc;
        {
            std::lock_guard g(env::lock());
            rc = ::ares_init_options(&channel_, &opts, mask);
            if (rc == ARES_SUCCESS && server_) rc = ::ares_set_servers_ports_csv(channel_, server_text(*server_).c_str());
        }
        if (rc != ARES_SUCCESS) {
            finish(LookupOutcome{std::nullopt, std::string(::ares_strerror(rc))});
            return;
        }
        ask(AF_INET);
    }

    void ask(int family) {
        family_ = family;
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        hints.ai_flags = ARES_AI_NOSORT;  // the answer's own order
        {
            std::lock_guard g(env::lock());
            ::ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &AresLookup::on_addrinfo, this);
        }
        after_ares();
    }

    // Called by c-ares (inside one of its calls, on the strand).
    void addrinfo_done(int status, ares_addrinfo* res) {
        std::optional<std::string> address;
        if (status == ARES_SUCCESS && res) {
            for (ares_addrinfo_node* n = res->nodes; n && !address; n = n->ai_next) {
                char buf[INET6_ADDRSTRLEN] = {};
                if (n->ai_family == AF_INET)
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
                else if (n->ai_family == AF_INET6)
                    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
                if (buf[0]) address = buf;
            }
        }
        if (res) ::ares_freeaddrinfo(res);
        if (address) {
            finish(LookupOutcome{std::move(address), std::nullopt});
            return;
        }
        // "Not found" and "no data" are answers; anything else (no answer in time, no
        // server reachable, cancelled) is the resolver failing, and IPv6 would fare no
        // better.
        const bool answered = status == ARES_SUCCESS || status == ARES_ENODATA || status == ARES_ENOTFOUND;
        if (!answered) {
            const bool resend = status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED || status == ARES_EBADRESP ||
                                status == ARES_ESERVFAIL || status == ARES_EFORMERR;
            if (resend && ++sends_ < options_.tries) {
                asio::post(strand_, [self = shared_from_this()] {
                    if (!self->finished_) self->ask(self->family_);
                });
                return;
            }
            finish(LookupOutcome{std::nullopt, std::string(::ares_strerror(status))});
            return;
        }
        if (family_ == AF_INET) {
            v4_status_ = status;
            sends_ = 0;
            // Asked after this callback returns: c-ares is still inside its call.
            asio::post(strand_, [self = shared_from_this()] {
                if (!self->finished_) self->ask(AF_INET6);
            });
            return;
        }
        // Both families asked without an address: a name that does not exist is the
        // resolver's failure; an answer without addresses is none.
        if (status == ARES_ENOTFOUND || v4_status_ == ARES_ENOTFOUND)
            finish(LookupOutcome{std::nullopt, std::string(::ares_strerror(ARES_ENOTFOUND))});
        else
            finish(LookupOutcome{std::nullopt, std::nullopt});
    }

    void on_sock_state(ares_socket_t fd, bool readable, bool writable) {
        if (!readable && !writable) {
            auto it = watches_.find(fd);
            if (it == watches_.end()) return;
            it->second.descriptor->release();  // c-ares closes the socket itself
            watches_.erase(it);
            return;
        }
        Watch& w = watches_[fd];
        if (!w.descriptor) {
            w.descriptor = std::make_unique<asio::posix::stream_descriptor>(strand_, fd);
            w.serial = next_serial_++;
        }
        w.want_read = readable;
        w.want_write = writable;
    }

    // After every c-ares call: watch what it wants watched, and its next time-out.
    void after_ares() {
        if (finished_) return;
        for (auto& [fd, w] : watches_) arm(fd, w);
        timeval tv{};
        timeval* next;
        {
            std::lock_guard g(env::lock());
            next = ::ares_timeout(channel_, nullptr, &tv);
        }
        if (!next) return;
        timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->finished_) return;
            {
                std::lock_guard g(env::lock());
                ::ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            }
            self->after_ares();
        }));
    }

    void arm(ares_socket_t fd, Watch& w) {
        auto ready = [self = shared_from_this(), fd, serial = w.serial](bool read) {
            return asio::bind_executor(self->strand_, [self, fd, serial, read](boost::system::error_code ec) {
                self->on_ready(fd, serial, read, ec);
            });
        };
        if (w.want_read && !w.reading) {
            w.reading = true;
            w.descriptor->async_wait(asio::posix::stream_descriptor::wait_read, ready(true));
        }
        if (w.want_write && !w.writing) {
            w.writing = true;
            w.descriptor->async_wait(asio::posix::stream_descriptor::wait_write, ready(false));
        }
    }

    void on_ready(ares_socket_t fd, std::uint64_t serial, bool read, boost::system::error_code ec) {
        auto it = watches_.find(fd);
        if (it == watches_.end() || it->second.serial != serial) return;  // that socket is gone
        (read ? it->second.reading : it->second.writing) = false;
        if (ec || finished_) return;
        {
            std::lock_guard g(env::lock());
            ::ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        }
        after_ares();
    }

    void finish(LookupOutcome outcome) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        // The channel goes after the current c-ares call has returned.
        asio::post(strand_, [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
            if (self->channel_) {
                std::lock_guard g(env::lock());
                ::ares_destroy(self->channel_);
                self->channel_ = nullptr;
            }
            for (auto& [fd, w] : self->watches_) w.descriptor->release();
            self->watches_.clear();
            auto done = std::move(self->on_done);
            if (done) done(std::move(outcome));
        });
    }

    Strand strand_;
    asio::steady_timer timer_;
    std::optional<NameServer> server_;  // none: the system's configuration
    ResolverOptions options_;
    std::string host_;
    ares_channel channel_ = nullptr;
    int family_ = AF_INET;
    int v4_status_ = ARES_SUCCESS;
    int sends_ = 0;  // failed sends of the current query
    std::map<ares_socket_t, Watch> watches_;
    std::uint64_t next_serial_ = 1;
    bool finished_ = false;
};

// One lookup, awaited; cancelling the awaiting coroutine cancels it.
Task<LookupOutcome> lookup(std::optional<NameServer> server, ResolverOptions options, std::string host) {
    auto lk = std::make_shared<AresLookup>(std::move(server), options, std::move(host));
    // The initiation takes `lk` by reference (it runs at once): g++ 12 destroys a
    // lambda's by-value captures twice when the lambda is a temporary of a co_await.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(LookupOutcome)>(
        [&lk](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            lk->on_done = [h = std::move(handler), ex](LookupOutcome o) mutable {
                asio::post(ex, [h = std::move(h), o = std::move(o)]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(o));
                });
            };
            if (slot.is_connected()) slot.assign([lk](asio::cancellation_type) { lk->cancel(); });
            lk->start();
        },
        asio::use_awaitable);
}

}  // namespace

TunnelResult<std::optional<std::vector<NameServer>>> dns_servers_setting() {
    auto value = env::get_non_blank("ORVEX_TUNNEL_DNS_SERVERS");
    if (!value) return std::optional<std::vector<NameServer>>();
    std::vector<NameServer> out;
    for (std::string_view entry : text::split_trimmed(*value, ',')) {
        auto ns = parse_server(entry);
        if (!ns) return std::unexpected(TunnelError::dns(fmt::format("invalid ORVEX_TUNNEL_DNS_SERVERS entry: {}", entry)));
        out.push_back(std::move(*ns));
    }
    if (out.empty()) return std::unexpected(TunnelError::dns("ORVEX_TUNNEL_DNS_SERVERS names no server"));
    return std::optional<std::vector<NameServer>>(std::move(out));
}

TunnelResult<std::vector<std::optional<NameServer>>> resolver_order() {
    auto setting = dns_servers_setting();
    if (!setting) return std::unexpected(std::move(setting.error()));
    std::vector<std::optional<NameServer>> resolvers;
    if (*setting) {
        for (auto& ns : **setting) resolvers.emplace_back(std::move(ns));
    } else {
        resolvers.emplace_back(NameServer{"1.1.1.1", 53});
        resolvers.emplace_back(NameServer{"8.8.8.8", 53});
        resolvers.emplace_back(std::nullopt);
    }
    return resolvers;
}

Task<TunnelResult<std::string>> resolve_hostname_with_explicit_resolvers(std::string host, ResolverOptions options) {
    auto resolvers = resolver_order();
    if (!resolvers) co_return std::unexpected(std::move(resolvers.error()));
    LookupOutcome last;
    for (auto& r : *resolvers) {
        last = co_await lookup(std::move(r), options, host);
        if (last.address) co_return std::move(*last.address);
    }
    if (last.error) co_return std::unexpected(TunnelError::dns(std::move(*last.error)));
    co_return std::unexpected(TunnelError::dns("no ip resolved"));
}

}  // namespace orvex::tunnels::cloudflared
