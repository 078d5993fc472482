#include "platform/acl/label_pattern.hpp"

#include "platform/text/utf8.hpp"

namespace webshell::acl {

namespace {

// The length in bytes of the character at `pos`: one UTF-8 sequence, or one
// maximal subpart of ill-formed bytes.
std::size_t char_length(std::string_view label, std::size_t pos) {
    return text::next_scalar(label, pos).length;
}

}  // namespace

std::expected<LabelPattern, std::string> LabelPattern::parse(std::string_view text) {
    if (text.empty()) return std::unexpected("a label pattern cannot be empty");
    LabelPattern p;
    p.text_ = std::string(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size()) {
                return std::unexpected("label pattern \"" + std::string(text) +
                                       "\" ends in an escape character");
            }
            p.literal_ = false;
            p.elements_.push_back(static_cast<unsigned char>(text[++i]));
        } else if (c == '*') {
            p.literal_ = false;
            // Adjacent stars match what one star matches.
            if (p.elements_.empty() || p.elements_.back() != AnyRun) p.elements_.push_back(AnyRun);
        } else if (c == '?') {
            p.literal_ = false;
            p.elements_.push_back(AnyChar);
        } else {
            p.elements_.push_back(static_cast<unsigned char>(c));
        }
    }
    return p;
}

bool LabelPattern::matches(std::string_view label) const {
    if (literal_) return label == text_;
    // Greedy matching with one backtracking point: the last star seen. On a
    // mismatch the star takes one more character and matching resumes after it.
    std::size_t e = 0, t = 0;
    std::size_t star = elements_.size(), star_text = 0;
    while (t < label.size()) {
        if (e < elements_.size() && elements_[e] == AnyRun) {
            star = e++;
            star_text = t;
            continue;
        }
        if (e < elements_.size()) {
            if (elements_[e] == AnyChar) {
                t += char_length(label, t);
                ++e;
                continue;
            }
            if (elements_[e] == static_cast<unsigned char>(label[t])) {
                ++t;
                ++e;
                continue;
            }
        }
        if (star == elements_.size()) return false;
        star_text += char_length(label, star_text);
        t = star_text;
        e = star + 1;
    }
    while (e < elements_.size() && elements_[e] == AnyRun) ++e;
    return e == elements_.size();
}

}  // namespace webshell::acl
