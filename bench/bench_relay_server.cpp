// The stand-in relay of bench_relay.py, on Beast: it accepts the WebSocket of two relay
// agents (leases "big" and "small", each forwarding to a container of its own), acks
// their attach, and then times, side by side in one run:
//
//   big      GET /big (a 64 MiB answer) relayed through the agent, against the same GET
//            made directly to the container
//   latency  a small GET relayed, against one direct GET plus one WebSocket round trip
//            (a ping answered by the agent's pong)
//   parallel 16 relayed requests at once (GET /slow, answered after 20 ms), against
//            the same requests one after the other
//
// Usage: bench_relay_server BIG_PORT SMALL_PORT [ROUNDS] [SMALL_REQUESTS]. It prints
// "LISTENING <port>", then, once both agents have attached and the rounds are done, one
// JSON line with the medians. Built only with ORVEX_BUILD_BENCH.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The text of a string field of the agent's compact JSON whose value has no escapes
// (request ids and Base64 here); empty when it is not there.
std::string_view field(std::string_view text, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    const auto from = at + key.size();
    const auto to = text.find('"', from);
    return to == std::string_view::npos ? std::string_view{} : text.substr(from, to - from);
}

// The size of what a padded Base64 text decodes to.
std::size_t decoded_size(std::string_view b64) {
    if (b64.size() % 4 != 0) throw std::runtime_error("a body piece is not padded Base64");
    std::size_t n = b64.size() / 4 * 3;
    if (b64.ends_with("==")) n -= 2;
    else if (b64.ends_with('=')) n -= 1;
    return n;
}

// One agent's WebSocket: requests out, answers in (all on the io_context's one thread).
struct Agent {
    explicit Agent(websocket::stream<tcp::socket> s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::string lease;
    struct Pending {
        std::size_t bytes = 0;
        int status = 0;
        bool done = false;
        std::shared_ptr<asio::steady_timer> wake;
    };
    std::map<std::string, Pending> pending;
    std::vector<std::string> out;  // frames waiting to be written
    bool writing = false;
    std::shared_ptr<asio::steady_timer> pong_wake;
    std::uint64_t next = 1;

    void send(std::string frame) {
        out.push_back(std::move(frame));
        if (!writing) pump();
    }
    void pump() {
        if (out.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto frame = std::make_shared<std::string>(std::move(out.front()));
        out.erase(out.begin());
        ws.text(true);
        ws.async_write(asio::buffer(*frame), [this, frame](beast::error_code, std::size_t) { pump(); });
    }

    asio::awaitable<void> reader() {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            const std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            // A body piece is measured where it lies (a JSON reader and a Base64 decoder
            // of 64 MiB would time this stand-in, not the agent); the other answers are read.
            std::string type, rid;
            std::size_t piece = 0;
            nlohmann::json msg;
            if (text.starts_with(R"({"type":"RESP_BODY",)")) {
                type = "RESP_BODY";
                rid = field(text, "rid");
                piece = decoded_size(field(text, "chunk_b64"));
            } else {
                msg = nlohmann::json::parse(text);
                type = msg.value("type", "");
                rid = msg.value("rid", "");
            }
            auto it = pending.find(rid);
            if (it == pending.end()) continue;
            auto& p = it->second;
            if (type == "RESP_HEADERS") p.status = msg["status"].get<int>();
            else if (type == "RESP_BODY") p.bytes += piece;
            else if (type == "RESP_END" || type == "RESP_ERROR") {
                p.done = true;
                if (type == "RESP_ERROR") p.status = -1;
                if (p.wake) p.wake->cancel();
            }
        }
    }

    // One relayed GET; the answer's body size.
    asio::awaitable<std::size_t> get(std::string path) {
        const std::string rid = "r" + std::to_string(next++);
        auto& p = pending[rid];
        p.wake = std::make_shared<asio::steady_timer>(ws.get_executor(), Clock::time_point::max());
        auto wake = p.wake;
        send(nlohmann::json{{"type", "REQ_HEADERS"}, {"lease_id", lease}, {"rid", rid}, {"method", "GET"}, {"path", path}}.dump());
        send(nlohmann::json{{"type", "REQ_END"}, {"rid", rid}}.dump());
        while (!pending[rid].done) co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
        const std::size_t bytes = pending[rid].bytes;
        if (pending[rid].status != 200) throw std::runtime_error("relayed request failed");
        pending.erase(rid);
        co_return bytes;
    }

    // One ping answered by the agent's pong.
    asio::awaitable<void> ping() {
        pong_wake = std::make_shared<asio::steady_timer>(ws.get_executor(), Clock::time_point::max());
        auto wake = pong_wake;
        co_await ws.async_ping({}, asio::use_awaitable);
        co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

// A direct GET on a kept-alive connection.
struct Direct {
    Direct(asio::io_context& io, unsigned short port) : stream(io) {
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        stream.socket().set_option(tcp::no_delay(true));
    }
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::size_t get(const std::string& path) {
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, path, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        bhttp::write(stream, req);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(std::uint64_t(1) << 30);
        bhttp::read(stream, buf, parser);
        return parser.get().body().size();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_relay_server BIG_PORT SMALL_PORT [ROUNDS] [SMALL_REQUESTS]\n");
        return 2;
    }
    const auto big_port = static_cast<unsigned short>(std::stoi(argv[1]));
    const auto small_port = static_cast<unsigned short>(std::stoi(argv[2]));
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
    const int smalls = argc > 4 ? std::stoi(argv[4]) : 300;

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("LISTENING %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);

    std::map<std::string, std::unique_ptr<Agent>> agents;
    for (int i = 0; i < 2; ++i) {
        tcp::socket s = acceptor.accept();
        s.set_option(tcp::no_delay(true));
        auto a = std::make_unique<Agent>(websocket::stream<tcp::socket>(std::move(s)));
        a->ws.accept();
        a->ws.auto_fragment(false);
        beast::flat_buffer buf;
        a->ws.read(buf);
        auto attach = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
        a->lease = attach["leases"][0]["lease_id"].get<std::string>();
        a->ws.write(asio::buffer(std::string(R"({"type":"ATTACH_ACK"})")));
        Agent* raw = a.get();
        a->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && raw->pong_wake) raw->pong_wake->cancel();
        });
        agents[a->lease] = std::move(a);
    }
    Agent& big = *agents.at("big");
    Agent& small = *agents.at("small");
    for (auto& [name, a] : agents) asio::co_spawn(io, a->reader(), asio::detached);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto on_io = [&](auto make) { return asio::co_spawn(io, make(), asio::use_future).get(); };

    asio::io_context direct_io;
    Direct big_direct(direct_io, big_port), small_direct(direct_io, small_port);

    std::vector<double> big_relayed, big_direct_us, small_relayed, small_direct_us, rtt_us, seq_rate, par_rate;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        const std::size_t n1 = big_direct.get("/big");
        big_direct_us.push_back(micros(Clock::now() - t0));
        t0 = Clock::now();
        const std::size_t n2 = on_io([&] { return big.get("/big"); });
        big_relayed.push_back(micros(Clock::now() - t0));
        if (n1 != n2) {
            std::fprintf(stderr, "relayed %zu bytes, direct %zu\n", n2, n1);
            return 1;
        }

        t0 = Clock::now();
        for (int i = 0; i < smalls; ++i) small_direct.get("/small");
        small_direct_us.push_back(micros(Clock::now() - t0) / smalls);
        t0 = Clock::now();
        on_io([&]() -> asio::awaitable<void> {
            for (int i = 0; i < smalls; ++i) co_await small.ping();
        });
        rtt_us.push_back(micros(Clock::now() - t0) / smalls);
        t0 = Clock::now();
        on_io([&]() -> asio::awaitable<void> {
            for (int i = 0; i < smalls; ++i) co_await small.get("/small");
        });
        small_relayed.push_back(micros(Clock::now() - t0) / smalls);

        const int seq = 16, par = 64;
        t0 = Clock::now();
        on_io([&]() -> asio::awaitable<void> {
            for (int i = 0; i < seq; ++i) co_await small.get("/slow");
        });
        seq_rate.push_back(seq / std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        on_io([&]() -> asio::awaitable<void> {
            // 16 workers, each taking requests until `par` are done.
            auto left = std::make_shared<int>(par);
            auto done = std::make_shared<int>(0);
            auto all = std::make_shared<asio::steady_timer>(io, Clock::time_point::max());
            for (int w = 0; w < 16; ++w)
                asio::co_spawn(io, [&, left, done, all]() -> asio::awaitable<void> {
                    while (*left > 0) {
                        --*left;
                        co_await small.get("/slow");
                        ++*done;
                    }
                    if (*done == par) all->cancel();
                }, asio::detached);
            co_await all->async_wait(asio::as_tuple(asio::use_awaitable));
        });
        par_rate.push_back(par / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    guard.reset();
    for (auto& [name, a] : agents) {
        beast::error_code ec;
        beast::get_lowest_layer(a->ws).close(ec);
    }
    io.stop();
    runner.join();

    nlohmann::json out = {
        {"big_direct_ms", median(big_direct_us) / 1000}, {"big_relayed_ms", median(big_relayed) / 1000},
        {"small_direct_us", median(small_direct_us)},    {"ws_rtt_us", median(rtt_us)},
        {"small_relayed_us", median(small_relayed)},     {"sequential_rps", median(seq_rate)},
        {"parallel_rps", median(par_rate)}};
    std::cout << out.dump() << std::endl;
    return 0;
}
