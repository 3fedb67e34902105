// Shared by the relay tunnel and the managed tunnels: the client instance id of this
// installation, the one id that every part of the system sends for this machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace orvex::tunnels::orvex_tunnel {

// The file that keeps the id: .orvex/client_instance_id in the home directory (HOME
// when set and not empty, else the user database's home, else the working directory).
std::filesystem::path client_instance_id_path();

// The id kept in that file (trimmed, when at least 8 bytes of UTF-8), else a new one,
// "client-" and 16 lower-case hexadecimal digits of a random 64-bit value, stored
// there with mode 0600. Never fails: when nothing can be stored, the new id is
// returned all the same (and the next call makes another).
//
// Every user that finds no usable id, in this process or another, ends with the same
// one. Storing is done under an exclusive lock on .orvex/.client_instance_id.lock
// (waited for at most 5 seconds), and the file is looked at again once the lock is
// held: of all the users that found it missing or unusable, the first to hold the lock
// stores an id and the others read it back. A missing file is published whole: a new
// temporary file (O_EXCL, 0600) linked into place, which never overwrites a file that is
// already there; where the file system refuses hard links, the id file itself is
// created with O_EXCL and written while the lock is held. A file without a usable id is
// replaced by renaming such a temporary file over it. After storing, the id in the file
// is read back and returned. Where the lock cannot be had (no locks on the file system,
// or a holder stuck past the wait), the id is stored all the same, without it: a first
// file is still published whole and never overwrites one, but two users replacing an
// unusable file at that moment may each return their own.
std::string get_client_instance_id();

// How an id is stored; tests shorten the wait and stand for a file system that refuses
// hard links.
struct IdStoreOptions {
    // How a new file is linked into place; null: link(2).
    int (*link)(const char* from, const char* to) = nullptr;
    // How long the lock is waited for before the id is stored without it.
    std::chrono::milliseconds lock_wait{5000};
};

// get_client_instance_id on the file `path`, its directory created when missing.
std::string get_client_instance_id_at(const std::filesystem::path& path, const IdStoreOptions& options = {});

}  // namespace orvex::tunnels::orvex_tunnel
