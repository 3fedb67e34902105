// Reading records from JSON text in tests: a reader's message for a text, a record that
// must read, and tables of inputs with the message each must give.
#pragma once

#include "core/json.hpp"
#include "core/record.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orvex::test {


inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

// The reader's message for `text`, or "<read>" when it reads.
template <class R>
std::string read_error(const std::string& text) {
    auto r = record::read<R>(parse(text));
    return r ? std::string("<read>") : r.error().message;
}

// The record `text` reads as; a failure to read fails the test with the reader's message.
template <class R>
R read_ok(const std::string& text) {
    auto r = record::read<R>(parse(text));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : R{};
}

struct ReadCase {
    std::string (*read)(const std::string&);  // read_error<R>
    std::string input;
    std::string message;  // "<read>": the input reads
};

inline void check_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.input;
}

}  // namespace orvex::test
