// Inputs that fuzzing found, kept as tests (the same inputs are in fuzz/corpus/).
#include "core/orchestration/prompt_learning.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace pl = orvex::orchestration;

// Letters from U+00A1 to U+0499 take a branch of toml++ 3.3.0's white-space test that
// the library marks unreachable. Read anywhere outside a string they are refused like
// any other letter, and after a line-ending backslash they are kept as text, not
// trimmed as white space.
TEST(FuzzRegressionToml, LettersOfTheUnreachableWhiteSpaceBranch) {
    const char* letters[] = {"\xc2\xa1", "\xc3\xa0", "\xc3\xbf", "\xc4\x80", "\xce\xb1", "\xd0\x96", "\xd2\x99"};
    for (const std::string letter : letters) {
        for (const std::string& doc : {letter, "a = 1 " + letter, "[t" + letter + "]", "a." + letter + " = 1",
                                      "a = { " + letter + " = 1 }"}) {
            auto v = pl::parse_toml(doc);
            ASSERT_FALSE(v.has_value()) << doc;
            EXPECT_TRUE(v.error().message().starts_with("failed to parse TOML: ")) << v.error().message();
            EXPECT_NE(v.error().message().find(letter), std::string::npos) << v.error().message();
        }
        auto kept = pl::parse_toml("a = \"\"\"\\\n  " + letter + "b\"\"\"\n");
        ASSERT_TRUE(kept.has_value()) << letter;
        EXPECT_EQ((*kept)["a"], letter + "b");
    }
}

}  // namespace
