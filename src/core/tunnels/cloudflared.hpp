// The tunnel vendor's executable `cloudflared` and the tunnels it runs: where it is
// found and how it is installed, its child processes with their captured log lines and
// the two registries that keep them, quick and token tunnels, the DNS and health checks
// of a tunnel, and the service's tunnel creation and rotation.
//
// Every operation returns its result or a TunnelError; the asynchronous ones run on the
// shared runtime. The pauses between the looks at a log and between check attempts go
// through a polling::PollTiming (tests give a fast one).
#pragma once

#include "core/polling.hpp"
#include "core/base/record.hpp"
#include "core/tunnels/child.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/log_lines.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::tunnels::cloudflared {

namespace fs = std::filesystem;
template <class T>
using Task = boost::asio::awaitable<T>;

// ---------------------------------------------------------------- location and installation

// HOME/.orvex/bin, or TunnelError::Config "HOME not set" when HOME is unset, empty or
// not valid UTF-8. Nothing is created.
TunnelResult<fs::path> orvex_bin_dir();

// The first existing one of: the per-user directory's "cloudflared"; with
// `prefer_system`, an executable "cloudflared" on PATH; /usr/local/bin/cloudflared,
// /opt/homebrew/bin/cloudflared; HOME/bin/cloudflared (only when HOME is set: a path
// relative to the working directory is never tried). Searched afresh on every call.
std::optional<fs::path> get_cloudflared_path(bool prefer_system);

// get_cloudflared_path(true), or TunnelError::Config "cloudflared not found".
Task<TunnelResult<fs::path>> require_cloudflared();

// The base URL of the vendor's release metadata service: the setting
// ORVEX_CLOUDFLARED_RELEASES_URL when set, else the vendor's.
std::string releases_base_url();

// Where the current stable build lies, as the release metadata gives it: "url" (an
// https URL) and, when the metadata offers it, "checksum" (the SHA-256 of the file, in
// hexadecimal).
struct ReleaseInfo {
    std::string url;
    std::optional<std::string> sha256;
};

// GET "{base}/v1/linux/amd64/versions/stable"; the answer must be a 2xx JSON object
// whose "url" is an https URL.
Task<TunnelResult<ReleaseInfo>> resolve_cloudflared_download_url();

// The bytes at `url` (https only, redirects only to https URLs, a 2xx answer).
Task<TunnelResult<std::string>> download_file(std::string url);

// The path of a usable executable: one found by the search (unless `force`), else the
// current stable build downloaded, its checksum checked when the metadata gives one,
// written to a temporary file in the per-user directory, made executable (755) and
// renamed over "cloudflared" there. The temporary file never outlives the call.
Task<TunnelResult<fs::path>> ensure_cloudflared_installed(bool force);

// ---------------------------------------------------------------- child processes

// The reader of one output stream of a child: feeds the lines into the ring until the
// stream ends, or until it is aborted.
class ReaderTask {
public:
    struct State;
    explicit ReaderTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Ends the reader (at its next step; it never touches the ring afterwards).
    void abort();
    // True once the stream has ended or the reader was aborted.
    bool finished() const;

private:
    std::shared_ptr<State> state_;
};

// A started child with its log ring and its two output readers. The child leads a
// process group of its own: every kill below reaches the whole group (whatever the
// child started and kept in it). Discarding it detaches the readers (they run on to the
// end of their streams) and leaves the child running; it is reaped when it ends.
struct ManagedProcess {
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<LogRing> logs;
    std::optional<ReaderTask> stdout_task;
    std::optional<ReaderTask> stderr_task;

    // Sends SIGKILL to the child's group (a failure is ignored) and aborts both
    // readers; nothing in a process forked from the one that started the child.
    void kill_and_abort();
};

// Ends a process (ManagedProcess::kill_and_abort) when the guard goes, unless the
// process was handed on (`keep`): every way out of a wait but success, an error or a
// cancelled wait, ends what it started.
class ProcessGuard {
public:
    explicit ProcessGuard(ManagedProcess& p) : p_(&p) {}
    ~ProcessGuard() {
        if (p_) p_->kill_and_abort();
    }
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;
    void keep() { p_ = nullptr; }

private:
    ManagedProcess* p_;
};

// Starts `args` (program first), in a process group of its own, with both output
// streams piped into a new 200-line ring; standard input, environment and working
// directory are this process's, plus the variables of `env`. A failure to start is
// TunnelError::Process with the system's text.
Task<TunnelResult<ManagedProcess>> spawn_process(std::vector<std::string> args,
                                                 std::vector<std::pair<std::string, std::string>> env = {});

// The registry of core callers: ids 1, 2, 3, ... never reused in this process.
std::uint64_t track_process(ManagedProcess process);
// Removes the entry, kills the child's group (SIGKILL), waits for the child's end and
// aborts its readers; TunnelError::Process "process id {} not found" for an unknown id.
Task<TunnelResult<void>> stop_tracked(std::uint64_t id);

// The registry behind Python's ProcessHandle: text ids "proc-" + 32 hex digits.
//
// Both registries belong to the process that filled them: a process forked from it
// sees them empty (and may fill its own), so it never signals its parent's children
// nor takes the registries' locks.
struct StoredProcess {
    std::string id;
    std::uint32_t pid = 0;  // 0 when the child had already been reaped
};
StoredProcess store_process(ManagedProcess process);
// The entry, shared (the registry keeps it); null when there is none.
std::shared_ptr<ManagedProcess> find_stored(std::string_view id);
// Removes the entry and sends its child's group SIGKILL, without waiting; false when
// there was none.
bool stop_stored(std::string_view id);

// Sends SIGKILL to the group of every child still in either registry of this process.
// When this process exits normally, the groups of all its tunnel children still held
// are killed in the same way by the child-process facility (core/base/process.hpp), and
// when it dies they get the parent-death signal and the hang-up described there.
void kill_registered_children();

// ---------------------------------------------------------------- quick and token tunnels

// The command lines: [exe, "tunnel", "--config", "/dev/null", "--url",
// "http://127.0.0.1:{port}"] and [exe, "tunnel", "run"] (the token goes in the child's
// environment as TUNNEL_TOKEN, never on the command line, where every local user can
// read it).
std::vector<std::string> quick_tunnel_args(const fs::path& exe, std::uint16_t port);
std::vector<std::string> token_tunnel_args(const fs::path& exe);
inline constexpr std::string_view token_env_name = "TUNNEL_TOKEN";

struct QuickTunnel {
    std::string url;
    ManagedProcess process;
};

// Starts a quick tunnel to the local port and watches its log every 50 ms until the
// public URL shows (the URL and the running process), the child ends (Process,
// "cloudflared exited early with status {}") or `wait_s` seconds pass (the child is
// killed; Process, "timed out waiting for quick tunnel URL"). No executable: Config,
// "cloudflared not found".
//
// The budgets of the waits below (`wait_s`, `timeout_s`) are refused, before anything
// starts or is sent, when no duration can hold them (polling::seconds_argument: NaN,
// infinite, negative, about 292 years or more), with an error of the call's own kind
// (Config for the tunnels, Dns for the verification, LocalApp for the health wait).
Task<TunnelResult<QuickTunnel>> open_quick_tunnel(std::uint16_t port, double wait_s,
                                                  polling::PollTiming timing = polling::PollTiming::real());

// Starts a token tunnel and returns it at once.
Task<TunnelResult<ManagedProcess>> open_managed_tunnel(std::string token);

// Starts a token tunnel and watches its log every 100 ms until a registered connection
// shows; Connector errors "cloudflared connection timeout" (the child is killed) and
// "cloudflared exited early with status {}".
Task<TunnelResult<ManagedProcess>> open_managed_tunnel_with_connection_wait(
    std::string token, double timeout_s, polling::PollTiming timing = polling::PollTiming::real());

// ---------------------------------------------------------------- DNS and health checks

// One name server: an IP address literal (without brackets) and a port.
struct NameServer {
    std::string address;
    std::uint16_t port = 53;
    friend bool operator==(const NameServer&, const NameServer&) = default;
};

// The setting ORVEX_TUNNEL_DNS_SERVERS: comma-separated "host" or "host:port" entries
// ("[v6]:port" for an IPv6 address with a port); none when unset or blank. An entry
// that is no IP address (or a bad port) is TunnelError::Dns.
TunnelResult<std::optional<std::vector<NameServer>>> dns_servers_setting();

// The resolvers asked, in order, each with its one name server (none: the system's own
// resolver configuration): the setting's servers alone; without it 1.1.1.1:53, then
// 8.8.8.8:53, then the system's configuration, so that a network that blocks public
// DNS still resolves. The setting's error when it cannot be used.
TunnelResult<std::vector<std::optional<NameServer>>> resolver_order();

// The options of every resolver (tests make them short).
struct ResolverOptions {
    std::chrono::milliseconds query_timeout{5000};
    int tries = 3;  // the first send and up to two more
};

// One IP address for `host`: the hosts file first, then each configured name server
// alone, in order (the setting, else 1.1.1.1:53, then 8.8.8.8:53, then the system's
// own resolver configuration); IPv4 asked first, IPv6 when that gives no address. An
// address literal is its own answer. All failing: TunnelError::Dns with the last
// resolver's text, or "no ip resolved" when the last one answered without an address.
Task<TunnelResult<std::string>> resolve_hostname_with_explicit_resolvers(std::string host,
                                                                         ResolverOptions options = {});

// The statuses that verify a public URL: the service behind the tunnel answered
// (502 and 530 come from the edge when the origin does not).
bool is_verified_status(std::uint16_t status);

// Checks a public URL attempt by attempt until `timeout_s` is spent: resolve its host
// (a failure is retried: a new name is NXDOMAIN for its first seconds), GET it with the
// host pinned to the address found, succeed on a verified status; 1 s between
// attempts. "localhost" and "127.0.0.1" pass at once. The request follows no redirect
// (the answer of the host under test is what counts). With `api_key`, it carries
// "X-Orvex-Container-Authorization: Bearer {key}" and goes through no proxy. Failures are TunnelError::Dns: "invalid url: {}", "missing
// hostname", "dns verification timeout: {host} ({last failure})".
Task<TunnelResult<void>> verify_tunnel_dns_resolution(std::string url, double timeout_s,
                                                      std::optional<std::string> api_key,
                                                      polling::PollTiming timing = polling::PollTiming::real(),
                                                      ResolverOptions resolver = {});

// Polls "http://{host}:{port}/health" (no proxy, no redirect followed: the app's own
// answer; the status alone counts, no body is read) every 500 ms until it answers 200 or
// `timeout_s` is spent: TunnelError::LocalApp "health check failed: {url} not ready
// after {timeout}s".
Task<TunnelResult<void>> wait_for_health_check(std::string host, std::uint16_t port, std::optional<std::string> api_key,
                                               double timeout_s, polling::PollTiming timing = polling::PollTiming::real());

// A quick tunnel whose URL is verified (60 s) before it is handed out, unless
// `verify_dns` is false; a failed verification kills the child.
Task<TunnelResult<QuickTunnel>> open_quick_tunnel_with_dns_verification(
    std::uint16_t port, double wait_s, bool verify_dns, std::optional<std::string> api_key,
    polling::PollTiming timing = polling::PollTiming::real(), ResolverOptions resolver = {});

// ---------------------------------------------------------------- creation and rotation

// The service's answers to a creation and to a rotation: the same five fields.
template <class Tag>
struct TunnelAnswer {
    std::string tunnel_token;
    std::string hostname;
    std::optional<std::string> access_client_id;
    std::optional<std::string> access_client_secret;
    std::optional<bool> dns_verified;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = TunnelAnswer;
        return fields(Tag::name, field("tunnel_token", &R::tunnel_token).required(),
                      field("hostname", &R::hostname).required(),
                      field("access_client_id", &R::access_client_id).required_in_array(),
                      field("access_client_secret", &R::access_client_secret).required_in_array(),
                      field("dns_verified", &R::dns_verified).required_in_array());
    }
};
struct CreateTag {
    static constexpr std::string_view name = "TunnelCreateResponse";
};
struct RotateTag {
    static constexpr std::string_view name = "TunnelRotateResponse";
};
using TunnelCreateResponse = TunnelAnswer<CreateTag>;
using TunnelRotateResponse = TunnelAnswer<RotateTag>;

// The base URL without trailing "/", then without "/v1", then without "/api" (each
// followed by trailing "/" removed again). Never fails; any text goes.
std::string normalize_backend_base(std::string_view base);

// POST {normalize_backend_base(backend_url_base())}/api/v1/tunnels/ with
// {"local_host","local_port","subdomain"} ("tunnel-{port}" without a subdomain) and
// the bearer key; the base is normalised as for rotation, so a base that ends in "/api"
// never gives "/api/api/". Failures are TunnelError::Api.
Task<TunnelResult<TunnelCreateResponse>> create_tunnel(std::string api_key, std::uint16_t port,
                                                       std::optional<std::string> subdomain);
// POST {normalize_backend_base(backend_url or backend_url_base())}/api/v1/tunnels/rotate.
Task<TunnelResult<TunnelRotateResponse>> rotate_tunnel(std::string api_key, std::uint16_t port,
                                                       std::optional<std::string> backend_url);

}  // namespace orvex::tunnels::cloudflared
