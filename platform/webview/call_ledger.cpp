/*
 * Keeps the answers to calls from pages so that a call sent again is answered from its first run
 * instead of running twice. Each page gets an identity, a random per-ledger salt followed by a
 * counter, and `admit` decides per call number whether to run it, hand back a kept answer, or tell
 * an attempt to send again. `finish` stores the answer and answers the waiting attempts,
 * `acknowledge` and `expire` let kept answers go, and a byte budget evicts the oldest answers into
 * tombstones. Identities past `kIdentities` are let go least recently used first; `clear` drops
 * them all and draws a new salt, so no earlier identity matches again.
 */
#include "platform/webview/call_ledger.hpp"

#include <glib.h>

#include <utility>

#include "platform/json/writer.hpp"

namespace webshell::webview {

namespace {

constexpr std::size_t kHalf = 16;  // hex digits of the salt, and of the count

std::string hex16(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(kHalf, '0');
    // Fills from the right, four bits a digit, so the result is always exactly 16 lowercase
    // digits: 0x2a gives fourteen zeros then "2a".
    for (std::size_t i = kHalf; i-- > 0; v >>= 4) out[i] = kDigits[v & 15];
    return out;
}

std::size_t answer_bytes(const app::Answer& answer) {
    std::size_t n = answer.json.size();
    for (const auto& part : answer.parts) n += part.size();
    return n;
}

}  // namespace

bool CallLedger::Seen::contains(std::uint64_t n) const {
    // Numbers below `floor` all count as seen. Numbers at or past `floor + kCallWindow` count as
    // unseen here, but `add` refuses them.
    if (n < floor) return true;
    return n - floor < kCallWindow && ahead.test(static_cast<std::size_t>(n - floor));
}

bool CallLedger::Seen::add(std::uint64_t n) {
    if (n < floor) return true;
    if (n - floor >= kCallWindow) return false;
    ahead.set(static_cast<std::size_t>(n - floor));
    // Slides the window past every number seen in a row. With floor 3 and 4 already set, adding 3
    // moves floor to 5.
    while (ahead.test(0)) {
        ahead >>= 1;
        ++floor;
    }
    return true;
}

// The salt makes a page string from one ledger useless to another, and to this one after `clear`.
CallLedger::CallLedger() : salt_(hex16((std::uint64_t(g_random_int()) << 32) | g_random_int())) {}

std::string CallLedger::issue(const std::string& origin) {
    const std::uint64_t id = next_id_++;
    Identity& identity = ids_[id];
    identity.origin = origin;
    touch(id, identity);
    std::vector<Attempt> waiting;
    while (ids_.size() > kIdentities) let_go(by_use_.begin()->second, waiting);
    compact();
    for (Attempt& a : waiting) a.send_again();
    return salt_ + hex16(id);
}

std::optional<std::uint64_t> CallLedger::id_of(const std::string& page) const {
    // Only this salt followed by 16 lowercase hex digits parses, so uppercase digits or another
    // ledger's salt give no id.
    if (page.size() != 2 * kHalf || page.compare(0, kHalf, salt_) != 0) return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t i = kHalf; i < page.size(); ++i) {
        const char c = page[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        id = id * 16 + static_cast<std::uint64_t>(d);
    }
    return id;
}

const CallLedger::Identity* CallLedger::find(const std::string& origin,
                                             const std::string& page) const {
    const auto id = id_of(page);
    if (!id) return nullptr;
    auto it = ids_.find(*id);
    if (it == ids_.end() || it->second.origin != origin) return nullptr;
    return &it->second;
}

CallLedger::Identity* CallLedger::find(const std::string& origin, const std::string& page) {
    // Shares the lookup with the const overload; the object itself is not const, so dropping the
    // const is sound.
    return const_cast<Identity*>(std::as_const(*this).find(origin, page));
}

CallLedger::Entry* CallLedger::entry(std::uint64_t id, std::uint64_t number) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return nullptr;
    auto e = it->second.entries.find(number);
    return e == it->second.entries.end() ? nullptr : &e->second;
}

void CallLedger::touch(std::uint64_t id, Identity& identity) {
    // `used` is 0 only before the first touch. `by_use_` is ordered by tick, so its first element
    // is the least recently used identity.
    if (identity.used) by_use_.erase({identity.used, id});
    identity.used = ++tick_;
    by_use_.emplace(identity.used, id);
}

void CallLedger::let_go(std::uint64_t id, std::vector<Attempt>& waiting) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    for (auto& [n, e] : it->second.entries) {
        for (Attempt& a : e.waiting) waiting.push_back(std::move(a));
        drop_kept(e);
    }
    by_use_.erase({it->second.used, id});
    ids_.erase(it);
}

void CallLedger::drop_kept(Entry& e) {
    if (!e.answer) return;
    e.answer.reset();
    // Only entries still holding an answer are counted, which keeps `kept_bytes_` and
    // `kept_count_` equal to the sums over held answers.
    kept_bytes_ -= e.bytes;
    --kept_count_;
}

CallLedger::Admission CallLedger::admit(const CallKey& key, std::string_view command,
                                        Attempt attempt, Clock::time_point now) {
    // Expires old answers first, so a repeat past its keep time is told its answer is no longer
    // kept instead of getting it.
    expire(now);
    Identity* identity = find(key.origin, key.page);
    if (!identity) return Admission::Gone;
    // `find` succeeded, so the page parses and the dereference holds.
    const std::uint64_t id = *id_of(key.page);
    touch(id, *identity);
    if (!identity->seen.contains(key.number)) {
        // A number too far past the window is refused outright and is not recorded.
        if (!identity->seen.add(key.number)) return Admission::TooFar;
        identity->entries[key.number].waiting.push_back(std::move(attempt));
        return Admission::Run;
    }
    auto it = identity->entries.find(key.number);
    // A seen number with no entry, or with an entry holding neither an answer nor a waiter, has
    // run. The `evicted` mark only picks which error message to send.
    if (it == identity->entries.end() || (!it->second.answer && it->second.waiting.empty())) {
        // Acknowledged, expired or evicted: the call ran once and does not run again.
        const bool evicted = it != identity->entries.end() && it->second.evicted;
        attempt.answer(std::make_shared<const app::Answer>(
            app::error_answer(evicted ? answer_evicted(command) : answer_no_longer_kept(command))));
        return Admission::Repeat;
    }
    Entry& e = it->second;
    if (e.answer) {
        const SharedAnswer answer = e.answer;
        attempt.answer(answer);
        return Admission::Repeat;
    }
    // Still running. The page gave up on the earlier attempt when it made the
    // later one: that one waits, and the other is told to send again.
    if (!e.waiting.empty() && attempt.number != 0 && e.waiting.front().number != 0 &&
        attempt.number < e.waiting.front().number) {
        // An attempt older than the one already waiting is sent back, and the newer one keeps its
        // place.
        attempt.send_again();
        return Admission::Repeat;
    }
    // The newest attempt takes over, and every earlier one is told to send again.
    std::vector<Attempt> earlier = std::exchange(e.waiting, {});
    e.waiting.push_back(std::move(attempt));
    for (Attempt& a : earlier) a.send_again();
    return Admission::Repeat;
}

bool CallLedger::finish(const CallKey& key, const SharedAnswer& answer, Clock::time_point now) {
    Identity* identity = find(key.origin, key.page);
    if (!identity) return false;
    auto it = identity->entries.find(key.number);
    // Returns false for a page let go meanwhile, an acknowledged entry, or a second answer, so the
    // first answer stands.
    if (it == identity->entries.end() || it->second.answer || it->second.evicted) return false;
    Entry& e = it->second;
    e.answer = answer;
    e.bytes = answer_bytes(*answer);
    kept_bytes_ += e.bytes;
    ++kept_count_;
    kept_order_.push_back(Kept{now + kKeep, *id_of(key.page), key.number});
    std::vector<Attempt> waiting = std::exchange(e.waiting, {});
    // The new answer is kept last, and at least one answer always stays, so this call's own answer
    // is not evicted here. The waiting attempts were taken out before, and they get the answer
    // either way.
    keep_within_budget();
    for (Attempt& a : waiting) a.answer(answer);
    return true;
}

void CallLedger::keep_within_budget() {
    // Evicts oldest first while over budget. Order records whose answers are already gone are
    // skipped.
    while (kept_bytes_ > kKeptBytes && kept_count_ > 1 && !kept_order_.empty()) {
        const Kept oldest = kept_order_.front();
        kept_order_.pop_front();
        Entry* e = entry(oldest.id, oldest.number);
        if (!e || !e->answer) continue;  // let go already
        drop_kept(*e);
        e->evicted = true;
        // The tombstone keeps the same expiry, so the evicted message is given for as long as the
        // answer would have been kept.
        evicted_order_.push_back(oldest);
    }
}

void CallLedger::acknowledge(const std::string& origin, const std::string& page,
                             const std::vector<std::uint64_t>& numbers) {
    Identity* identity = find(origin, page);
    if (!identity) return;
    for (std::uint64_t n : numbers) {
        auto e = identity->entries.find(n);
        // A call still running is not acknowledged: its answer is not out.
        if (e == identity->entries.end() || !e->second.waiting.empty()) continue;
        // Entries that were never answered (and are not tombstones) stay, so a running call's slot
        // is not lost.
        if (!e->second.answer && !e->second.evicted) continue;
        drop_kept(e->second);
        identity->entries.erase(e);
    }
    compact();
}

bool CallLedger::knows(const CallKey& key) const {
    const Identity* identity = find(key.origin, key.page);
    return identity && identity->seen.contains(key.number);
}

bool CallLedger::live(const std::string& origin, const std::string& page) const {
    return find(origin, page) != nullptr;
}

void CallLedger::leave(const std::string& origin, const std::string& page) {
    if (!find(origin, page)) return;
    std::vector<Attempt> waiting;
    let_go(*id_of(page), waiting);
    for (Attempt& a : waiting) a.send_again();
    compact();
}

void CallLedger::expire(Clock::time_point now) {
    for (std::deque<Kept>* order : {&kept_order_, &evicted_order_}) {
        // Both orders are pushed in finish order with the same keep time, so each is sorted by
        // `until` and the loop can stop at the first one still in the future.
        while (!order->empty() && order->front().until <= now) {
            const Kept k = order->front();
            order->pop_front();
            auto it = ids_.find(k.id);
            if (it == ids_.end()) continue;
            auto e = it->second.entries.find(k.number);
            if (e == it->second.entries.end() || !e->second.waiting.empty()) continue;
            // An answer evicted after it was kept is expired from its tombstone.
            if (order == &kept_order_ && e->second.evicted) continue;
            drop_kept(e->second);
            it->second.entries.erase(e);
        }
    }
}

std::optional<CallLedger::Clock::time_point> CallLedger::next_expiry() const {
    std::optional<Clock::time_point> next;
    for (const std::deque<Kept>* order : {&kept_order_, &evicted_order_})
        if (!order->empty() && (!next || order->front().until < *next)) next = order->front().until;
    return next;
}

// Records of answers let go before their time stay in the order until they
// come up; past a bound they are swept out, so the order stays within a
// small multiple of what is kept.
void CallLedger::compact() {
    // With 3 answers kept, a sweep starts only past 70 records.
    if (kept_order_.size() <= 2 * kept_count_ + 64) return;
    std::deque<Kept> live;
    for (const Kept& k : kept_order_) {
        const Entry* e = entry(k.id, k.number);
        // Records of answers that were dropped early are discarded, and the live ones keep their
        // order.
        if (e && e->answer) live.push_back(k);
    }
    kept_order_ = std::move(live);
}

void CallLedger::clear() {
    // Attempts still waiting are told to send again; the page that made them
    // is gone, so nothing reads it.
    std::vector<Attempt> waiting;
    while (!ids_.empty()) let_go(ids_.begin()->first, waiting);
    kept_order_.clear();
    evicted_order_.clear();
    // A new salt ensures that identities issued before the clear no longer parse.
    salt_ = hex16((std::uint64_t(g_random_int()) << 32) | g_random_int());
    for (Attempt& a : waiting) a.send_again();
}

std::string answer_no_longer_kept(std::string_view command) {
    return app::about_command(
        command, " was sent again after its answer was delivered; it did not run again");
}

std::string answer_evicted(std::string_view command) {
    std::string rest =
        " was sent again after its answer was let go unread, to keep the page's "
        "kept answers within ";
    // The budget is written into the message so the page can see the limit that let its answer go.
    json::append_uint(rest, CallLedger::kKeptBytes);
    rest += " bytes; it did not run again";
    return app::about_command(command, rest);
}

}  // namespace webshell::webview
