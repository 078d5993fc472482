/*
 * Tests the app-lock pieces. `prompt_text` collapses white space and caps a reason at 120
 * characters. `AppLockStatus` has constructors and a compact JSON form. Decoders turn Windows
 * Hello result codes and fprintd output into statuses and verdicts. `detail::run_status_job` and
 * `detail::run_authentication_job` run a job on a `Runtime` and hand its answer to a callback,
 * with a fatal error or cancellation turned into an error answer. `HookRecorder` and `Collector`
 * let the job tests observe fatal reports and wait for answers that arrive on other threads.
 */
#include "src/app_lock/app_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvex::app_lock {
namespace {

using namespace std::chrono_literals;
using webshell::rt::Runtime;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- prompt_text -------------------------------------------------------------

TEST(PromptText, Table) {
    // Lengths on each side of the 120-character limit.
    const std::string a119 = repeat("a", 119), a120 = repeat("a", 120), a121 = repeat("a", 121);
    const std::string million = repeat("word ", 200000);
    struct Case {
        const char* what;
        std::string reason;
        std::string expected;
    } cases[] = {
        {"empty", "", "Unlock TARVEX"},
        {"ASCII white space only", "  \t\r\n \n", "Unlock TARVEX"},
        {"no-break and ideographic spaces only", "\u00A0\u3000\u00A0", "Unlock TARVEX"},
        {"other White_Space kinds only", "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\v\f",
         "Unlock TARVEX"},
        {"runs collapse, ends trimmed", "  one\ttwo\r\n\r\nthree  four ", "one two three four"},
        {"mixed run of tabs, line feeds, no-break spaces", "a\t\n\u00A0\t\u00A0b", "a b"},
        {"120 letters whole", a120, a120},
        {"121 letters cut", a121, a120},
        {"cut leaves a final space", a119 + " b", a119 + " "},
        {"121 two-byte characters", repeat("\u00E9", 121), repeat("\u00E9", 120)},
        {"astral character counts once", repeat("\U0001F600", 121), repeat("\U0001F600", 120)},
        {"zero-width space is no separator", "a\u200Bb c", "a\u200Bb c"},
        {"controls belong to words",
         "a\x01"
         "b",
         "a\x01"
         "b"},
        {"case and forms untouched", "E\u0301cole \u00C9COLE", "E\u0301cole \u00C9COLE"},
        {"a million characters", million, repeat("word ", 24)},
        {"malformed bytes are characters", "\xFF\xFE x", "\xFF\xFE x"},
        {"a cut-short sequence is one character",
         a119 + "\xE2\x82"
                "b",
         a119 + "\xE2\x82"},
        {"overlong space is no space",
         "a\xC0\xA0"
         "b",
         "a\xC0\xA0"
         "b"},
    };
    // The cases show the following. A reason with only Unicode White_Space becomes "Unlock
    // TARVEX", while a zero-width space is not white space. Runs collapse to one space and the
    // ends are trimmed. The limit counts characters, not bytes. A cut can leave a trailing space.
    // Each malformed byte counts as one character, but a cut-short sequence counts once. For the
    // million-character input, 24 copies of "word " make exactly 120 characters.
    for (const auto& c : cases) {
        EXPECT_EQ(prompt_text(c.reason), c.expected) << c.what;
    }
    // An all-ASCII result of 120 characters is also 120 bytes.
    EXPECT_EQ(prompt_text(million).size(), 120u);
}

// ---- AppLockStatus -----------------------------------------------------------

TEST(AppLockStatus, ConstructorsAndCompactJson) {
    // An available status has no reason and serialises the reason as null. An unavailable one
    // always reports the method "none". The JSON has no spaces, uses the key order available,
    // method, reason, and escapes quotes and line feeds.
    const auto hello = AppLockStatus::available("windows-hello");
    EXPECT_TRUE(hello.is_available());
    EXPECT_EQ(hello.method(), "windows-hello");
    EXPECT_FALSE(hello.reason().has_value());
    EXPECT_EQ(hello.to_json(), R"({"available":true,"method":"windows-hello","reason":null})");

    const auto empty = AppLockStatus::unavailable("");
    ASSERT_TRUE(empty.reason().has_value());
    EXPECT_EQ(empty.to_json(), R"({"available":false,"method":"none","reason":""})");

    EXPECT_EQ(AppLockStatus::unavailable("say \"no\"\n").to_json(),
              R"({"available":false,"method":"none","reason":"say \"no\"\n"})");
}

// ---- decoders ----------------------------------------------------------------

TEST(WindowsDecoders, StatusFromEveryState) {
    // Codes 0 to 4 have their own meanings. Any other code, including negatives and INT32_MIN,
    // becomes the unknown-state message with the code in decimal.
    struct Case {
        std::int32_t code;
        const char* reason;  // null: available
    } cases[] = {
        {0, nullptr},
        {1, "This computer has no Windows Hello device (camera, fingerprint reader or PIN)."},
        {2, "Windows Hello is turned off for this account by the organisation's policy."},
        {3,
         "Windows Hello is not set up. Set it up in Settings \u203A Accounts \u203A Sign-in "
         "options."},
        {4, "Windows Hello is busy with another app. Try again in a moment."},
        {5, "Windows Hello answered with an unknown state (5)."},
        {-1, "Windows Hello answered with an unknown state (-1)."},
        {2147483647, "Windows Hello answered with an unknown state (2147483647)."},
        {INT32_MIN, "Windows Hello answered with an unknown state (-2147483648)."},
    };
    for (const auto& c : cases) {
        const AppLockStatus s = windows_status_from(c.code);
        if (!c.reason) {
            EXPECT_EQ(s, AppLockStatus::available("windows-hello"));
            continue;
        }
        EXPECT_FALSE(s.is_available()) << c.code;
        EXPECT_EQ(s.method(), "none") << c.code;
        EXPECT_EQ(s.reason(), std::optional<std::string>(c.reason)) << c.code;
    }
    const std::string three = *windows_status_from(3).reason();
    EXPECT_EQ(three.size(), 84u);  // 80 characters, two of them three bytes long
}

// Only code 0 counts as verified.
TEST(WindowsDecoders, VerifiedOnlyForZero) {
    EXPECT_TRUE(windows_verified(0));
    for (std::int32_t code : {1, -1, 2147483647, INT32_MIN}) EXPECT_FALSE(windows_verified(code));
}

// A match is the case-sensitive text "verify-match" anywhere within one line, so "verify-no-match"
// and a line feed inside the word do not match. Enrolment is a line that begins with "- #" after
// optional White_Space. A carriage return counts as leading space after a line feed, but a lone
// carriage return does not start a line. A zero-width space or a letter before the mark blocks
// enrolment.
TEST(FprintdDecoders, Table) {
    struct Case {
        const char* what;
        std::string text;
        bool enrolled;
        bool matched;
    } cases[] = {
        {"empty", "", false, false},
        {"line feeds alone", "\n\n\n", false, false},
        {"white space alone", " \t\u00A0\r\n \u3000", false, false},
        {"match in the middle line", "Verify started\nresult: verify-match (done)\nbye\n", false,
         true},
        {"match with CRLF lines", "Verify started\r\nresult: verify-match (done)\r\nbye\r\n", false,
         true},
        {"match in capitals", "a\nVERIFY-MATCH\nb\n", false, false},
        {"line feed inside the word", "verify-\nmatch\n", false, false},
        {"something between", "verify-no-match\n", false, false},
        {"match without a final line feed", "verify-match", false, true},
        {"finger mark alone", "- #", true, false},
        {"finger after spaces", "Fingerprints:\n  - #0: right-index-finger\n", true, false},
        {"finger after a tab", "\t- #1: x\n", true, false},
        {"finger after a no-break space", "\u00A0- #1\n", true, false},
        {"finger after a carriage return", "head\n\r- #0\n", true, false},
        {"finger after other White_Space", "\u2003\u205F- #0\n", true, false},
        {"zero-width space before", "\u200B- #0\n", false, false},
        {"letter before", "x - #0\n", false, false},
        {"hyphen right before the number sign", "-#0\n", false, false},
        {"behind a lone carriage return", "User x\r- #0\n", false, false},
        {"mark on the last line without line feed", "a\n - #2", true, false},
        {"both marks", " - #0\nverify-match\n", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fprintd_has_enrolled_finger(c.text), c.enrolled) << c.what;
        EXPECT_EQ(fprintd_matched(c.text), c.matched) << c.what;
    }
}

// ---- the operations' jobs -------------------------------------------------------

struct HookRecorder {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;  // thread, message
    webshell::rt::FatalHook previous;
    HookRecorder() {
        previous = webshell::rt::take_hook();
        webshell::rt::set_hook([this](const webshell::rt::FatalInfo& info) {
            std::lock_guard lock(m);
            seen.emplace_back(std::string(info.thread_name),
                              std::string(info.payload.text().value_or("")));
        });
    }
    ~HookRecorder() { webshell::rt::set_hook(previous); }
};

// Gathers answers pushed from other threads. `wait_for` returns false after 20 seconds without n
// answers, so a lost answer fails an assertion instead of hanging the test.
template <class T>
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<T> got;
    void add(T v) {
        std::lock_guard lock(m);
        got.push_back(std::move(v));
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return got.size() >= n; });
    }
};

// Both jobs die through `rt::fatal`, yet each callback still receives an answer that wraps the
// fatal text. The hook still sees both reports, made on threads whose names start "rt-blocking-".
TEST(AppLockJobs, FatalErrorsBecomeAnswersAndTheProcessGoesOn) {
    HookRecorder hook;
    Collector<AppLockStatus> statuses;
    Collector<Verdict> verdicts;
    {
        Runtime runtime;
        detail::run_status_job(
            runtime, []() -> AppLockStatus { webshell::rt::fatal("reader vanished"); },
            [&](AppLockStatus s) { statuses.add(std::move(s)); });
        detail::run_authentication_job(
            runtime, []() -> Verdict { webshell::rt::fatal("prompt broke"); },
            [&](Verdict v) { verdicts.add(std::move(v)); });
        ASSERT_TRUE(statuses.wait_for(1));
        ASSERT_TRUE(verdicts.wait_for(1));
    }
    EXPECT_EQ(statuses.got[0],
              AppLockStatus::unavailable("The check could not run: job of task app_lock_status "
                                         "failed with a fatal error: \"reader vanished\""));
    ASSERT_FALSE(verdicts.got[0].has_value());
    EXPECT_EQ(verdicts.got[0].error(),
              "The prompt could not run: job of task app_lock_authenticate failed with a fatal "
              "error: \"prompt broke\"");
    ASSERT_EQ(hook.seen.size(), 2u);
    for (auto& [thread, message] : hook.seen) {
        EXPECT_TRUE(thread.starts_with("rt-blocking-")) << thread;
    }
}

// The runtime is shut down before the jobs are submitted. The answers are checked right after the
// calls without waiting, so a cancelled job is answered before the call returns.
TEST(AppLockJobs, CancelledJobsAnswerToo) {
    Collector<AppLockStatus> statuses;
    Collector<Verdict> verdicts;
    Runtime runtime;
    runtime.shutdown();
    detail::run_status_job(
        runtime, [] { return AppLockStatus::available("fprintd"); },
        [&](AppLockStatus s) { statuses.add(std::move(s)); });
    detail::run_authentication_job(
        runtime, [] { return Verdict(true); }, [&](Verdict v) { verdicts.add(std::move(v)); });
    ASSERT_EQ(statuses.got.size(), 1u);
    ASSERT_EQ(verdicts.got.size(), 1u);
    EXPECT_EQ(*statuses.got[0].reason(),
              "The check could not run: job of task app_lock_status was cancelled by the task "
              "runtime");
    EXPECT_EQ(verdicts.got[0].error(),
              "The prompt could not run: job of task app_lock_authenticate was cancelled by the "
              "task runtime");
}

// Sixteen jobs of each kind run on a runtime that allows 32 blocking jobs, so all of them can wait
// in the barrier at once.
TEST(AppLockJobs, ManyInFlightAreEachAnsweredOnceSideBySide) {
    constexpr int kN = 16;
    HookRecorder hook;
    Collector<AppLockStatus> statuses;
    Collector<Verdict> verdicts;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    // Every job waits until all have started: only possible side by side.
    auto all_started = [&] {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        return cv.wait_for(lock, 20s, [&] { return started == 2 * kN; });
    };
    {
        Runtime runtime(webshell::rt::RuntimeOptions{.workers = 2, .max_blocking = 2 * kN});
        for (int i = 0; i < kN; ++i) {
            detail::run_status_job(
                runtime,
                [&, i]() -> AppLockStatus {
                    if (!all_started()) return AppLockStatus::unavailable("timed out");
                    // Statuses for i = 0, 4, 8 and 12 die through a fatal error; the others answer
                    // with their index as the reason.
                    if (i % 4 == 0) webshell::rt::fatal("status " + std::to_string(i));
                    return AppLockStatus::unavailable(std::to_string(i));
                },
                [&](AppLockStatus s) { statuses.add(std::move(s)); });
            detail::run_authentication_job(
                runtime,
                [&, i]() -> Verdict {
                    if (!all_started()) return std::unexpected(std::string("timed out"));
                    // Verdicts for i = 1, 5, 9 and 13 die through a fatal error. Of the rest, the
                    // even indices give true (8 of them) and 3, 7, 11 and 15 give false, matching
                    // the counts below.
                    if (i % 4 == 1) webshell::rt::fatal("prompt " + std::to_string(i));
                    return i % 2 == 0;
                },
                [&](Verdict v) { verdicts.add(std::move(v)); });
        }
        ASSERT_TRUE(statuses.wait_for(kN));
        ASSERT_TRUE(verdicts.wait_for(kN));
    }
    ASSERT_EQ(statuses.got.size(), static_cast<std::size_t>(kN));
    ASSERT_EQ(verdicts.got.size(), static_cast<std::size_t>(kN));
    std::set<std::string> reasons;
    for (auto& s : statuses.got) reasons.insert(*s.reason());
    int failed = 0, yes = 0, no = 0;
    for (auto& v : verdicts.got) {
        if (!v) {
            EXPECT_TRUE(v.error().starts_with("The prompt could not run: ")) << v.error();
            ++failed;
        } else {
            ++(*v ? yes : no);
        }
    }
    // Every reason differs by index, so 16 distinct reasons from 16 answers rules out both a
    // duplicated and a lost answer.
    EXPECT_EQ(reasons.size(), static_cast<std::size_t>(kN));  // each job answered once
    for (int i = 0; i < kN; ++i) {
        const std::string expected =
            i % 4 == 0 ? "The check could not run: job of task app_lock_status failed with a "
                         "fatal error: \"status " +
                             std::to_string(i) + "\""
                       : std::to_string(i);
        EXPECT_TRUE(reasons.contains(expected)) << expected;
    }
    EXPECT_EQ(failed, kN / 4);
    EXPECT_EQ(yes, kN / 2);
    EXPECT_EQ(no, kN / 4);
    // 4 fatal statuses plus 4 fatal verdicts make the 8 reports recorded.
    EXPECT_EQ(hook.seen.size(), static_cast<std::size_t>(kN / 2));
}

}  // namespace
}  // namespace tarvex::app_lock
