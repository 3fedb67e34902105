#include "core/tunnels/orvex_tunnel.hpp"

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::tunnels::orvex_tunnel {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

constexpr std::string_view lock_file_name = ".client_instance_id.lock";
constexpr std::string_view temp_file_prefix = ".client_instance_id.new.";

// The trimmed id in the file, when it is a regular file holding UTF-8 text of at least
// 8 bytes (trimmed). Read as every file read whole is (utils::read_whole_file), so a
// FIFO in its place cannot hang.
std::optional<std::string> read_id(const fs::path& path) {
    auto data = utils::read_whole_file(path);
    if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
    std::string_view id = text::trim(*data);
    if (id.size() < 8) return std::nullopt;
    return std::string(id);
}

std::string new_id() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return fmt::format("client-{:016x}", v);
}

// Creates `path` exclusively with mode 0600 and writes `id` to it, flushed to disk;
// false (and nothing left behind) when any step fails, or when the file exists.
bool write_new(const fs::path& path, std::string_view id) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    (void)::fchmod(fd.get(), 0600);  // exactly 0600, whatever the umask
    if (utils::write_all(fd.get(), id) != 0) {
        fd.reset();
        ::unlink(path.c_str());
        return false;
    }
    (void)::fsync(fd.get());
    return true;
}

// An exclusive lock on the lock file beside the id, waited for at most `wait` (its
// holder does a few small file operations; one that holds it longer is stuck), released
// when the object goes. Where the file cannot be made, the file system has no locks or
// the wait ends, the id is stored without it.
class IdLock {
public:
    IdLock(const fs::path& file, std::chrono::milliseconds wait)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (!fd_) return;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::chrono::milliseconds pause{1};
        for (;;) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds{20});
        }
    }

private:
    UniqueFd fd_;
};

// Puts `id` in place at `path` (its directory exists); false when nothing was stored.
// An id that another user stored first is never overwritten.
bool store(const fs::path& path, const std::string& id, const IdStoreOptions& options) {
    // Named after the new id, which is random in every process (forked ones too).
    const fs::path temp = path.parent_path() / fmt::format("{}{}", temp_file_prefix, id);
    if (!write_new(temp, id)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // No file: the whole temporary file is linked into place, which fails if a
        // file has appeared there meanwhile.
        const int linked = (options.link ? options.link : ::link)(temp.c_str(), path.c_str());
        const int error = linked == 0 ? 0 : errno;
        if (error != EEXIST) {
            ::unlink(temp.c_str());
            if (error == 0) return true;
            // No hard links here: the id file itself, created exclusively. A reader that
            // meets it before it is written finds no usable id and waits for the lock,
            // which is held until it is. One that is there already was stored by a
            // user that went without the lock, and is read back.
            return write_new(path, id) || ::lstat(path.c_str(), &st) == 0;
        }
    }
    // A file is there. One with a usable id was stored by a user that went without the
    // lock, and is kept; one without is replaced whole.
    if (read_id(path)) {
        ::unlink(temp.c_str());
        return true;
    }
    if (::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

fs::path client_instance_id_path() { return utils::home_dir() / ".orvex" / "client_instance_id"; }

std::string get_client_instance_id() { return get_client_instance_id_at(client_instance_id_path()); }

std::string get_client_instance_id_at(const fs::path& path, const IdStoreOptions& options) {
    if (auto id = read_id(path)) return *id;

    const fs::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    // Whoever held the lock before may have stored an id: it is looked for again.
    const IdLock lock(dir / lock_file_name, options.lock_wait);
    if (auto id = read_id(path)) return *id;

    std::string id = new_id();
    if (!store(path, id, options)) return id;
    if (auto stored = read_id(path)) return *stored;
    return id;
}

}  // namespace orvex::tunnels::orvex_tunnel
