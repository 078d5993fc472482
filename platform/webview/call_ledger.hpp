// The calls one web view's page has made with a call identity, and the
// answers kept for calls the page may send again.
//
// The shell issues each page bridge (one per document, in each frame) its
// identity when the bridge first calls (`issue`), and the bridge numbers its
// calls from 1. When the engine fails a call's request on the page's side (a
// navigation that is pending fails the page's requests until it is refused),
// the bridge sends the same call again, numbering each attempt. The ledger
// makes such a repeat safe:
//   - the first arrival of a call runs it;
//   - a repeat while it runs waits for its answer; of two attempts the later
//     one waits and the other is told to send again (the page gave it up);
//   - a repeat after its answer answers the same, from what is kept;
//   - a repeat after the kept answer was let go runs nothing and says so.
// An identity this ledger did not issue, has let go, or issued to another
// origin is `Gone`: nothing runs under it. Identities are counted up and
// carry the ledger's salt, which changes when the view's page goes
// (`clear`), so what was let go needs no memory of its own: an identity is
// either live here or gone, and a call of a forgotten identity never runs a
// second time.
//
// Bounds (docs/page-bridge.md): `kIdentities` live identities per view, the
// least recently used let go first; per identity, call numbers up to
// `kCallWindow` ahead of the lowest one not yet seen; kept answers at most
// `kKeep` each and `kKeptBytes` together, the oldest let go first (always
// keeping the newest). Expiry runs at the earliest deadline (`next_expiry`).
//
// Thread safety: none; the transport uses it on the main thread only.
#pragma once

#include <bitset>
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
// the two: its answer, or to send the call again. `number` is the page's
// count of its attempts (0: not numbered, taken as the latest).
struct Attempt {
    std::function<void(const SharedAnswer&)> answer;
    std::function<void()> send_again;
    std::uint64_t number = 0;
};

class CallLedger {
  public:
    using Clock = std::chrono::steady_clock;
    // How long an answer that the page has not acknowledged is kept.
    static constexpr Clock::duration kKeep = std::chrono::minutes(2);
    // How many identities are live at once, per view.
    static constexpr std::size_t kIdentities = 256;
    // How far ahead of the lowest call number not yet seen a call may be.
    static constexpr std::uint64_t kCallWindow = 1024;
    // How many bytes of answers are kept, per view.
    static constexpr std::size_t kKeptBytes = std::size_t(64) << 20;

    CallLedger();

    // A new identity for a bridge of `origin`: 32 lower-case hex digits.
    [[nodiscard]] std::string issue(const std::string& origin);

    enum class Admission {
        Run,     // the first arrival: run the call, then `finish` it
        Repeat,  // already known: the attempt is answered (or waits) here
        Gone,    // no live identity: nothing runs, the attempt is not taken
        TooFar,  // the number is past the window: nothing runs, not taken
    };

    // A request of call `key` of command `command`.
    [[nodiscard]] Admission admit(const CallKey& key, std::string_view command, Attempt attempt,
                                  Clock::time_point now);

    // The answer of a call admitted with `Run`: handed to its waiting attempt
    // and kept. False when the ledger no longer knows the call (its identity
    // went meanwhile); the caller answers its own request then.
    [[nodiscard]] bool finish(const CallKey& key, const SharedAnswer& answer,
                              Clock::time_point now);

    // The page has the answers of these calls: they are no longer kept.
    void acknowledge(const std::string& origin, const std::string& page,
                     const std::vector<std::uint64_t>& numbers);

    // True once call `key` has arrived, whether or not its answer is kept.
    [[nodiscard]] bool knows(const CallKey& key) const;

    // True while `page` is an identity this ledger issued to `origin` and
    // has not let go.
    [[nodiscard]] bool live(const std::string& origin, const std::string& page) const;

    // The document of `page` went: its identity and everything under it is
    // let go (waiting attempts are told to send again).
    void leave(const std::string& origin, const std::string& page);

    // Lets go of the answers kept longer than `kKeep`.
    void expire(Clock::time_point now);
    // When `expire` next has something to do.
    [[nodiscard]] std::optional<Clock::time_point> next_expiry() const;

    // The view's page is gone: every identity is let go.
    void clear();

    // How many answers, and how many bytes of them, are kept.
    std::size_t kept() const { return kept_count_; }
    std::size_t kept_bytes() const { return kept_bytes_; }
    std::size_t identities() const { return ids_.size(); }

  private:
    struct Entry {
        std::vector<Attempt> waiting;  // while running: the latest attempt, at most one
        SharedAnswer answer;           // while kept
        std::size_t bytes = 0;
        bool evicted = false;  // let go unread, past the byte budget
    };
    // The call numbers an identity has used: all below `floor`, and those of
    // `ahead` above it (bit i: floor + i; bit 0, the floor itself, is never set).
    struct Seen {
        std::uint64_t floor = 1;
        std::bitset<kCallWindow> ahead;
        bool contains(std::uint64_t n) const;
        [[nodiscard]] bool add(std::uint64_t n);  // false: past the window
    };
    struct Identity {
        std::string origin;
        Seen seen;
        std::map<std::uint64_t, Entry> entries;
        std::uint64_t used = 0;  // when last used, for letting go the least recent
    };
    // A kept answer (or a tombstone of an evicted one), in the order kept.
    struct Kept {
        Clock::time_point until;
        std::uint64_t id = 0;
        std::uint64_t number = 0;
    };

    std::optional<std::uint64_t> id_of(const std::string& page) const;
    Identity* find(const std::string& origin, const std::string& page);
    const Identity* find(const std::string& origin, const std::string& page) const;
    Entry* entry(std::uint64_t id, std::uint64_t number);
    void touch(std::uint64_t id, Identity& identity);
    void let_go(std::uint64_t id, std::vector<Attempt>& waiting);
    void drop_kept(Entry& entry);
    void keep_within_budget();
    void compact();

    std::string salt_;  // 16 hex digits, new with each page of the view
    std::uint64_t next_id_ = 1;
    std::uint64_t tick_ = 0;
    std::map<std::uint64_t, Identity> ids_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> by_use_;  // (used, id)
    std::deque<Kept> kept_order_;     // answers, oldest first (some let go since)
    std::deque<Kept> evicted_order_;  // tombstones, oldest first
    std::size_t kept_count_ = 0;
    std::size_t kept_bytes_ = 0;
};

// The answer to a repeat whose kept answer was let go: acknowledged or
// expired, or evicted past the byte budget.
std::string answer_no_longer_kept(std::string_view command);
std::string answer_evicted(std::string_view command);

}  // namespace webshell::webview
