#include "platform/webview/body_join.hpp"

#include <utility>

namespace webshell::webview {

BodyJoin::BodyJoin(std::size_t pieces, Clock::duration wait,
                   std::function<void(std::function<void()>)> post)
    : pieces_(pieces), wait_(wait), post_(std::move(post)) {
    rt::MutexLock lock(mutex_);
    slots_.resize(pieces);
}

BodyJoin::Offer BodyJoin::offer(std::size_t index, GRef<GInputStream> body,
                                std::function<void()> received) {
    const bool last = index + 1 == pieces_;
    {
        rt::MutexLock lock(mutex_);
        if (index >= pieces_ || index > offered_) return Offer::OutOfOrder;
        Slot& slot = slots_[index];
        if (index < offered_) {
            if (last) return Offer::Duplicate;  // answered with the call
            if (!slot.read) {
                slot.received.push_back(std::move(received));
                return Offer::Duplicate;
            }
        } else {
            slot.body = std::move(body);
            if (!last) slot.received.push_back(std::move(received));
            ++offered_;
            arrived_.notify_all();
            return Offer::Taken;
        }
    }
    // Sent again after the first copy was read: answered at once.
    if (received) received();
    return Offer::Duplicate;
}

void BodyJoin::fail(std::string reason) {
    rt::MutexLock lock(mutex_);
    if (failure_.empty()) failure_ = std::move(reason);
    arrived_.notify_all();
}

void BodyJoin::post_received(std::vector<std::function<void()>> callbacks) {
    if (callbacks.empty()) return;
    post_([callbacks = std::move(callbacks)] {
        for (const auto& received : callbacks)
            if (received) received();
    });
}

std::expected<std::size_t, std::string> BodyJoin::read(char* buf, std::size_t n) {
    Clock::time_point deadline = Clock::now() + wait_;
    for (;;) {
        GInputStream* body = nullptr;
        {
            rt::MutexLock lock(mutex_);
            for (;;) {
                if (!failure_.empty()) return std::unexpected(failure_);
                if (reading_ == pieces_) return std::size_t(0);
                if (reading_ < offered_) break;
                if (!arrived_.wait_until(mutex_, deadline) && reading_ >= offered_ &&
                    failure_.empty()) {
                    failure_ = "piece " + std::to_string(reading_) + " of " +
                               std::to_string(pieces_) + " did not come";
                }
            }
            body = slots_[reading_].body.get();
        }
        // Only this thread reads or lets go of the piece's body.
        gssize got = 0;
        GUniquePtr<GError> error;
        if (body) got = g_input_stream_read(body, buf, n, nullptr, out(error));
        if (got < 0) {
            std::string m = "the request body could not be read: ";
            m += error ? error->message : "unknown error";
            return std::unexpected(std::move(m));
        }
        if (got > 0) return static_cast<std::size_t>(got);
        std::vector<std::function<void()>> callbacks;
        GRef<GInputStream> done;
        {
            rt::MutexLock lock(mutex_);
            Slot& slot = slots_[reading_];
            slot.read = true;
            done = std::move(slot.body);
            callbacks = std::move(slot.received);
            ++reading_;
        }
        done.reset();  // the piece's request may go before its answer
        post_received(std::move(callbacks));
        deadline = Clock::now() + wait_;
    }
}

}  // namespace webshell::webview
