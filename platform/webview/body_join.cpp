#include "platform/webview/body_join.hpp"

#include <algorithm>
#include <utility>

namespace webshell::webview {

void BodyChunks::add(GRef<GBytes> bytes) {
    const std::size_t n = bytes ? g_bytes_get_size(bytes.get()) : 0;
    if (n == 0) return;
    size_ += n;
    chunks_.push_back(std::move(bytes));
}

std::size_t BodyChunks::read(char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n && !chunks_.empty()) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(chunks_.front().get(), &size));
        const std::size_t k = std::min(n - got, size - at_);
        std::copy_n(data + at_, k, buf + got);
        got += k;
        at_ += k;
        if (at_ == size) {
            chunks_.pop_front();
            at_ = 0;
        }
    }
    return got;
}

BodyJoin::Offer BodyJoin::offer(std::size_t index, std::function<void()> received) {
    const bool last = index + 1 == pieces_;
    if (index >= pieces_ || index > taken_) return Offer::OutOfOrder;
    if (index == taken_) {
        // The piece before it must have been read: pieces are taken one at a time.
        if (read_ < taken_) return Offer::OutOfOrder;
        ++taken_;
        if (!last) received_.push_back(std::move(received));
        return Offer::Take;
    }
    if (last) return Offer::Duplicate;  // answered with the call
    if (index == read_) {
        // Being read: answered with the first copy.
        received_.push_back(std::move(received));
        return Offer::Duplicate;
    }
    // Sent again after the first copy was read: answered at once.
    if (received) received();
    return Offer::Duplicate;
}

std::vector<std::function<void()>> BodyJoin::piece_read() {
    if (read_ < taken_) ++read_;
    return std::exchange(received_, {});
}

}  // namespace webshell::webview
