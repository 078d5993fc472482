// The calls one web view's page has made with a call identity, and the
// answers kept for calls the page may send again.
//
// The page bridge names each call: a page identity (random, one per bridge,
// that is per document and frame) and a call number counted up from 1. When
// the engine fails a call's request on the page's side (a navigation that is
// pending fails the page's requests until it is refused), the bridge sends
// the same call again. The ledger makes such a repeat safe:
//   - the first arrival of a call runs it;
//   - a repeat while it runs waits for its answer (an earlier attempt that is
//     still waiting is told to send again: the page has given it up);
//   - a repeat after its answer answers the same, from what is kept;
//   - a repeat after the kept answer was dropped runs nothing and answers
//     that the answer is no longer kept.
// A kept answer is dropped once the page acknowledges it, after `kKeep`, or
// when the page goes (`clear`). Calls are told apart by the caller's origin
// as well as the identity, so a frame of one origin never reads another's.
// The identities of a page that went are remembered (`went`): a request the
// engine held back while the page was leaving can still arrive after it has
// gone, and must not run as a call of the page that followed.
//
// Thread safety: none; the transport uses it on the main thread only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app/invoke.hpp"

namespace webshell::webview {

using SharedAnswer = std::shared_ptr<const app::Answer>;

// One call, as the page names it. `origin` is the engine's, never the page's.
struct CallKey {
    std::string origin;
    std::string page;
    std::uint64_t number = 0;

    auto operator<=>(const CallKey&) const = default;
};

// One request of a call, waiting for its answer. Each is told exactly one of
// the two: its answer, or to send the call again.
struct Attempt {
    std::function<void(const SharedAnswer&)> answer;
    std::function<void()> send_again;
};

class CallLedger {
  public:
    using Clock = std::chrono::steady_clock;
    // How long an answer that the page has not acknowledged is kept.
    static constexpr Clock::duration kKeep = std::chrono::minutes(2);

    enum class Admission {
        Run,     // the first arrival: run the call, then `finish` it
        Repeat,  // already known: the attempt is answered (or waits) here
    };

    // A request of call `key` of command `command`.
    Admission admit(const CallKey& key, std::string_view command, Attempt attempt,
                    Clock::time_point now);

    // The answer of a call admitted with `Run`: handed to its latest attempt
    // and kept. False when the ledger no longer knows the call (the page
    // went meanwhile); the caller answers its own request then.
    [[nodiscard]] bool finish(const CallKey& key, const SharedAnswer& answer,
                              Clock::time_point now);

    // The page has the answers of these calls: they are no longer kept.
    void acknowledge(const std::string& origin, const std::string& page,
                     const std::vector<std::uint64_t>& numbers);

    // True once call `key` has arrived, whether or not its answer is kept.
    bool knows(const CallKey& key) const;

    // Drops the answers kept longer than `kKeep`.
    void expire(Clock::time_point now);

    // The page is gone: everything is forgotten but its identities.
    void clear();

    // True when `page` of `origin` called before the last `clear`.
    [[nodiscard]] bool went(const std::string& origin, const std::string& page) const;

    // How many identities of gone pages are remembered, the oldest let go first.
    static constexpr std::size_t kWentKept = 1024;

    // How many answers are kept.
    std::size_t kept() const;

  private:
    struct Entry {
        std::vector<Attempt> waiting;  // while running: the latest attempt, at most one
        SharedAnswer answer;           // once answered
        Clock::time_point until{};
    };
    // The call numbers one page of one origin has used: closed ranges by first
    // number, so a page that counts up costs one range.
    struct Seen {
        std::map<std::uint64_t, std::uint64_t> ranges;
        bool contains(std::uint64_t n) const;
        void add(std::uint64_t n);
    };
    using PageKey = std::pair<std::string, std::string>;  // origin, page
    struct Page {
        Seen seen;
        std::map<std::uint64_t, Entry> entries;
    };

    Entry* find(const CallKey& key);

    std::map<PageKey, Page> pages_;
    std::set<PageKey> went_;
    std::deque<PageKey> went_order_;  // oldest first
};

// The answer to a repeat whose kept answer was dropped.
std::string answer_no_longer_kept(std::string_view command);

}  // namespace webshell::webview
