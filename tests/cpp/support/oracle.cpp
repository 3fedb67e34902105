/*
 * Passes a JSON request to a Python script through a temporary file and parses what the script
 * prints, once its exit status is known to be 0.
 */
#include "support/oracle.hpp"

#include "support/json_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace orvex::testing {

json::Value run_python_oracle(std::string_view script, const json::Value& request, std::string_view hint) {
    const std::string name(script);
    // "judge.py" gives "/tmp/judge_XXXXXX"; mkstemp then writes the unique name over the X's in
    // this same string.
    std::string path = "/tmp/" + name.substr(0, name.rfind('.')) + "_XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    const std::string text = json::dump(request);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        throw std::runtime_error("write");
    }
    const std::string cmd = "python3 " + std::string(ORVEX_SOURCE_DIR) + "/tests/python/support/" + name + " " + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A pipe that never opened counts as -1, so it ends in the same error as a failed script.
    const int rc = p != nullptr ? ::pclose(p) : -1;
    ::unlink(path.c_str());
    if (rc != 0) throw std::runtime_error(name + " failed (" + std::string(hint) + "): " + out);
    return orvex::test::parse(out);
}

}  // namespace orvex::testing
