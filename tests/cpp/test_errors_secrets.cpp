// The caller's API keys kept out of the texts shown: the masking form, the notes (shared
// by every thread, kept whole across a fork) and the spellings found in a text. The
// notes are the process's, so every test notes keys of its own.
#include "core/base/secrets.hpp"

#include "core/base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace orvex {
namespace {

TEST(ErrorsSecretsMask, TheMaskingForm) {
    EXPECT_EQ(secrets::mask(""), "");
    EXPECT_EQ(secrets::mask("abc"), "***");
    EXPECT_EQ(secrets::mask("12345678"), "********");
    EXPECT_EQ(secrets::mask("123456789"), "12345678...");
    EXPECT_EQ(secrets::mask("\xC3\xA9"), "**");
    // The eighth byte ends inside "é": cut back to the character's start.
    EXPECT_EQ(secrets::mask("abcdefg\xC3\xA9xyz"), "abcdefg...");
}

TEST(ErrorsSecretsNotes, KeysNotedOnManyThreadsAreAllMasked) {
    std::vector<std::string> keys;
    for (int i = 0; i < 64; ++i) keys.push_back("sk_threads_" + std::to_string(i) + "_Zq4r8W2mKx0pLs7T");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < keys.size(); i += 4) {
                secrets::note_api_key(keys[i]);
                (void)secrets::mask_api_keys("a text in between " + keys[i]);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& key : keys) {
        EXPECT_EQ(secrets::mask_api_keys("[" + key + "]"), "[" + secrets::mask(key) + "]");
    }
}

TEST(ErrorsSecretsNotes, NotingTheSameKeyAgainChangesNothing) {
    const std::string key = "sk_again_Zq4r8W2mKx0pLs7T";
    for (int i = 0; i < 3; ++i) secrets::note_api_key(key);
    secrets::note_api_key("");
    EXPECT_EQ(secrets::mask_api_keys(key + " " + key), secrets::mask(key) + " " + secrets::mask(key));
    EXPECT_EQ(secrets::mask_api_keys(""), "");
}

TEST(ErrorsSecretsNotes, TheLongestKeyAtAPlaceWins) {
    // Two keys that begin alike: each is replaced whole, never the shorter inside the longer.
    const std::string shorter = "sk_prefix_Zq4r8W2m";
    const std::string longer = shorter + "Kx0pLs7T";
    secrets::note_api_key(shorter);
    secrets::note_api_key(longer);
    EXPECT_EQ(secrets::mask_api_keys(longer + " " + shorter + "!"), secrets::mask(longer) + " " + secrets::mask(shorter) + "!");
}

TEST(ErrorsSecretsNotes, AForkedChildKeepsTheNotesWhole) {
    // A thread notes keys while the process forks: the child has every key noted
    // before the fork, and notes and masks on its own without waiting on a lock.
    const std::string before = "sk_before_fork_Zq4r8W2mKx0pLs7T";
    secrets::note_api_key(before);
    std::atomic<bool> stop{false};
    std::thread noting([&] {
        for (int i = 0; !stop.load(); ++i) secrets::note_api_key("sk_busy_" + std::to_string(i % 512) + "_Zq4r8W2mKx");
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);
            const std::string child_key = "sk_in_child_Zq4r8W2mKx0pLs7T";
            secrets::note_api_key(child_key);
            const bool ok = secrets::mask_api_keys(before + child_key) == secrets::mask(before) + secrets::mask(child_key);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
    stop = true;
    noting.join();
}

struct SpellingCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(ErrorsSecretsSpellings, EachSpellingOfANotedKey) {
    const std::string key = "sk_spell_Zq4r/8W+2mKx=0pL";
    const std::string masked = secrets::mask(key);
    secrets::note_api_key(key);
    const SpellingCase cases[] = {
        {"as sent", "bad " + key + " key", "bad " + masked + " key"},
        {"percent-encoded", "k=sk_spell_Zq4r%2F8W%2B2mKx%3D0pL&x=1", "k=" + masked + "&x=1"},
        {"JSON, solidus escaped", "{\"k\":\"sk_spell_Zq4r\\/8W+2mKx=0pL\"}", "{\"k\":\"" + masked + "\"}"},
        {"cut off at the end", "Bearer sk_spell_Zq4r/8", "Bearer " + masked},
        {"cut off before ...", "sk_spell_Zq4r/8W...", masked + "..."},
        {"its first 8 bytes alone", "sk_spell", "sk_spell"},
        {"a longer word sharing the start", "sk_spell_checker is on", "sk_spell_checker is on"},
        {"already masked", masked, masked},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets::mask_api_keys(c.text), c.expected) << c.name;
}

TEST(ErrorsSecretsSpellings, AShortKeyOnlyAsABearerCredential) {
    secrets::note_api_key("q9");
    const SpellingCase cases[] = {
        {"header echo", "Authorization: Bearer q9", "Authorization: Bearer **"},
        {"any case, in JSON", "{\"a\":\"BEARER q9\"}", "{\"a\":\"BEARER **\"}"},
        {"a longer word", "Bearer q9x", "Bearer q9x"},
        {"elsewhere", "q9 q9 q9", "q9 q9 q9"},
        {"the scheme inside a word", "xBearer q9", "xBearer q9"},
        {"nothing after the scheme", "Bearer ", "Bearer "},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets::mask_api_keys(c.text), c.expected) << c.name;
}

TEST(ErrorsSecretsLines, ALineForTheUserIsMasked) {
    const std::string key = "sk_line_Zq4r8W2mKx0pLs7T";
    secrets::note_api_key(key);
    diag::CallLines sink;
    diag::error_line("[PL] the server said " + key + "\n");
    const auto lines = sink.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[PL] the server said " + secrets::mask(key) + "\n");
}

}  // namespace
}  // namespace orvex
