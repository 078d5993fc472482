#include "platform/webview/call_ledger.hpp"

#include <utility>

namespace webshell::webview {

bool CallLedger::Seen::contains(std::uint64_t n) const {
    auto it = ranges.upper_bound(n);
    if (it == ranges.begin()) return false;
    --it;
    return n <= it->second;
}

void CallLedger::Seen::add(std::uint64_t n) {
    if (contains(n)) return;
    auto next = ranges.upper_bound(n);
    const bool joins_next = next != ranges.end() && next->first == n + 1;
    if (next != ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->second + 1 == n) {
            prev->second = joins_next ? next->second : n;
            if (joins_next) ranges.erase(next);
            return;
        }
    }
    if (joins_next) {
        const std::uint64_t last = next->second;
        ranges.erase(next);
        ranges.emplace(n, last);
        return;
    }
    ranges.emplace(n, n);
}

CallLedger::Entry* CallLedger::find(const CallKey& key) {
    auto page = pages_.find(PageKey(key.origin, key.page));
    if (page == pages_.end()) return nullptr;
    auto entry = page->second.entries.find(key.number);
    return entry == page->second.entries.end() ? nullptr : &entry->second;
}

CallLedger::Admission CallLedger::admit(const CallKey& key, std::string_view command,
                                        Attempt attempt, Clock::time_point now) {
    expire(now);
    Page& page = pages_[PageKey(key.origin, key.page)];
    if (!page.seen.contains(key.number)) {
        page.seen.add(key.number);
        page.entries[key.number].waiting.push_back(std::move(attempt));
        return Admission::Run;
    }
    auto it = page.entries.find(key.number);
    if (it == page.entries.end()) {
        // Acknowledged or expired: the call ran once and does not run again.
        attempt.answer(
            std::make_shared<const app::Answer>(app::error_answer(answer_no_longer_kept(command))));
        return Admission::Repeat;
    }
    Entry& entry = it->second;
    if (entry.answer) {
        const SharedAnswer answer = entry.answer;
        attempt.answer(answer);
        return Admission::Repeat;
    }
    // Still running: the page gave up on the earlier attempt when it sent this
    // one, so that one is let go and this one waits.
    std::vector<Attempt> earlier = std::exchange(entry.waiting, {});
    entry.waiting.push_back(std::move(attempt));
    for (Attempt& a : earlier) a.send_again();
    return Admission::Repeat;
}

bool CallLedger::finish(const CallKey& key, const SharedAnswer& answer, Clock::time_point now) {
    Entry* entry = find(key);
    if (!entry || entry->answer) return false;
    entry->answer = answer;
    entry->until = now + kKeep;
    std::vector<Attempt> waiting = std::exchange(entry->waiting, {});
    for (Attempt& a : waiting) a.answer(answer);
    return true;
}

bool CallLedger::knows(const CallKey& key) const {
    auto page = pages_.find(PageKey(key.origin, key.page));
    return page != pages_.end() && page->second.seen.contains(key.number);
}

void CallLedger::acknowledge(const std::string& origin, const std::string& page,
                             const std::vector<std::uint64_t>& numbers) {
    auto it = pages_.find(PageKey(origin, page));
    if (it == pages_.end()) return;
    for (std::uint64_t n : numbers) {
        auto entry = it->second.entries.find(n);
        // A call still running is not acknowledged: its answer is not out.
        if (entry != it->second.entries.end() && entry->second.answer)
            it->second.entries.erase(entry);
    }
}

void CallLedger::expire(Clock::time_point now) {
    for (auto& [key, page] : pages_) {
        std::erase_if(page.entries,
                      [now](const auto& e) { return e.second.answer && e.second.until <= now; });
    }
}

void CallLedger::clear() {
    // Attempts still waiting are told to send again; the page that made them
    // is gone, so nothing reads it.
    std::vector<Attempt> waiting;
    for (auto& [key, page] : pages_) {
        for (auto& [n, entry] : page.entries)
            for (Attempt& a : entry.waiting) waiting.push_back(std::move(a));
        if (went_.insert(key).second) went_order_.push_back(key);
    }
    pages_.clear();
    while (went_order_.size() > kWentKept) {
        went_.erase(went_order_.front());
        went_order_.pop_front();
    }
    for (Attempt& a : waiting) a.send_again();
}

bool CallLedger::went(const std::string& origin, const std::string& page) const {
    return went_.contains(PageKey(origin, page));
}

std::size_t CallLedger::kept() const {
    std::size_t n = 0;
    for (const auto& [key, page] : pages_)
        for (const auto& [number, entry] : page.entries) n += entry.answer ? 1 : 0;
    return n;
}

std::string answer_no_longer_kept(std::string_view command) {
    return app::about_command(
        command, " was sent again after its answer was delivered; it did not run again");
}

}  // namespace webshell::webview
